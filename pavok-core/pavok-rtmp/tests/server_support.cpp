/*
 * Supports the server tests with four helpers: a raw RTMP test client on a loopback TCP socket,
 * settings that carry the fixed test greeting token, a server started on a free port for one
 * scope, and an MD5 of a decoded picture. The client is used in order: construct it (which
 * connects), handshake, then send connect, commands or media and read command replies.
 * closed_by_server reads the raw socket directly. Every outgoing message goes through send_body,
 * which frames one AMF or media body as a single packet.
 */
#include "server_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

namespace {

// Both overloads only point an AMFText at the caller's characters without copying, so the string
// must outlive every use of the result.
AMFText text(const std::string& s) {
    return AMFText{const_cast<char*>(s.data()), static_cast<int32_t>(s.size())};
}

AMFText text(const char* s) {
    return AMFText{const_cast<char*>(s), static_cast<int32_t>(std::strlen(s))};
}

std::string str(const AMFProp* p) {
    AMFText t;
    AMFProp_String(p, &t);
    return t.length ? std::string(t.value, t.length) : std::string();
}

// Sends body as one packet with a large header, so channel, timestamp, type and stream id all go
// out. The packet's buffer is released whether or not sending worked, and only a result of 1
// counts as success.
bool send_body(RTMP* r, int channel, uint8_t type, uint32_t ts, int stream_id, const char* body,
               size_t size) {
    RTMPPacket p{};
    if (!RTMPPacket_Alloc(&p, static_cast<uint32_t>(size)))
        return false;
    if (size)
        std::memcpy(p.m_body, body, size);
    p.m_nChannel = channel;
    p.m_headerType = RTMP_PACKET_SIZE_LARGE;
    p.m_packetType = type;
    p.m_nTimeStamp = ts;
    p.m_nInfoField2 = stream_id;
    p.m_nBodySize = static_cast<uint32_t>(size);
    bool ok = RTMP_SendPacket(r, &p, 0) == 1;
    RTMPPacket_Release(&p);
    return ok;
}

}  // namespace

TestClient::TestClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    r_ = RTMP_Create();
    RTMP_SetDefaults(r_);
    // RTMP gets its own duplicate descriptor, so RTMP_Close and close(fd_) in the destructor close
    // different descriptors, and fd_ stays usable by closed_by_server.
    RTMP_AttachSocket(r_, dup(fd_));
    RTMP_SetRecvTimeout(r_, 5000);
}

TestClient::~TestClient() {
    if (r_) {
        RTMP_Close(r_);
        free(r_);
    }
    if (fd_ >= 0)
        close(fd_);
}

bool TestClient::handshake() {
    return r_ && HandShake(r_) == 1;
}

// Writes connect, transaction 1, and an object with app, tcUrl and objectEncoding, closed by an
// empty key and the object end marker. Those three closing bytes are written only while the buffer
// still has room for them.
bool TestClient::send_connect(const std::string& app, double object_encoding) {
    char buf[512];
    char* end = buf + sizeof(buf);
    AMFText method = text("connect"), k_app = text("app"), v_app = text(app), k_tc = text("tcUrl"),
            k_enc = text("objectEncoding");
    char* out = AMF_WriteString(buf, end, &method);
    out = AMF_WriteNumber(out, end, 1);
    *out++ = AMF_OBJECT;
    out = AMF_WriteNamedString(out, end, &k_app, &v_app);
    std::string tc = "rtmp://127.0.0.1/" + app;
    AMFText v_tc = text(tc);
    out = AMF_WriteNamedString(out, end, &k_tc, &v_tc);
    out = AMF_WriteNamedNumber(out, end, &k_enc, object_encoding);
    if (!out || end - out < 3)
        return false;
    *out++ = 0;
    *out++ = 0;
    *out++ = AMF_OBJECT_END;
    return send_body(r_, 3, RTMP_PACKET_TYPE_INVOKE, 0, 0, buf, out - buf);
}

// Writes the method, the transaction number, a null command object and an optional string
// argument, then sends them on channel 3 addressed to stream_id.
bool TestClient::send_command(const std::string& method, double txn, const std::string* arg,
                              int stream_id) {
    char buf[512];
    char* end = buf + sizeof(buf);
    AMFText m = text(method);
    char* out = AMF_WriteString(buf, end, &m);
    out = AMF_WriteNumber(out, end, txn);
    if (!out)
        return false;
    *out++ = AMF_NULL;
    if (arg) {
        AMFText a = text(*arg);
        out = AMF_WriteString(out, end, &a);
    }
    if (!out)
        return false;
    return send_body(r_, 3, RTMP_PACKET_TYPE_INVOKE, 0, stream_id, buf, out - buf);
}

// Audio goes on channel 4; any other type goes on channel 6.
bool TestClient::send_media(uint8_t type, uint32_t ts, const Bytes& body, int stream_id) {
    return send_body(r_, type == RTMP_PACKET_TYPE_AUDIO ? 4 : 6, type, ts, stream_id,
                     reinterpret_cast<const char*>(body.data()), body.size());
}

// The limit becomes the receive timeout, so it bounds each packet read rather than the whole wait.
// Incomplete chunks are read on into the same packet, and non-command packets are dropped. The
// first decoded command fills the reply from its first, second and fourth values and from level,
// code and objectEncoding in its last value.
bool TestClient::read_reply(CommandReply* reply, std::chrono::milliseconds limit) {
    RTMP_SetRecvTimeout(r_, static_cast<int>(limit.count()));
    RTMPPacket p{};
    while (RTMP_Connected(r_)) {
        if (!RTMP_ReadPacket(r_, &p))
            return false;
        if (!RTMPPacket_Complete(&p))
            continue;
        if (p.m_packetType != RTMP_PACKET_TYPE_INVOKE) {
            RTMPPacket_Release(&p);
            continue;
        }
        AMFPropList values{};
        bool ok = AMF_Decode(&values, p.m_body, static_cast<int>(p.m_nBodySize), 0) >= 0;
        if (ok) {
            *reply = CommandReply{};
            reply->stream_id = p.m_nInfoField2;
            reply->method = str(AMF_FindProp(&values, nullptr, 0));
            reply->txn = AMFProp_Number(AMF_FindProp(&values, nullptr, 1));
            AMFProp* fourth = AMF_FindProp(&values, nullptr, 3);
            if (AMFProp_Type(fourth) == AMF_NUMBER)
                reply->number = AMFProp_Number(fourth);
            AMFProp* last = AMF_FindProp(&values, nullptr, values.count - 1);
            AMFPropList object;
            AMFProp_Object(last, &object);
            AMFText level = text("level"), code = text("code"), enc = text("objectEncoding");
            reply->level = str(AMF_FindProp(&object, &level, -1));
            reply->code = str(AMF_FindProp(&object, &code, -1));
            AMFProp* e = AMF_FindProp(&object, &enc, -1);
            if (AMFProp_Valid(e))
                reply->object_encoding = AMFProp_Number(e);
        }
        AMF_Clear(&values);
        RTMPPacket_Release(&p);
        return ok;
    }
    return false;
}

// Polls the raw socket in 50 ms steps until the deadline, reading and discarding any bytes that
// arrive. Only a recv result of 0 or an error counts as the server closing; otherwise the result
// is false at the deadline.
bool TestClient::closed_by_server(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0)
            return true;
    }
    return false;
}

rtmp_server_settings test_settings() {
    rtmp_server_settings s;
    rtmp_server_default_settings(&s);
    // This token matches kToken, which the fake phones in the reverse tests are given.
    std::memcpy(s.greeting_token, "test-token-ABCDEF", RTMPSVR_TOKEN_LENGTH);
    return s;
}

int accepted_connections(const LogCapture& log) {
    int n = 0;
    for (const auto& e : log.entries())
        n += e.text.find("accepted connection from") != std::string::npos;
    return n;
}

ServerUnderTest::ServerUnderTest(const rtmp_server_settings* s) {
    initRtmpSvr();
    rtmp_server_settings defaults = test_settings();
    rtmp_server_apply_settings(s ? s : &defaults);
    // Up to five free ports are tried, because a port found free can be taken before the server
    // binds it. started_ stays false if every attempt fails.
    for (int attempt = 0; attempt < 5 && !started_; attempt++) {
        port_ = peers::FreeTcpPort();
        started_ = startRtmpSvr(port_) == 0;
    }
}

ServerUnderTest::~ServerUnderTest() {
    // The media callback is cleared before stopping, so it is not left set for the next server
    // started in the same process.
    setFlvMediaCallback(nullptr, nullptr, nullptr, nullptr);
    stopSvr();
}

std::string picture_md5(const AVFrame* frame) {
    auto format = static_cast<AVPixelFormat>(frame->format);
    // Alignment 1 packs the planes without linesize padding, so the digest depends only on the
    // picture's bytes.
    int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    std::vector<uint8_t> packed(size);
    av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, format, frame->width,
                            frame->height, 1);
    uint8_t digest[16];
    av_md5_sum(digest, packed.data(), size);
    char hexdigest[33];
    // Each snprintf writes two hex digits plus a terminator that the next pair overwrites; the
    // last terminator ends the 32-character string.
    for (int i = 0; i < 16; i++)
        std::snprintf(hexdigest + 2 * i, 3, "%02x", digest[i]);
    return hexdigest;
}
