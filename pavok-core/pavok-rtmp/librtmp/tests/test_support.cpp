/*
 * Implements the shared test helpers: hex parsing and printing plus byte-vector builders, a log
 * capture that replaces the core's log handler while it lives, and socket pairs that give one end
 * to an RTMP record. With PeerLink, the test keeps the other end and plays the peer; with
 * RecordPair, a second record holds it. Each pair class attaches its sockets in the constructor
 * and closes its records with RTMP_Close in the destructor, and PeerLink also closes the peer's
 * end. read_message and chunk_header let a test drive a record with hand-written chunks and read
 * whole messages back.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// Every non-hex character is skipped, not only blanks, and digits pair high then low, so "4 1-0a"
// gives {0x41, 0x0a}. nibble holds the pending high digit, or -1 when there is none. A digit left
// over at the end throws.
Bytes hex(const std::string& text) {
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    if (nibble >= 0)
        throw std::invalid_argument("odd number of hex digits: " + text);
    return out;
}

std::string to_hex(const Bytes& bytes) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        // buf holds a space, two digits and the terminator. Each byte after the first gets a
        // leading space, so {0x41, 0x0a} gives "41 0a".
        std::snprintf(buf, sizeof(buf), i ? " %02x" : "%02x", bytes[i]);
        s += buf;
    }
    return s;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes repeat(uint8_t byte, size_t count) {
    return Bytes(count, byte);
}

Bytes pattern(size_t count, uint8_t seed) {
    Bytes out(count);
    // The uint8_t cast wraps: count 300 with seed 0 gives 0..255, then 0..43.
    for (size_t i = 0; i < count; i++)
        out[i] = static_cast<uint8_t>(i + seed);
    return out;
}

// ---- LogCapture ----------------------------------------------------------

LogCapture::LogCapture() {
    // The previous handler and its parameter are saved so the destructor can put them back.
    // Overlapping captures must end in the reverse order they began for the chain to come back
    // whole.
    base_get_log_handler(&old_handler_, &old_param_);
    base_set_log_handler(&LogCapture::handler, this);
}

LogCapture::~LogCapture() {
    base_set_log_handler(old_handler_, old_param_);
}

// Text is formatted into a fixed 8192-byte buffer, so a longer message is cut. The lock covers
// only the append, which lets entries be read while other threads log.
void LogCapture::handler(int level, const char* format, va_list args, void* param) {
    auto* self = static_cast<LogCapture*>(param);
    char text[8192];
    std::vsnprintf(text, sizeof(text), format, args);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->entries_.push_back({level, text});
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

bool LogCapture::contains(const std::string& needle) const {
    return level_of(needle) != -1;
}

// Entries are searched in arrival order, so the level of the first match wins.
int LogCapture::level_of(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.text.find(needle) != std::string::npos)
            return e.level;
    }
    return -1;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

// ---- PeerLink ------------------------------------------------------------

namespace {

// Two ends of a loopback TCP connection.
void tcp_pair(int sv[2]) {
    // The listener binds port 0 on loopback and reads the chosen port back. Because the connect
    // completes against the backlog, one thread can connect and then accept. The listener closes
    // once the pair exists. sv[0] is the accepted end, for the record; sv[1] is the peer's end,
    // with TCP_NODELAY set.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listener >= 0)
            close(listener);
        throw std::runtime_error("loopback listener");
    }
    sv[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sv[1] < 0 || connect(sv[1], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(listener);
        throw std::runtime_error("loopback connect");
    }
    sv[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (sv[0] < 0)
        throw std::runtime_error("loopback accept");
    const int on = 1;
    setsockopt(sv[1], IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

}  // namespace

// A local link uses an AF_UNIX socket pair. Defaults are set before the socket is attached. The
// record gets sv[0] with a 5000 ms receive time-out.
PeerLink::PeerLink(LinkKind kind) {
    int sv[2];
    if (kind == LinkKind::tcp)
        tcp_pair(sv);
    else if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        throw std::runtime_error("socketpair");
    RTMP_SetDefaults(&rtmp_);
    RTMP_AttachSocket(&rtmp_, sv[0]);
    RTMP_SetRecvTimeout(&rtmp_, 5000);
    theirs_ = sv[1];
}

PeerLink::~PeerLink() {
    RTMP_Close(&rtmp_);
    close_theirs();
}

// theirs_ goes to -1, so the destructor's call after an explicit one closes nothing. Closing this
// end gives the record end of stream.
void PeerLink::close_theirs() {
    if (theirs_ >= 0)
        close(theirs_);
    theirs_ = -1;
}

// The loop repeats because send may write fewer bytes than asked. MSG_NOSIGNAL turns a write to a
// closed peer into an error instead of SIGPIPE. A failing ASSERT_GT returns only from this
// function, so the test is marked failed but its caller goes on.
void PeerLink::send(const Bytes& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(theirs_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "peer write failed";
        off += static_cast<size_t>(n);
    }
}

// Each read asks only for what is still missing, so bytes past the first n stay queued for the
// next call. Time left is recomputed each round against one deadline. A poll time-out, end of
// stream or error stops early, and EXPECT_EQ then records a failure but returns what came.
Bytes PeerLink::receive(size_t n, std::chrono::milliseconds limit) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{theirs_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        uint8_t buf[65536];
        size_t want = std::min(sizeof(buf), n - out.size());
        ssize_t got = recv(theirs_, buf, want, 0);
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    EXPECT_EQ(out.size(), n) << "the peer received too little";
    return out;
}

// limit applies to each wait, not to the whole call. Reading continues while data keeps arriving
// within limit of the last read, and it stops at the first quiet gap or at end of stream.
Bytes PeerLink::receive_available(std::chrono::milliseconds limit) {
    Bytes out;
    pollfd p{theirs_, POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(limit.count())) > 0) {
        uint8_t buf[4096];
        ssize_t got = recv(theirs_, buf, sizeof(buf), 0);
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

RecordPair::RecordPair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        throw std::runtime_error("socketpair");
    // first takes sv[0] and second takes sv[1]. RTMP_Close on each in the destructor ends the
    // pair.
    RTMP_SetDefaults(&first);
    RTMP_SetDefaults(&second);
    RTMP_AttachSocket(&first, sv[0]);
    RTMP_AttachSocket(&second, sv[1]);
}

RecordPair::~RecordPair() {
    RTMP_Close(&first);
    RTMP_Close(&second);
}

// Each RTMP_ReadPacket adds one chunk to packet, so a message of k chunks needs k rounds. The
// result is false when a read fails or the chunks run out first.
bool read_message(RTMP* r, RTMPPacket* packet, int chunks) {
    for (int i = 0; i < chunks; i++) {
        if (!RTMP_ReadPacket(r, packet))
            return false;
        if (RTMPPacket_Complete(packet))
            return true;
    }
    return false;
}

Bytes chunk_header(int type, int channel, uint32_t ts, uint32_t length, uint8_t packet_type,
                   uint32_t stream_id) {
    Bytes h;
    // Channels 0–63 fit in the first byte's low six bits. For 64–319 the low bits are 0 and one
    // byte holds channel-64. Above that, the low bits are 1 and two little-endian bytes follow, so
    // channel 400 gives 0x50, 0x01. Type 3 on channel 4 makes 0xc4.
    if (channel < 64) {
        h.push_back(static_cast<uint8_t>(type << 6 | channel));
    } else if (channel < 320) {
        h.push_back(static_cast<uint8_t>(type << 6));
        h.push_back(static_cast<uint8_t>(channel - 64));
    } else {
        h.push_back(static_cast<uint8_t>(type << 6 | 1));
        h.push_back(static_cast<uint8_t>((channel - 64) & 0xff));
        h.push_back(static_cast<uint8_t>((channel - 64) >> 8));
    }
    // A timestamp of 0xffffff or more writes 0xffffff in the three-byte field and the full value
    // big-endian after the message header, for types 0–2 only. For example, 0x01000000 ends with
    // 01 00 00 00.
    const bool extended = ts >= 0xffffff;
    const uint32_t field = extended ? 0xffffff : ts;
    if (type <= 2) {
        h.push_back(static_cast<uint8_t>(field >> 16));
        h.push_back(static_cast<uint8_t>(field >> 8));
        h.push_back(static_cast<uint8_t>(field));
    }
    // Types 0 and 1 carry the three-byte big-endian length and the message type. Type 0 adds the
    // message stream id in four little-endian bytes.
    if (type <= 1) {
        h.push_back(static_cast<uint8_t>(length >> 16));
        h.push_back(static_cast<uint8_t>(length >> 8));
        h.push_back(static_cast<uint8_t>(length));
        h.push_back(packet_type);
    }
    if (type == 0) {
        for (int i = 0; i < 4; i++)
            h.push_back(static_cast<uint8_t>(stream_id >> (8 * i)));
    }
    if (extended && type <= 2) {
        for (int i = 3; i >= 0; i--)
            h.push_back(static_cast<uint8_t>(ts >> (8 * i)));
    }
    return h;
}
