// Process entry of the layer: the sub-process type from the command line,
// and for renderers a channel to the browser process that sends pages and
// receives process messages.
//
// Channel: a Unix stream socket whose path the renderer's command line names
// with "--renderer-channel=PATH"; the browser side listens, the renderer
// connects. Frames in both directions: a 32-bit big-endian length of what
// follows, one kind byte, then the body (all integers big-endian):
//   1 page      browser -> renderer  u32 browser id, u32 frame id, script (UTF-8, rest)
//   2 message   renderer -> browser  u32 browser id, u8 target process,
//                                    u16 name length, name, u32 argument count,
//                                    arguments: u8 type (1 null, 2 bool, 3 int,
//                                    4 double, 5 string) then the value
//                                    (bool u8, int i32, double IEEE-754,
//                                    string u32 length and bytes)
//   3 exception renderer -> browser  u32 browser id, text (rest)
//   4 done      renderer -> browser  u32 browser id (the page's script ended
//                                    and its context was released)
//   5 hello     renderer -> browser  the command line after processing, each
//                                    argument followed by a NUL byte
// A frame longer than 16 MiB, or shorter than its kind needs, ends the
// process with 1; the browser closing the channel ends it with 0.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "layer_internal.h"

namespace cef_layer {
namespace {

// Counts the kind byte plus body: 16 × 2^20 = 16777216 bytes; Receive checks it before allocating.
constexpr uint32_t kMaxFrame = 16u << 20;
enum FrameKind : uint8_t { kPage = 1, kMessage = 2, kException = 3, kDone = 4, kHello = 5 };

// Owns the socket descriptor and closes it when destroyed; RunRenderer keeps it on its stack, so
// Browser objects only borrow it.
class Channel {
public:
    explicit Channel(int fd) : fd_(fd) {}
    ~Channel() {
        if (fd_ >= 0)
            close(fd_);
    }

    bool Send(uint8_t kind, const std::string& body) {
        std::string frame;
        // The length covers the kind byte too: a 4-byte body gives the header 00 00 00 05.
        PutU32(frame, static_cast<uint32_t>(body.size() + 1));
        frame.push_back(static_cast<char>(kind));
        frame += body;
        size_t off = 0;
        // write may take only part of the frame, so the loop resumes at the offset; EINTR retries,
        // and a zero or failed write yields false.
        while (off < frame.size()) {
            ssize_t n = write(fd_, frame.data() + off, frame.size() - off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // 1 frame read, 0 channel closed, -1 malformed or failed.
    int Receive(uint8_t* kind, std::string* body) {
        unsigned char head[4];
        int rc = ReadAll(head, 4);
        if (rc <= 0)
            return rc;
        uint32_t len =
            (uint32_t)head[0] << 24 | (uint32_t)head[1] << 16 | (uint32_t)head[2] << 8 | head[3];
        // Zero is rejected because every frame carries at least its kind byte.
        if (len < 1 || len > kMaxFrame)
            return -1;
        std::string buf(len, '\0');
        // Once the header is in, running out of data before the body ends counts as malformed, not
        // as a clean close.
        if (ReadAll(reinterpret_cast<unsigned char*>(&buf[0]), len) != 1)
            return -1;
        *kind = static_cast<uint8_t>(buf[0]);
        body->assign(buf, 1, std::string::npos);
        return 1;
    }

    // Appends v big-endian, high byte first: 5 becomes 00 00 00 05.
    static void PutU32(std::string& s, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            s.push_back(static_cast<char>(v >> shift));
    }

private:
    // Returns 1 when all n bytes arrived, 0 when the peer closed before the first byte, and -1 on
    // a read error or a close partway through.
    int ReadAll(unsigned char* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(fd_, p + got, n - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return -1;
            if (r == 0)
                return got == 0 ? 0 : -1;
            got += static_cast<size_t>(r);
        }
        return 1;
    }

    int fd_;
};

class ProcessMessage : public CefProcessMessage {
public:
    // Each message starts with its own empty argument list, which callers fill through
    // GetArgumentList.
    explicit ProcessMessage(const CefString& name) : name_(name), args_(CefListValue::Create()) {}
    bool IsValid() override { return true; }
    CefString GetName() override { return name_; }
    CefRefPtr<CefListValue> GetArgumentList() override { return args_; }

private:
    CefString name_;
    CefRefPtr<CefListValue> args_;
    IMPLEMENT_REFCOUNTING(ProcessMessage);
};

class Frame : public CefFrame {
public:
    explicit Frame(int64 id) : id_(id) {}
    int64 GetIdentifier() override { return id_; }
    bool IsMain() override { return true; }

private:
    int64 id_;
    IMPLEMENT_REFCOUNTING(Frame);
};

std::string EncodeMessage(uint32_t browser_id, CefProcessId target, CefProcessMessage* message) {
    std::string body;
    Channel::PutU32(body, browser_id);
    body.push_back(static_cast<char>(target));
    std::string name = message->GetName().ToString();
    // The name length field is 16 bits, so longer names are cut to 65535 bytes.
    if (name.size() > 0xFFFF)
        name.resize(0xFFFF);
    body.push_back(static_cast<char>(name.size() >> 8));
    body.push_back(static_cast<char>(name.size()));
    body += name;
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    size_t n = args->GetSize();
    Channel::PutU32(body, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; i++) {
        switch (args->GetType(i)) {
            case VTYPE_BOOL:
                body.push_back(2);
                body.push_back(args->GetBool(i) ? 1 : 0);
                break;
            case VTYPE_INT:
                body.push_back(3);
                // The cast keeps the two's-complement bits, so -1 is sent as FF FF FF FF.
                Channel::PutU32(body, static_cast<uint32_t>(args->GetInt(i)));
                break;
            case VTYPE_DOUBLE: {
                body.push_back(4);
                double d = args->GetDouble(i);
                uint64_t bits;
                // memcpy takes the double's bit pattern, sent high 32 bits first: 1.0 goes out as
                // 3F F0 00 00 00 00 00 00.
                memcpy(&bits, &d, sizeof(bits));
                Channel::PutU32(body, static_cast<uint32_t>(bits >> 32));
                Channel::PutU32(body, static_cast<uint32_t>(bits));
                break;
            }
            case VTYPE_STRING: {
                body.push_back(5);
                std::string s = args->GetString(i).ToString();
                Channel::PutU32(body, static_cast<uint32_t>(s.size()));
                body += s;
                break;
            }
            // VTYPE_NULL, VTYPE_INVALID and any other tag all go out as type 1 with no value
            // bytes.
            default:
                body.push_back(1);
                break;
        }
    }
    return body;
}

// Detach clears the borrowed channel pointer when the receive loop ends, so a Browser kept by the
// application afterwards returns false from SendProcessMessage rather than use the destroyed
// channel.
class Browser : public CefBrowser {
public:
    // Every browser's main frame has id 1.
    Browser(int id, Channel* channel) : id_(id), channel_(channel), frame_(new Frame(1)) {}
    int GetIdentifier() override { return id_; }
    CefRefPtr<CefFrame> GetMainFrame() override { return frame_; }
    bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) override {
        // Only PID_BROWSER is served; a null message or a detached channel also gives false,
        // otherwise the result is whether the whole frame was written.
        if (target != PID_BROWSER || !message || !channel_)
            return false;
        return channel_->Send(kMessage,
                              EncodeMessage(static_cast<uint32_t>(id_), target, message.get()));
    }
    void Detach() { channel_ = nullptr; }

private:
    int id_;
    Channel* channel_;
    CefRefPtr<CefFrame> frame_;
    IMPLEMENT_REFCOUNTING(Browser);
};

uint32_t GetU32(const std::string& s, size_t off) {
    return (uint32_t)(unsigned char)s[off] << 24 | (uint32_t)(unsigned char)s[off + 1] << 16 |
           (uint32_t)(unsigned char)s[off + 2] << 8 | (unsigned char)s[off + 3];
}

int Connect(const std::string& path) {
    sockaddr_un addr{};
    // sun_path needs room for the terminating NUL, hence >=; an empty path, as from a missing
    // renderer-channel switch, fails here.
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return -1;
    // SOCK_CLOEXEC keeps the descriptor out of programs this process executes.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int RunRenderer(CefRefPtr<CefApp> app, CefRefPtr<CefCommandLine> line) {
    // Read after OnBeforeCommandLineProcessing, so the application can redirect the channel.
    std::string path = line->GetSwitchValue("renderer-channel").ToString();
    int fd = Connect(path);
    if (fd < 0) {
        fprintf(stderr, "renderer: cannot connect to the browser channel '%s'\n", path.c_str());
        return 1;
    }
    Channel channel(fd);

    std::vector<CefString> argv;
    line->GetArgv(argv);
    std::string hello;
    // Each argument is followed by a NUL: program r and switch type=renderer give
    // "r\0--type=renderer\0".
    for (const auto& a : argv) {
        hello += a.ToString();
        hello.push_back('\0');
    }
    // If the hello cannot be sent, no render-process handler has run yet and the process ends with
    // 1.
    if (!channel.Send(kHello, hello))
        return 1;

    CefRefPtr<CefRenderProcessHandler> handler = app ? app->GetRenderProcessHandler() : nullptr;
    if (handler) {
        handler->OnRenderThreadCreated(CefListValue::Create());
        handler->OnWebKitInitialized();
    }

    // Browsers stay in the map across pages, so each id is created, and announced through
    // OnBrowserCreated, once.
    std::map<uint32_t, CefRefPtr<Browser>> browsers;
    int result = 0;
    for (;;) {
        uint8_t kind = 0;
        std::string body;
        int rc = channel.Receive(&kind, &body);
        if (rc == 0)
            break;
        // Only page frames may arrive; a body under 8 bytes lacks the two ids.
        if (rc < 0 || kind != kPage || body.size() < 8) {
            fprintf(stderr, "renderer: malformed frame on the browser channel\n");
            result = 1;
            break;
        }
        // Bytes 4 to 7, the frame id, are not read; the script is everything after them.
        uint32_t browser_id = GetU32(body, 0);
        std::string script = body.substr(8);

        CefRefPtr<Browser>& browser = browsers[browser_id];
        if (!browser) {
            browser = new Browser(static_cast<int>(browser_id), &channel);
            if (handler)
                handler->OnBrowserCreated(browser);
        }
        CefRefPtr<CefFrame> frame = browser->GetMainFrame();
        CefRefPtr<V8ContextImpl> context(new V8ContextImpl(browser, frame));

        // Entering around the callback makes this the current context, so values the handler
        // creates belong to this page.
        context->Enter();
        if (handler)
            handler->OnContextCreated(browser, frame, context);
        context->Exit();

        std::string error;
        // An uncaught exception is sent as a kException frame of the browser id and error text;
        // the loop goes on with the next page.
        if (!context->Eval(script, &error)) {
            std::string ex;
            Channel::PutU32(ex, browser_id);
            channel.Send(kException, ex + error);
        }

        // OnContextReleased runs before Dispose, while the context's values are still valid; after
        // Dispose each of them reports itself invalid.
        context->Enter();
        if (handler)
            handler->OnContextReleased(browser, frame, context);
        context->Exit();
        context->Dispose();

        std::string done;
        Channel::PutU32(done, browser_id);
        channel.Send(kDone, done);
    }

    // OnBrowserDestroyed runs while the channel is still open; Detach then cuts each browser off
    // before the channel closes at return.
    for (auto& b : browsers) {
        if (handler)
            handler->OnBrowserDestroyed(b.second);
        b.second->Detach();
    }
    return result;
}

}  // namespace
}  // namespace cef_layer

int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void*) {
    CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
    line->InitFromArgv(args.argc, args.argv);
    // Without a type switch this is the browser process: -1 comes back before the global line is
    // set or any callback runs.
    std::string type = line->GetSwitchValue("type").ToString();
    if (type.empty())
        return -1;

    // Set before OnBeforeCommandLineProcessing so the application can already reach the line
    // through GetGlobalCommandLine.
    cef_layer::SetGlobalCommandLine(line);
    if (application)
        application->OnBeforeCommandLineProcessing(type, line);

    int rc = 0;
    // Any other type returns 0 without running a sub-process.
    if (type == "renderer")
        rc = cef_layer::RunRenderer(application, line);
    // Cleared on the way out, so GetGlobalCommandLine is null again once CefExecuteProcess
    // returns.
    cef_layer::SetGlobalCommandLine(nullptr);
    return rc;
}

CefRefPtr<CefProcessMessage> CefProcessMessage::Create(const CefString& name) {
    return new cef_layer::ProcessMessage(name);
}
