// A host of the audio/video SDK as a front end would be: it includes only
// the SDK's public headers, links -lbrindo and plays the front end's part.
// One mode per road of the SDK; each prints what its callbacks receive as
// one line per event, so that people and tests read the same output:
//
//   event ID KEY=VALUE...        an event of the session (status: id 200001)
//   video WIDTHxHEIGHT N         every 15th preview picture, with the count
//   audio RATE CHANNELS N        every 50th block of recorded sound
//   summary key=value...         once, at the end
//
// Commands on standard input (one a line) drive a running session; the
// host ends on "quit", at the end of its input when --stdin is given, or
// after --seconds. SIGINT and SIGTERM stop the session as cleanly as the
// end of a run does. kUsage (`brindo_host --help`) lists every option and
// the exit codes: a failure is one line on standard error and a code of its
// own, judged from the SDK's events, never from its log.
//
// The play mode prints "video" lines for the pictures it receives and
// "audio" lines for the decoded sound; its summary counts the pictures,
// the decoded and the played sound blocks and gives the decoded size.
#include <brindo.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kPictureEvery = 15;
constexpr int kSoundEvery = 50;
constexpr int kPreviewWidth = 640;
constexpr int kPreviewHeight = 360;
// A year: a run longer than that is a typing slip.
constexpr long kLongestRunSeconds = 365L * 24 * 3600;

// What a run ends with, as scripts read it (kUsage says the same).
enum ExitCode {
    kExitDone = 0,
    kExitHost = 1,
    kExitUsage = 2,
    kExitServer = 3,
    kExitNothing = 4,
    kExitRecord = 5,
    kExitCapture = 6,
    kExitDisplay = 7,
    // Plus the signal's number, as shells report a death by signal.
    kExitSignal = 128,
};

const char kUsage[] =
    "usage: brindo_host push --url URL [options]   publish to an RTMP server\n"
    "       brindo_host play --url URL [options]   play a stream from one\n"
    "       brindo_host [MODE] --help              this text\n"
    "\n"
    "push options:\n"
    "  --url URL              rtmp://HOST[:PORT]/APP/STREAM to publish to\n"
    "                         (needed unless --stdin)\n"
    "  --seconds N            run for N seconds (default 10)\n"
    "  --source KIND          camera (default), screen (the X screen of DISPLAY)\n"
    "                         or none (sound only)\n"
    "  --camera N             the camera to open (default 0)\n"
    "  --preset P             quality preset 1 to 7: 1 low, 2 standard, 3 high,\n"
    "                         4 re-apply, 5 small, 6 default, 7 still\n"
    "  --ratio R              with --preset: 0 for 4:3, 1 for 16:9 (default)\n"
    "  --record PATH          also record to numbered MP4 files: out.mp4 writes\n"
    "                         out_1.mp4 (the folder must exist)\n"
    "  --report-proxy H:PORT  send the quality reports through this proxy\n"
    "  --nearest-ip           ask the upload-address service for a server\n"
    "  --window               show the preview in a window on DISPLAY\n"
    "  --stdin                run on commands from standard input until \"quit\"\n"
    "                         or its end, instead of --seconds: start-push [URL],\n"
    "                         stop-push, start-preview, stop-preview,\n"
    "                         snapshot PATH, start-record PATH, stop-record,\n"
    "                         bitrate KBPS, quit\n"
    "\n"
    "play options:\n"
    "  --url URL              rtmp://HOST[:PORT]/APP/STREAM to play\n"
    "  --seconds N            run for N seconds (default 10)\n"
    "  --type T               0 the normal play (default), 1 low delay\n"
    "  --window               draw the pictures in a window on DISPLAY\n"
    "  --format F             with --window, pictures handed to the host:\n"
    "                         1 none (default), 2 I420, 3 BGRA\n"
    "\n"
    "Both print a line per event (\"event ID KEY=VALUE...\"), every 15th picture,\n"
    "every 50th block of sound and a summary line. SIGINT and SIGTERM stop the\n"
    "session cleanly; a second one ends the program at once.\n"
    "\n"
    "exit codes:\n"
    "  0    the run ended as asked (--seconds, \"quit\", the end of the input)\n"
    "  1    the host itself failed (no pipe for its signals)\n"
    "  2    a bad command line: unknown mode or option, a missing or bad value\n"
    "  3    the server was not reached or was lost: not a URL the SDK can use,\n"
    "       unknown host, refused connection or handshake, reconnects used up\n"
    "  4    nothing was published (push) or received (play) during the run\n"
    "  5    the local recording could not be made or written (--record)\n"
    "  6    no such camera, or it could not be opened or is in use\n"
    "  7    no X display for --window or --source screen\n"
    "  130  stopped by SIGINT, 143 by SIGTERM\n";

// Lines from several SDK threads never interleave.
std::mutex g_print_mutex;

void PrintLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A failure of the run: one line on standard error.
void PrintProblem(const char* mode, const std::string& problem) {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    std::fprintf(stderr, "brindo_host %s: %s\n", mode, problem.c_str());
}

// How a run ends: by a signal, a failure an SDK thread reported, or its
// own course. Waits end on a byte in a pipe, which the signal handler
// (the only thing it may do) and the event callbacks both write.
class RunEnd {
public:
    // Never destroyed: an SDK thread may still report while the program
    // exits.
    static RunEnd& Get() {
        static RunEnd* const run = new RunEnd();
        return *run;
    }

    bool Start() {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        g_wake_fd = wake_[1];
        struct sigaction action = {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        // A second signal finds the default action again and ends the
        // program at once, for a stop that hangs.
        action.sa_flags = SA_RESETHAND;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        return true;
    }
    int fd() const { return wake_[0]; }
    bool Over() const { return g_signal != 0 || failed_.load(); }

    // The first failure ends the run; failures while stopping on a signal
    // are the stop's own and do not count.
    void Fail(int code, const std::string& problem) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failed_ || g_signal != 0)
                return;
            code_ = code;
            problem_ = problem;
            failed_ = true;
        }
        Wake();
    }
    // The line `said` of a run that failed with `code`, said better once
    // the session stopped. A failure that was first named otherwise (the
    // name that would not resolve, before the reconnect that followed it)
    // keeps its own line.
    void Reword(int code, const std::string& said, const std::string& problem) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_ && code_ == code && problem_ == said)
            problem_ = problem;
    }
    // Waits until the run is over or timeout_ms passed (-1: no limit).
    void Wait(int timeout_ms) const {
        pollfd wake = {wake_[0], POLLIN, 0};
        while (!Over() && poll(&wake, 1, timeout_ms) < 0 && errno == EINTR) {
        }
    }
    // The exit code and its line, "" for a run that ended well.
    int Result(std::string* problem) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_) {
            *problem = problem_;
            return code_;
        }
        if (g_signal != 0) {
            *problem = std::string("stopped by ") + (g_signal == SIGINT ? "SIGINT" : "SIGTERM");
            return kExitSignal + g_signal;
        }
        return kExitDone;
    }

private:
    RunEnd() = default;
    static void OnSignal(int number) {
        g_signal = number;
        Wake();
    }
    static void Wake() {
        const int saved = errno;
        const char byte = 1;
        // The pipe is never read: one byte keeps it readable for good.
        if (write(g_wake_fd, &byte, 1) < 0) {
        }
        errno = saved;
    }

    static volatile sig_atomic_t g_signal;
    static int g_wake_fd;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::atomic<bool> failed_{false};
    int code_ = kExitDone;
    std::string problem_;
};

volatile sig_atomic_t RunEnd::g_signal = 0;
int RunEnd::g_wake_fd = -1;

// One option a mode takes: a switch, a text or a whole number in a range.
struct OptionSpec {
    const char* name;
    enum Kind { kSwitch, kText, kNumber } kind;
    long lowest;
    long highest;
};

const OptionSpec kPushOptions[] = {
    {"url", OptionSpec::kText, 0, 0},
    {"seconds", OptionSpec::kNumber, 0, kLongestRunSeconds},
    {"source", OptionSpec::kText, 0, 0},
    {"camera", OptionSpec::kNumber, 0, 255},
    {"preset", OptionSpec::kNumber, 1, 7},
    {"ratio", OptionSpec::kNumber, 0, 1},
    {"record", OptionSpec::kText, 0, 0},
    {"report-proxy", OptionSpec::kText, 0, 0},
    {"nearest-ip", OptionSpec::kSwitch, 0, 0},
    {"window", OptionSpec::kSwitch, 0, 0},
    {"stdin", OptionSpec::kSwitch, 0, 0},
};

const OptionSpec kPlayOptions[] = {
    {"url", OptionSpec::kText, 0, 0},      {"seconds", OptionSpec::kNumber, 0, kLongestRunSeconds},
    {"type", OptionSpec::kNumber, 0, 1},   {"window", OptionSpec::kSwitch, 0, 0},
    {"format", OptionSpec::kNumber, 1, 3},
};

// A whole decimal number and nothing else, within [lowest, highest].
bool ParseNumber(const std::string& text, long lowest, long highest, long* value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < lowest || parsed > highest)
        return false;
    *value = parsed;
    return true;
}

// What a mode reads from its command line: "--name value" (or
// "--name=value") pairs and bare "--flag" switches, each checked against
// the mode's table.
class Options {
public:
    Options(const char* mode, const OptionSpec* specs, size_t count)
        : mode_(mode), specs_(specs, specs + count) {}

    bool Parse(int argc, char** argv) {
        for (int i = 0; i < argc; ++i) {
            std::string name = argv[i];
            if (name == "--help" || name == "-h") {
                help_ = true;
                continue;
            }
            if (name.rfind("--", 0) != 0 || name.size() == 2)
                return Fail("unexpected argument: " + name);
            name = name.substr(2);
            std::string value;
            const size_t equals = name.find('=');
            const bool inline_value = equals != std::string::npos;
            if (inline_value) {
                value = name.substr(equals + 1);
                name.erase(equals);
            }
            const OptionSpec* spec = Find(name);
            if (spec == nullptr)
                return Fail("unknown option --" + name);
            if (spec->kind == OptionSpec::kSwitch) {
                if (inline_value)
                    return Fail("--" + name + " takes no value");
                values_[name] = "1";
                continue;
            }
            if (!inline_value) {
                if (i + 1 >= argc)
                    return Fail("--" + name + " needs a value");
                value = argv[++i];
            }
            long number = 0;
            if (spec->kind == OptionSpec::kNumber &&
                !ParseNumber(value, spec->lowest, spec->highest, &number))
                return Fail("--" + name + " takes a whole number from " +
                            std::to_string(spec->lowest) + " to " + std::to_string(spec->highest) +
                            ", not \"" + value + "\"");
            values_[name] = value;
        }
        return true;
    }
    bool help() const { return help_; }
    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    std::string Text(const std::string& name, const std::string& fallback = "") const {
        auto it = values_.find(name);
        return it == values_.end() ? fallback : it->second;
    }
    // Checked by Parse: the text is a number in the option's range.
    int Number(const std::string& name, int fallback) const {
        auto it = values_.find(name);
        return it == values_.end() ? fallback : std::atoi(it->second.c_str());
    }
    bool Fail(const std::string& why) {
        PrintProblem(mode_, why + " (brindo_host --help lists the options)");
        return false;
    }
    // A value the table cannot check, refused as Parse refuses.
    int Refuse(const std::string& why) {
        Fail(why);
        return kExitUsage;
    }

private:
    const OptionSpec* Find(const std::string& name) const {
        for (const OptionSpec& spec : specs_)
            if (name == spec.name)
                return &spec;
        return nullptr;
    }

    const char* mode_;
    std::vector<OptionSpec> specs_;
    std::map<std::string, std::string> values_;
    bool help_ = false;
};

// The value of one event parameter, "" without it.
std::string EventParam(int paramCount, const char** paramKeys, const char** paramValues,
                       const char* key) {
    for (int i = 0; i < paramCount; ++i)
        if (std::strcmp(paramKeys[i], key) == 0)
            return paramValues[i];
    return "";
}

bool IsUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80         ? 1
                              : (lead >> 5) == 6  ? 2
                              : (lead >> 4) == 14 ? 3
                              : (lead >> 3) == 30 ? 4
                                                  : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// The SDK's own texts (EVT_MSG of 3001 and 3002, EVT_DESCRIPTION of 2009) are GBK;
// paths the host gave come back as given. A text that is not UTF-8 is
// shown converted from GBK, so a terminal reads it.
std::string Displayable(const std::string& text) {
    if (IsUtf8(text))
        return text;
    iconv_t converter = iconv_open("UTF-8", "GBK");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return text;
    std::string in = text;
    std::string out(text.size() * 2 + 4, '\0');
    char* from = &in[0];
    char* to = &out[0];
    size_t from_left = in.size();
    size_t to_left = out.size();
    const size_t done = iconv(converter, &from, &from_left, &to, &to_left);
    iconv_close(converter);
    if (done == static_cast<size_t>(-1))
        return text;
    out.resize(out.size() - to_left);
    return out;
}

// The preview window on the X server of DISPLAY; no window without one.
class PreviewWindow {
public:
    PreviewWindow(int width, int height) {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr)
            return;
        const int screen = DefaultScreen(display_);
        window_ =
            XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0,
                                static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                BlackPixel(display_, screen), BlackPixel(display_, screen));
        XStoreName(display_, window_, "brindo_host preview");
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~PreviewWindow() {
        if (display_ == nullptr)
            return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    PreviewWindow(const PreviewWindow&) = delete;
    bool opened() const { return display_ != nullptr; }
    PreviewWindow& operator=(const PreviewWindow&) = delete;
    HWND id() const { return static_cast<HWND>(window_); }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

// Reads standard input for commands and hands each line to the mode.
class CommandReader {
public:
    explicit CommandReader(int wake_fd) : wake_fd_(wake_fd) {}

    // A line, or "" once wake_fd is readable; `ended` when the input
    // closed.
    std::string Next(bool* ended) {
        *ended = false;
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            if (closed_) {
                *ended = true;
                return "";
            }
            pollfd inputs[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (poll(inputs, 2, -1) < 0) {
                // A signal's interruption is seen through wake_fd next.
                if (errno != EINTR)
                    closed_ = true;
                continue;
            }
            if (inputs[1].revents != 0)
                return "";
            if (inputs[0].revents == 0)
                continue;
            char chunk[512];
            const ssize_t got = read(STDIN_FILENO, chunk, sizeof(chunk));
            if (got <= 0) {
                closed_ = true;
                continue;
            }
            pending_.append(chunk, static_cast<size_t>(got));
            if (pending_.size() > kLongestLine && pending_.find('\n') == std::string::npos) {
                // No command is this long: drop it rather than hold it all.
                std::fprintf(stderr, "command longer than %zu bytes dropped\n", kLongestLine);
                pending_.clear();
                skipping_ = true;
            }
            if (skipping_) {
                const size_t newline = pending_.find('\n');
                if (newline == std::string::npos) {
                    pending_.clear();
                    continue;
                }
                pending_.erase(0, newline + 1);
                skipping_ = false;
            }
        }
    }

private:
    static constexpr size_t kLongestLine = 4096;
    const int wake_fd_;
    std::string pending_;
    bool closed_ = false;
    // The rest of a dropped line is still to come.
    bool skipping_ = false;
};

// The "event" lines of a session, counted apart from its status reports.
class EventLines {
public:
    explicit EventLines(int statusEvent) : status_event_(statusEvent) {}
    void Print(int eventId, int paramCount, const char** paramKeys, const char** paramValues) {
        std::string line = "event " + std::to_string(eventId);
        for (int i = 0; i < paramCount; ++i)
            line += std::string(" ") + paramKeys[i] + "=" + Displayable(paramValues[i]);
        if (eventId == status_event_)
            ++statuses_;
        else
            ++events_;
        PrintLine(line);
    }
    std::string Counts() const {
        return "events=" + std::to_string(events_.load()) +
               " statuses=" + std::to_string(statuses_.load());
    }

private:
    const int status_event_;
    std::atomic<int> events_{0};
    std::atomic<int> statuses_{0};
};

// The server of a URL, as the SDK's RTMP library reads it:
// SCHEME://HOST[:PORT][/APP/STREAM], the port 1935 (80 for rtmpt) when none
// is given.
struct ServerAddress {
    std::string host;
    int port = 0;
};

// Why the SDK cannot use `url`, "" when it can. The library takes any
// scheme it does not know for plain RTMP, and a text without one for no
// URL at all, without a word to the host: the host tells before it starts.
std::string UrlProblem(const std::string& url, ServerAddress* server) {
    const size_t mark = url.find("://");
    if (mark == std::string::npos || mark == 0)
        return "not a URL (one reads rtmp://HOST[:PORT]/APP/STREAM)";
    std::string scheme = url.substr(0, mark);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "rtmp" && scheme != "rtmpt")
        return "the SDK speaks rtmp:// (and rtmpt://), not " + scheme + "://";
    const std::string rest = url.substr(mark + 3);
    const std::string authority = rest.substr(0, rest.find('/'));
    const size_t colon = authority.find(':');
    server->host = authority.substr(0, colon);
    server->port = scheme == "rtmpt" ? 80 : 1935;
    if (server->host.empty())
        return "no server named (one reads rtmp://HOST[:PORT]/APP/STREAM)";
    long port = 0;
    if (colon != std::string::npos) {
        if (!ParseNumber(authority.substr(colon + 1), 1, 65535, &port))
            return "the port is not a number from 1 to 65535";
        server->port = static_cast<int>(port);
    }
    return "";
}

// The cause a failed connection's event (3002) names, in the system's words
// ("Connection refused"): the text in "原因[...]" (GBK) of the stream
// client's or the resolver's text, else the whole text (the URL parser's).
std::string ReachProblem(const ServerAddress& server, const std::string& message) {
    static const std::string kReason = "\xD4\xAD\xD2\xF2[";  // "原因["
    static const std::string kDnsFailed = "DNS \xBD\xE2\xCE\xF6\xCA\xA7\xB0\xDC";
    const size_t at = message.find(kReason);
    if (at == std::string::npos)
        return Displayable(message);
    const size_t start = at + kReason.size();
    const std::string reason = message.substr(start, message.find(']', start) - start);
    if (message.rfind(kDnsFailed, 0) == 0)
        return "cannot resolve " + server.host + ": " + reason;
    return reason;
}

// How a session's connection goes, from its events. The SDK reconnects on
// its own; the host gives up where a user of a command-line tool expects
// it to: when the first connection fails (the server refused, was not
// reached, or the URL is none the SDK can use) and when the SDK's own
// reconnecting gave up.
class ConnectionJudge {
public:
    // The session's event ids for each step.
    struct Ids {
        int connected;
        int begun;
        int connect_failed;
        int handshake_failed;
        int reconnecting;
        int gave_up;
    };
    ConnectionJudge(Ids ids, std::string url) : ids_(ids), url_(std::move(url)) {}

    void Judge(int eventId, const std::string& message) {
        RunEnd& run = RunEnd::Get();
        const std::string event = " (event " + std::to_string(eventId) + ")";
        if (eventId == ids_.connect_failed && !connected_)
            Failed(message);
        if (eventId == ids_.connected)
            connected_ = true;
        else if (eventId == ids_.begun)
            begun_ = true;
        else if (eventId == ids_.handshake_failed && !begun_)
            run.Fail(kExitServer,
                     "the server at " + url_ + " did not complete the RTMP handshake" + event);
        else if (eventId == ids_.reconnecting && !connected_)
            Unreached(event);
        else if (eventId == ids_.gave_up)
            run.Fail(kExitServer, "lost the server at " + url_ + ", reconnecting failed" + event);
    }
    bool begun() const { return begun_.load(); }
    // After a run that never reached its server: the line names the cause
    // the first failed attempt's event gave.
    void NameTheCause() const {
        std::string event, message;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            event = unreached_event_;
            message = failure_message_;
        }
        if (event.empty())
            return;
        ServerAddress server;
        std::string problem = UrlProblem(url_, &server);
        if (problem.empty())
            problem = ReachProblem(server, message);
        if (problem.empty())
            return;
        RunEnd::Get().Reword(kExitServer, UnreachedLine(event),
                             "cannot connect to " + url_ + ": " + problem + event);
    }

private:
    // The first failed attempt's text: the one that names the cause.
    void Failed(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_message_.empty())
            failure_message_ = message;
    }
    void Unreached(const std::string& event) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (unreached_event_.empty())
                unreached_event_ = event;
        }
        RunEnd::Get().Fail(kExitServer, UnreachedLine(event));
    }
    std::string UnreachedLine(const std::string& event) const {
        return "cannot connect to " + url_ + event;
    }

    const Ids ids_;
    const std::string url_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> begun_{false};
    mutable std::mutex mutex_;
    std::string unreached_event_;
    std::string failure_message_;
};

class PushHost : public ZVLivePusherCallback {
public:
    explicit PushHost(std::string url) : url_(std::move(url)) {}

    void onEventCallback(int eventId, int paramCount, const char** paramKeys,
                         const char** paramValues, void*) override {
        events_.Print(eventId, paramCount, paramKeys, paramValues);
        Judge(eventId, EventParam(paramCount, paramKeys, paramValues, "EVT_PARAM1"),
              EventParam(paramCount, paramKeys, paramValues, "EVT_MSG"));
    }
    int onVideoDataCallback(const unsigned char*, int, int width, int height, void*) override {
        const int count = ++pictures_;
        if (count % kPictureEvery == 1)
            PrintLine("video " + std::to_string(width) + "x" + std::to_string(height) + " " +
                      std::to_string(count));
        return 0;
    }
    int onAudioDataCallback(const unsigned char*, int, int sampleRate, int channels, int, int,
                            void*) override {
        const int count = ++sound_blocks_;
        if (count % kSoundEvery == 1)
            PrintLine("audio " + std::to_string(sampleRate) + " " + std::to_string(channels) + " " +
                      std::to_string(count));
        return 0;
    }
    bool published() const { return connection_.begun(); }
    void NameTheCause() const { connection_.NameTheCause(); }
    std::string Summary() const {
        return "summary " + events_.Counts() + " pictures=" + std::to_string(pictures_.load()) +
               " sound_blocks=" + std::to_string(sound_blocks_.load());
    }

private:
    // The events after which the run cannot do what it was asked.
    void Judge(int eventId, const std::string& param, const std::string& message) {
        connection_.Judge(eventId, message);
        RunEnd& run = RunEnd::Get();
        switch (eventId) {
            case 3001:
                run.Fail(kExitServer,
                         "cannot resolve the server's name in " + url_ + " (event 3001)");
                break;
            case ZVE_PUSH_ERR_RECORD_OPEN_FAIL:
                run.Fail(kExitRecord,
                         "cannot create the recording " + param +
                             " (the folder must exist and the name end in .mp4; event -1310)");
                break;
            case ZVE_PUSH_ERR_RECORD_WRITE_FAIL:
                run.Fail(kExitRecord, "cannot write the recording " + param + " (event -1311)");
                break;
            case ZVE_PUSH_ERR_CAMERA_OPEN_FAIL:
                run.Fail(kExitCapture, "cannot open camera " + param + " (event -1301)");
                break;
            case ZVE_PUSH_ERR_CAMERA_OCCUPIED:
                run.Fail(kExitCapture, "camera " + param + " is in use (event -1308)");
                break;
            default:
                break;
        }
    }

    const std::string url_;
    ConnectionJudge connection_{
        {ZVE_PUSH_EVT_CONNECT_SUCC, ZVE_PUSH_EVT_PUSH_BEGIN, ZVE_PUSH_WARNING_SERVER_DISCONNECT,
         ZVE_PUSH_WARNING_RTMP_CONNECT_FAIL, ZVE_PUSH_WARNING_RECONNECT,
         ZVE_PUSH_ERR_NET_DISCONNECT},
        url_};
    EventLines events_{ZVE_PUSH_EVT_STATUS};
    std::atomic<int> pictures_{0};
    std::atomic<int> sound_blocks_{0};
};

std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// One command of the push mode; false for one it does not know.
bool RunPushCommand(ZVLivePusher& pusher, const std::string& line, const std::string& url,
                    int source, HWND window) {
    std::istringstream words(line);
    std::string verb, argument;
    words >> verb;
    std::getline(words >> std::ws, argument);
    RECT rect = {0, 0, kPreviewWidth, kPreviewHeight};
    if (verb == "start-push") {
        pusher.startPush(argument.empty() ? url.c_str() : argument.c_str());
    } else if (verb == "stop-push") {
        pusher.stopPush();
    } else if (verb == "start-preview") {
        pusher.startPreview(static_cast<ZVEVideoCaptureSrcType>(source), window, rect,
                            ZVE_VIDEO_USER_DATA_FORMAT_DEFAULT);
    } else if (verb == "stop-preview") {
        pusher.stopPreview();
    } else if (verb == "snapshot") {
        const std::wstring path = Wide(argument);
        PrintLine("snapshot " + std::to_string(pusher.captureVideoSnapShot(
                                    path.c_str(), static_cast<unsigned>(path.size()))));
    } else if (verb == "start-record") {
        PrintLine("record " + std::to_string(pusher.startLocalRecord(argument.c_str(), 0)));
    } else if (verb == "stop-record") {
        PrintLine("record-stop " + std::to_string(pusher.stopLocalRecord()));
    } else if (verb == "bitrate") {
        pusher.setVideoBitRate(std::strtoul(argument.c_str(), nullptr, 10));
    } else {
        return false;
    }
    return true;
}

// Waits out a run of `seconds`, or until it is over sooner.
void WaitSeconds(int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    RunEnd& run = RunEnd::Get();
    while (!run.Over()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        run.Wait(static_cast<int>(left.count()));
    }
}

// The exit code of a finished run, its line on standard error.
int Finish(const char* mode) {
    std::string problem;
    const int code = RunEnd::Get().Result(&problem);
    if (code != kExitDone)
        PrintProblem(mode, problem);
    return code;
}

// The display a mode needs, checked before anything starts.
bool DisplayOpens() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XCloseDisplay(display);
    return true;
}

std::string DisplayName() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr && *name != '\0' ? std::string("\"") + name + "\""
                                            : std::string("(DISPLAY is not set)");
}

// A URL the SDK cannot use ends the run before it starts, with the cause.
bool UrlUsable(const char* mode, const std::string& url) {
    ServerAddress server;
    const std::string problem = UrlProblem(url, &server);
    if (problem.empty())
        return true;
    PrintProblem(mode, "cannot connect to " + url + ": " + problem);
    return false;
}

bool IsUsage(const Options& options) {
    if (!options.help())
        return false;
    std::fputs(kUsage, stdout);
    return true;
}

void RunPushSession(const Options& options, const std::string& url, PushHost& host, HWND preview);

int RunPush(int argc, char** argv) {
    Options options("push", kPushOptions, std::size(kPushOptions));
    if (!options.Parse(argc, argv))
        return kExitUsage;
    if (IsUsage(options))
        return kExitDone;
    const std::string source = options.Text("source", "camera");
    if (source != "camera" && source != "screen" && source != "none")
        return options.Refuse("--source takes camera, screen or none, not \"" + source + "\"");
    const std::string url = options.Text("url");
    if (url.empty() && !options.Has("stdin"))
        return options.Refuse("--url is needed");
    if (!url.empty() && !UrlUsable("push", url))
        return kExitServer;
    if (options.Has("report-proxy")) {
        const std::string proxy = options.Text("report-proxy");
        const size_t colon = proxy.rfind(':');
        long port = 0;
        if (colon == std::string::npos || colon == 0 ||
            !ParseNumber(proxy.substr(colon + 1), 1, 65535, &port))
            return options.Refuse("--report-proxy takes HOST:PORT, not \"" + proxy + "\"");
        ZVLiveCommon::getInstance()->setReportProxy(proxy.substr(0, colon).c_str(),
                                                    static_cast<unsigned short>(port));
    }
    if ((options.Has("window") || source == "screen") && !DisplayOpens()) {
        PrintProblem("push", "cannot open the X display " + DisplayName() + " for " +
                                 (source == "screen" ? "--source screen" : "--window"));
        return kExitDisplay;
    }
    // A camera that does not exist is refused from the SDK's own count
    // before anything starts, rather than by the -1301 of its preview.
    const int cameras = ZVLivePusher::enumCameras(nullptr, 0);
    if (source == "camera" && options.Number("camera", 0) >= cameras) {
        PrintProblem("push", "no camera " + std::to_string(options.Number("camera", 0)) +
                                 ": the SDK found " + std::to_string(cameras < 0 ? 0 : cameras) +
                                 " (--source screen or none publish without one)");
        return kExitCapture;
    }
    if (!RunEnd::Get().Start()) {
        PrintProblem("push", std::string("cannot make a pipe: ") + std::strerror(errno));
        return kExitHost;
    }

    // The window and the host outlive the session, which draws into the
    // one and calls the other until its last handle goes.
    std::unique_ptr<PreviewWindow> window;
    if (options.Has("window"))
        window = std::make_unique<PreviewWindow>(kPreviewWidth, kPreviewHeight);
    PushHost host(url);
    RunPushSession(options, url, host, window ? window->id() : 0);
    host.NameTheCause();
    PrintLine(host.Summary());
    // A timed run that never got as far as publishing did not do its job.
    if (!url.empty() && !options.Has("stdin") && !host.published())
        RunEnd::Get().Fail(kExitNothing, "nothing was published to " + url +
                                             ": the server never accepted the stream");
    return Finish("push");
}

void RunPushSession(const Options& options, const std::string& url, PushHost& host, HWND preview) {
    ZVLivePusher pusher;
    pusher.setCallback(&host, nullptr);
    pusher.setNearestIP(options.Has("nearest-ip"));
    if (options.Has("preset"))
        pusher.setVideoQualityParamPreset(
            static_cast<ZVEVideoQualityParamPreset>(options.Number("preset", 6)),
            static_cast<ZVEVideoRatio>(options.Number("ratio", 1)));
    RECT rect = {0, 0, kPreviewWidth, kPreviewHeight};
    const std::string source = options.Text("source", "camera");
    int source_kind = ZVE_VIDEO_CAPTURE_SRC_CAMERA;
    if (source == "screen") {
        source_kind = ZVE_VIDEO_CAPTURE_SRC_SCREEN;
        RECT everything = {0, 0, 0, 0};
        pusher.setScreenCaptureParam(0, everything, true, true);
        pusher.startPreview(ZVE_VIDEO_CAPTURE_SRC_SCREEN, preview, rect,
                            ZVE_VIDEO_USER_DATA_FORMAT_DEFAULT);
    } else if (source == "camera") {
        pusher.startPreview(preview, rect, options.Number("camera", 0));
    }
    pusher.startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
    if (!url.empty())
        pusher.startPush(url.c_str());
    if (options.Has("record"))
        PrintLine("record " +
                  std::to_string(pusher.startLocalRecord(options.Text("record").c_str(), 0)));
    PrintLine("ready");

    if (options.Has("stdin")) {
        CommandReader commands(RunEnd::Get().fd());
        while (!RunEnd::Get().Over()) {
            bool ended = false;
            const std::string line = commands.Next(&ended);
            if (ended || line == "quit")
                break;
            if (!line.empty() && !RunPushCommand(pusher, line, url, source_kind, preview))
                PrintLine("unknown " + line);
        }
    } else {
        WaitSeconds(options.Number("seconds", 10));
    }

    if (options.Has("record"))
        pusher.stopLocalRecord();
    pusher.stopPush();
    pusher.stopAudioCapture();
    pusher.stopPreview();
}

// The play mode's host: the same lines for what a play hands over.
class PlayHost : public ZVLivePlayerCallback {
public:
    explicit PlayHost(std::string url) : url_(std::move(url)) {}

    void onEventCallback(int eventId, int paramCount, const char** paramKeys,
                         const char** paramValues, void*) override {
        events_.Print(eventId, paramCount, paramKeys, paramValues);
        Judge(eventId, EventParam(paramCount, paramKeys, paramValues, "EVT_MSG"));
    }
    bool onVideoDataCallback(const unsigned char*, int, int width, int height, int format,
                             void*) override {
        width_ = width;
        height_ = height;
        const int count = ++pictures_;
        if (count % kPictureEvery == 1)
            PrintLine("video " + std::to_string(width) + "x" + std::to_string(height) + " " +
                      std::to_string(count) + " format " + std::to_string(format));
        return true;
    }
    bool onAudioDataCallback(const unsigned char*, int, int sampleRate, int channels, int, int,
                             void*) override {
        const int count = ++sound_blocks_;
        if (count % kSoundEvery == 1)
            PrintLine("audio " + std::to_string(sampleRate) + " " + std::to_string(channels) + " " +
                      std::to_string(count));
        return true;
    }
    bool onAudioPlayDataCallback(const unsigned char*, int, int, int, int, int, void*) override {
        ++played_blocks_;
        return true;
    }
    bool received() const { return pictures_.load() > 0 || sound_blocks_.load() > 0; }
    void NameTheCause() const { connection_.NameTheCause(); }
    std::string Summary() const {
        return "summary " + events_.Counts() + " pictures=" + std::to_string(pictures_.load()) +
               " sound_blocks=" + std::to_string(sound_blocks_.load()) +
               " played_blocks=" + std::to_string(played_blocks_.load()) +
               " size=" + std::to_string(width_.load()) + "x" + std::to_string(height_.load());
    }

private:
    // As for the push, and a server that accepted the play but sent
    // nothing: the read that timed out (or failed) before anything came.
    void Judge(int eventId, const std::string& message) {
        connection_.Judge(eventId, message);
        if (eventId == 12013 && !received())
            RunEnd::Get().Fail(kExitNothing, "nothing arrived from " + url_ +
                                                 ": is anything published there? (event 12013)");
    }

    const std::string url_;
    ConnectionJudge connection_{
        {ZVE_PLAY_EVT_CONNECT_SUCC, ZVE_PLAY_EVT_PLAY_BEGIN, ZVE_PLAY_WARNING_SERVER_DISCONNECT,
         ZVE_PLAY_WARNING_RTMP_CONNECT_FAIL, ZVE_PLAY_WARNING_RECONNECT,
         ZVE_PLAY_ERR_NET_DISCONNECT},
        url_};
    EventLines events_{ZVE_PLAY_EVT_STATUS};
    std::atomic<int> pictures_{0};
    std::atomic<int> sound_blocks_{0};
    std::atomic<int> played_blocks_{0};
    std::atomic<int> width_{0};
    std::atomic<int> height_{0};
};

void RunPlaySession(const Options& options, PlayHost& host, HWND window) {
    ZVLivePlayer player;
    player.setCallback(&host, nullptr);
    if (window != 0) {
        RECT rect = {0, 0, kPreviewWidth, kPreviewHeight};
        player.setRenderFrame(window, rect);
        player.setOutputVideoFormat(static_cast<ZVEOutputVideoFormat>(
            options.Number("format", ZVE_OUTPUT_VIDEO_FORMAT_NONE)));
    }
    player.startPlay(options.Text("url").c_str(),
                     static_cast<ZVEPlayType>(options.Number("type", ZVE_PLAY_TYPE_NORMAL)));
    PrintLine("ready");
    WaitSeconds(options.Number("seconds", 10));
    player.stopPlay();
    // The stop runs on the session's loop: the handle going ends the rest.
    player.setCallback(nullptr, nullptr);
}

int RunPlay(int argc, char** argv) {
    Options options("play", kPlayOptions, std::size(kPlayOptions));
    if (!options.Parse(argc, argv))
        return kExitUsage;
    if (IsUsage(options))
        return kExitDone;
    const std::string url = options.Text("url");
    if (url.empty())
        return options.Refuse("--url is needed");
    if (!UrlUsable("play", url))
        return kExitServer;
    if (options.Has("window") && !DisplayOpens()) {
        PrintProblem("play", "cannot open the X display " + DisplayName() + " for --window");
        return kExitDisplay;
    }
    if (!RunEnd::Get().Start()) {
        PrintProblem("play", std::string("cannot make a pipe: ") + std::strerror(errno));
        return kExitHost;
    }
    std::unique_ptr<PreviewWindow> window;
    if (options.Has("window"))
        window = std::make_unique<PreviewWindow>(kPreviewWidth, kPreviewHeight);
    PlayHost host(url);
    RunPlaySession(options, host, window ? window->id() : 0);
    host.NameTheCause();
    PrintLine(host.Summary());
    if (!host.received())
        RunEnd::Get().Fail(kExitNothing,
                           "nothing arrived from " + url + ": is anything published there?");
    return Finish("play");
}

struct Mode {
    const char* name;
    int (*run)(int argc, char** argv);
};

const Mode kModes[] = {
    {"push", RunPush},
    {"play", RunPlay},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                      std::strcmp(argv[1], "help") == 0)) {
        std::fputs(kUsage, stdout);
        return kExitDone;
    }
    if (argc >= 2)
        for (const Mode& mode : kModes)
            if (std::strcmp(argv[1], mode.name) == 0)
                return mode.run(argc - 2, argv + 2);
    if (argc >= 2)
        std::fprintf(stderr, "brindo_host: unknown mode \"%s\"\n", argv[1]);
    std::fputs(kUsage, stderr);
    return kExitUsage;
}
