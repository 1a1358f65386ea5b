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
// after --seconds.
//
//   brindo_host push --url rtmp://127.0.0.1:1935/live/x [--seconds 10]
//       [--source camera|screen] [--camera N] [--preset P --ratio R]
//       [--record PATH] [--report-proxy HOST:PORT] [--nearest-ip]
//       [--window] [--stdin]
//   brindo_host play --url rtmp://127.0.0.1:1935/live/x [--seconds 10]
//       [--type 0|1] [--window] [--format 1|2|3]
//
// The play mode prints "video" lines for the pictures it receives and
// "audio" lines for the decoded sound; its summary counts the pictures,
// the decoded and the played sound blocks and gives the decoded size.
#include <brindo.h>

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kStatusEvent = 200001;
constexpr int kPlayStatusEvent = 200002;
constexpr int kPictureEvery = 15;
constexpr int kSoundEvery = 50;
constexpr int kPreviewWidth = 640;
constexpr int kPreviewHeight = 360;

// Lines from several SDK threads never interleave.
std::mutex g_print_mutex;

void PrintLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// What a mode reads from its command line: "--name value" pairs and bare
// "--flag" switches.
class Options {
public:
    bool Parse(int argc, char** argv, const std::vector<std::string>& switches) {
        for (int i = 0; i < argc; ++i) {
            std::string name = argv[i];
            if (name.rfind("--", 0) != 0)
                return Fail("unexpected argument: " + name);
            name = name.substr(2);
            bool is_switch = false;
            for (const std::string& each : switches)
                is_switch = is_switch || each == name;
            if (is_switch) {
                values_[name] = "1";
                continue;
            }
            if (i + 1 >= argc)
                return Fail("--" + name + " needs a value");
            values_[name] = argv[++i];
        }
        return true;
    }
    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    std::string Text(const std::string& name, const std::string& fallback = "") const {
        auto it = values_.find(name);
        return it == values_.end() ? fallback : it->second;
    }
    int Number(const std::string& name, int fallback) const {
        auto it = values_.find(name);
        return it == values_.end() ? fallback : std::atoi(it->second.c_str());
    }

private:
    bool Fail(const std::string& why) {
        std::fprintf(stderr, "brindo_host: %s\n", why.c_str());
        return false;
    }
    std::map<std::string, std::string> values_;
};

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
    PreviewWindow& operator=(const PreviewWindow&) = delete;
    HWND id() const { return static_cast<HWND>(window_); }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

// Reads standard input for commands and hands each line to the mode.
class CommandReader {
public:
    // A line, or "" after a wait of at most timeout_ms; `ended` when the
    // input closed.
    std::string Next(int timeout_ms, bool* ended) {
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
            pollfd input = {STDIN_FILENO, POLLIN, 0};
            if (poll(&input, 1, timeout_ms) <= 0)
                return "";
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
            line += std::string(" ") + paramKeys[i] + "=" + paramValues[i];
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

class PushHost : public ZVLivePusherCallback {
public:
    void onEventCallback(int eventId, int paramCount, const char** paramKeys,
                         const char** paramValues, void*) override {
        events_.Print(eventId, paramCount, paramKeys, paramValues);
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
    std::string Summary() const {
        return "summary " + events_.Counts() + " pictures=" + std::to_string(pictures_.load()) +
               " sound_blocks=" + std::to_string(sound_blocks_.load());
    }

private:
    EventLines events_{kStatusEvent};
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

void RunPushSession(const Options& options, const std::string& url, PushHost& host, HWND preview);

int RunPush(int argc, char** argv) {
    Options options;
    if (!options.Parse(argc, argv, {"nearest-ip", "window", "stdin"}))
        return 2;
    const std::string source = options.Text("source", "camera");
    if (source != "camera" && source != "screen" && source != "none") {
        std::fprintf(stderr, "brindo_host push: unknown source %s\n", source.c_str());
        return 2;
    }
    const std::string url = options.Text("url");
    if (url.empty() && !options.Has("stdin")) {
        std::fprintf(stderr, "brindo_host push: --url is needed\n");
        return 2;
    }
    if (options.Has("report-proxy")) {
        const std::string proxy = options.Text("report-proxy");
        const size_t colon = proxy.rfind(':');
        const std::string host = proxy.substr(0, colon);
        const int port = colon == std::string::npos ? 0 : std::atoi(proxy.c_str() + colon + 1);
        ZVLiveCommon::getInstance()->setReportProxy(host.c_str(),
                                                    static_cast<unsigned short>(port));
    }

    // The window and the host outlive the session, which draws into the
    // one and calls the other until its last handle goes.
    std::unique_ptr<PreviewWindow> window;
    if (options.Has("window"))
        window = std::make_unique<PreviewWindow>(kPreviewWidth, kPreviewHeight);
    PushHost host;
    RunPushSession(options, url, host, window ? window->id() : 0);
    PrintLine(host.Summary());
    return 0;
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

    const int seconds = options.Number("seconds", 10);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    CommandReader commands;
    bool input_open = options.Has("stdin");
    while (options.Has("stdin") ? input_open : std::chrono::steady_clock::now() < until) {
        if (!input_open) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        bool ended = false;
        const std::string line = commands.Next(100, &ended);
        if (ended || line == "quit")
            break;
        if (!line.empty() && !RunPushCommand(pusher, line, url, source_kind, preview))
            PrintLine("unknown " + line);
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
    void onEventCallback(int eventId, int paramCount, const char** paramKeys,
                         const char** paramValues, void*) override {
        events_.Print(eventId, paramCount, paramKeys, paramValues);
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
    std::string Summary() const {
        return "summary " + events_.Counts() + " pictures=" + std::to_string(pictures_.load()) +
               " sound_blocks=" + std::to_string(sound_blocks_.load()) +
               " played_blocks=" + std::to_string(played_blocks_.load()) +
               " size=" + std::to_string(width_.load()) + "x" + std::to_string(height_.load());
    }

private:
    EventLines events_{kPlayStatusEvent};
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
    std::this_thread::sleep_for(std::chrono::seconds(options.Number("seconds", 10)));
    player.stopPlay();
    // The stop runs on the session's loop: the handle going ends the rest.
    player.setCallback(nullptr, nullptr);
}

int RunPlay(int argc, char** argv) {
    Options options;
    if (!options.Parse(argc, argv, {"window"}))
        return 2;
    if (options.Text("url").empty()) {
        std::fprintf(stderr, "brindo_host play: --url is needed\n");
        return 2;
    }
    std::unique_ptr<PreviewWindow> window;
    if (options.Has("window"))
        window = std::make_unique<PreviewWindow>(kPreviewWidth, kPreviewHeight);
    PlayHost host;
    RunPlaySession(options, host, window ? window->id() : 0);
    PrintLine(host.Summary());
    return 0;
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
    if (argc >= 2)
        for (const Mode& mode : kModes)
            if (std::strcmp(argv[1], mode.name) == 0)
                return mode.run(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: brindo_host MODE [options]; modes:");
    for (const Mode& mode : kModes)
        std::fprintf(stderr, " %s", mode.name);
    std::fprintf(stderr, "\n");
    return 2;
}
