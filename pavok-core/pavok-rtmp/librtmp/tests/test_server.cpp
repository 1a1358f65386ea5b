/*
 * Runs an RTMP server on a loopback port in a background thread and serves one connection at a
 * time. run polls the listening socket and hands each accepted socket to serve, which does the
 * server handshake, reads until the link ends and passes each complete message to handle. handle
 * feeds control messages back into the record, stores media and sends commands to command, which
 * records each command name and answers through the Reply builder. Each finished session is
 * appended to sessions_ under mutex_ and signalled on ended_, which wait_sessions waits on. stop
 * sets stopping_, shuts the live socket down and joins the thread.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace {

// A zero-length string gives "", so a missing name or an empty value both read as empty.
std::string text_of(const AMFProp* p) {
    AMFText t;
    AMFProp_String(p, &t);
    return t.length ? std::string(t.value, t.length) : "";
}

// The AMFText points at s itself, so s must outlive every use. The const_cast only fits the
// struct's non-const pointer.
AMFText literal(const char* s) {
    return AMFText{const_cast<char*>(s), static_cast<int32_t>(std::strlen(s))};
}

// A command reply on chunk stream 3 of the given message stream.
class Reply {
public:
    // body_ starts RTMP_MAX_HEADER_SIZE bytes into buf_, which leaves that room in front of the
    // body. end_ bounds every writer.
    Reply() { end_ = buf_ + sizeof(buf_); }
    Reply& str(const char* s) {
        AMFText t = literal(s);
        out_ = AMF_WriteString(out_, end_, &t);
        return *this;
    }
    Reply& num(double v) {
        out_ = AMF_WriteNumber(out_, end_, v);
        return *this;
    }
    Reply& null() {
        // The one-byte marker is written only while out_ is valid and a byte remains.
        if (out_ && out_ < end_)
            *out_++ = AMF_NULL;
        return *this;
    }
    Reply& begin() {
        if (out_ && out_ < end_)
            *out_++ = AMF_OBJECT;
        return *this;
    }
    Reply& field(const char* name, const char* value) {
        AMFText n = literal(name), v = literal(value);
        out_ = AMF_WriteNamedString(out_, end_, &n, &v);
        return *this;
    }
    Reply& field(const char* name, double value) {
        AMFText n = literal(name);
        out_ = AMF_WriteNamedNumber(out_, end_, &n, value);
        return *this;
    }
    Reply& finish() {
        // An object ends with an empty name (two zero length bytes) and the end marker, three
        // bytes in all. With less room, out_ becomes null, so send refuses rather than send a cut
        // object.
        if (out_ && end_ - out_ >= 3) {
            *out_++ = 0;
            *out_++ = 0;
            *out_++ = AMF_OBJECT_END;
        } else {
            out_ = nullptr;
        }
        return *this;
    }
    // The body goes out as one command message on chunk stream 3 with a medium header. stream_id
    // is 0 for connection replies and 1 for the onStatus of the stream that createStream hands
    // out. The result is true only when RTMP_SendPacket returns 1.
    bool send(RTMP* r, int stream_id = 0) {
        if (!out_)
            return false;
        RTMPPacket p{};
        p.m_nChannel = 3;
        p.m_headerType = RTMP_PACKET_SIZE_MEDIUM;
        p.m_packetType = RTMP_PACKET_TYPE_INVOKE;
        p.m_nInfoField2 = stream_id;
        p.m_body = body_;
        // The body size is the distance written past body_, so the header room is never counted.
        p.m_nBodySize = static_cast<uint32_t>(out_ - body_);
        return RTMP_SendPacket(r, &p, 0) == 1;
    }

private:
    char buf_[1024];
    char* body_ = buf_ + RTMP_MAX_HEADER_SIZE;
    char* out_ = body_;
    char* end_;
};

}  // namespace

// Binding port 0 lets the system pick a free port, and getsockname reads it back into addr. The
// thread starts last, after port_ is known.
TestRtmpServer::TestRtmpServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // a free port
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("test server: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

TestRtmpServer::~TestRtmpServer() {
    stop();
}

// A shutdown of the live connection under mutex_ makes a read blocked in serve return, so join
// need not wait out the 10-second receive time-out. A second call, as from the destructor after an
// explicit stop, finds the thread not joinable and listen_fd_ at -1.
void TestRtmpServer::stop() {
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn_fd_ >= 0)
            shutdown(conn_fd_, SHUT_RDWR);  // wakes the reader
    }
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

// The predicate is checked under mutex_ before any wait, so sessions that ended before the call
// count at once.
bool TestRtmpServer::wait_sessions(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, limit, [&] { return sessions_.size() >= n; });
}

// A copy is returned so the caller can read it while the thread keeps appending.
std::vector<ServedSession> TestRtmpServer::sessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
}

// The 100 ms poll time-out bounds how long stopping_ goes unchecked. Connections are served one
// after another on this thread, so a second client waits in the backlog of 4 until the first ends.
void TestRtmpServer::run() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            serve(fd);
    }
}

void TestRtmpServer::serve(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The fd is published before any read so that stop can shut it down.
        conn_fd_ = fd;
    }
    ServedSession session;
    RTMP* r = RTMP_Create();
    RTMP_SetDefaults(r);
    RTMP_AttachSocket(r, fd);
    RTMP_SetRecvTimeout(r, 10000);

    session.handshake = RTMP_ServerHandshake(r) == 1;
    RTMPPacket packet{};
    if (session.handshake) {
        while (RTMP_Connected(r) && !stopping_) {
            if (!RTMP_ReadPacket(r, &packet)) {
                session.end = RTMP_TimedOut(r) ? "timed out" : "read ended";
                break;
            }
            // The packet is released only once complete, so its body is kept across the reads of
            // its chunks.
            if (RTMPPacket_Complete(&packet)) {
                handle(r, &packet, &session);
                RTMPPacket_Release(&packet);
            }
        }
    } else {
        session.end = "handshake failed";
    }
    // These fields are read before RTMP_Close and free so that tests can check them after the
    // record is gone.
    session.type3_ext_mode = r->m_nType3ExtTsMode;
    session.chunk_size_in = r->m_nChunkSizeIn;
    {
        // the record closes the socket: stop() must not touch it after
        std::lock_guard<std::mutex> lock(mutex_);
        conn_fd_ = -1;
    }
    RTMP_Close(r);
    free(r);

    // The session is appended and ended_ notified only after the socket is closed, so a waiter
    // never sees a session whose connection is still open.
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.push_back(std::move(session));
    ended_.notify_all();
}

void TestRtmpServer::handle(RTMP* r, RTMPPacket* p, ServedSession* s) {
    // Control messages go back to the library so the record's state follows the client. Media
    // keeps the type, timestamp, chunk stream and a copy of the body, which is empty when the body
    // pointer is null.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p->m_body);
    switch (p->m_packetType) {
        case RTMP_PACKET_TYPE_CHUNK_SIZE:
            HandleChangeChunkSize(r, p);
            break;
        case RTMP_PACKET_TYPE_CONTROL:
            HandleCtrl(r, p);
            break;
        case RTMP_PACKET_TYPE_SERVER_BW:
            HandleServerBW(r, p);
            break;
        case RTMP_PACKET_TYPE_CLIENT_BW:
            HandleClientBW(r, p);
            break;
        case RTMP_PACKET_TYPE_AUDIO:
        case RTMP_PACKET_TYPE_VIDEO:
        case RTMP_PACKET_TYPE_INFO:
            s->media.push_back({p->m_packetType, p->m_nTimeStamp, p->m_nChannel,
                                b ? Bytes(b, b + p->m_nBodySize) : Bytes{}});
            break;
        case RTMP_PACKET_TYPE_FLEX_MESSAGE:
            // An AMF3 command has one byte in front of its AMF0 values, and that byte is skipped.
            // An empty body is ignored so that size minus one cannot wrap.
            if (p->m_nBodySize > 0)
                command(r, p->m_body + 1, p->m_nBodySize - 1, s);
            break;
        case RTMP_PACKET_TYPE_INVOKE:
            command(r, p->m_body, p->m_nBodySize, s);
            break;
        default:
            break;
    }
}

void TestRtmpServer::command(RTMP* r, const char* body, uint32_t size, ServedSession* s) {
    AMFPropList args;
    // The body must be non-empty and start with a string marker for the command name. Otherwise,
    // or if decoding fails, "(malformed)" is recorded, nothing is answered and args is still
    // cleared.
    if (size == 0 || body[0] != AMF_STRING ||
        AMF_Decode(&args, body, static_cast<int>(size), 0) < 0) {
        s->commands.push_back("(malformed)");
        AMF_Clear(&args);
        return;
    }
    AMF_Dump(&args);
    // Values are taken by position: 0 is the name, 1 is the transaction id echoed in replies, 2 is
    // connect's object and 3 is publish's stream name.
    const std::string method = text_of(AMF_FindProp(&args, nullptr, 0));
    const double txn = AMFProp_Number(AMF_FindProp(&args, nullptr, 1));
    s->commands.push_back(method);

    if (method == "connect") {
        AMFPropList object;
        AMFProp_Object(AMF_FindProp(&args, nullptr, 2), &object);
        AMFText app = literal("app"), tc_url = literal("tcUrl");
        s->app = text_of(AMF_FindProp(&object, &app, -1));
        s->tc_url = text_of(AMF_FindProp(&object, &tc_url, -1));
        // The window-ack size and peer bandwidth messages go out before the _result.
        RTMP_SendWindowAckSize(r);
        RTMP_SendPeerBandwidth(r);
        Reply()
            .str("_result")
            .num(txn)
            .begin()
            .field("fmsVer", "FMS/3,5,1,525")
            .field("capabilities", 31.0)
            .field("mode", 1.0)
            .finish()
            .begin()
            .field("level", "status")
            .field("code", "NetConnection.Connect.Success")
            .field("description", "Connection succeeded.")
            .field("objectEncoding", 0.0)
            .finish()
            .send(r);
    } else if (method == "createStream") {
        // Stream id 1 is always given, and publish then uses it for Stream Begin and onStatus.
        Reply().str("_result").num(txn).null().num(1).send(r);
    } else if (method == "publish") {
        s->stream = text_of(AMF_FindProp(&args, nullptr, 3));
        RTMP_SendCtrl(r, RTMP_CTRL_STREAM_BEGIN, 1, 0);
        Reply()
            .str("onStatus")
            .num(0)
            .null()
            .begin()
            .field("level", "status")
            .field("code", "NetStream.Publish.Start")
            .field("description", "Start publishing")
            .finish()
            .send(r, 1);
    } else if (method == "releaseStream" || method == "FCPublish") {
        // These commands get a _result with a null and nothing more. Any other command is only
        // recorded.
        Reply().str("_result").num(txn).null().send(r);
    }
    AMF_Clear(&args);
}
