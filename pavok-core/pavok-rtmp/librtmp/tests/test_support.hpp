// Helpers shared by the RTMP library's tests: a capture of the core's log,
// a socket pair whose far end plays the peer, and byte-vector helpers.
#pragma once

#include <librtmp/rtmp.h>
#include <util/base.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "41 0a ff" -> {0x41, 0x0a, 0xff}; blanks are ignored.
Bytes hex(const std::string& text);
std::string to_hex(const Bytes& bytes);
Bytes concat(std::initializer_list<Bytes> parts);
Bytes repeat(uint8_t byte, size_t count);
// Bytes 0, 1, 2, ... (mod 256), offset by seed.
Bytes pattern(size_t count, uint8_t seed = 0);

// Everything the core's log receives while it lives.
class LogCapture {
public:
    struct Entry {
        int level;
        std::string text;
    };

    LogCapture();
    ~LogCapture();

    std::vector<Entry> entries() const;
    bool contains(const std::string& needle) const;
    // The level of the first entry containing needle, or -1.
    int level_of(const std::string& needle) const;
    void clear();

private:
    static void handler(int level, const char* format, va_list args, void* param);
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    log_handler_t old_handler_ = nullptr;
    void* old_param_ = nullptr;
};

// A connected socket pair: the record reads and writes `ours`, the test
// plays the peer on `theirs`. Over TCP (loopback, the peer's side without
// Nagle's delay, so that each send is a segment of its own, as a publisher
// writes its chunks) when asked, else a local socket pair.
enum class LinkKind { local, tcp };
class PeerLink {
public:
    explicit PeerLink(LinkKind kind = LinkKind::local);
    ~PeerLink();

    RTMP* rtmp() { return &rtmp_; }
    int theirs() const { return theirs_; }

    void send(const Bytes& bytes);
    // Reads exactly n bytes from the record's side, failing the test after
    // the time limit.
    Bytes receive(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Whatever arrives within the time limit.
    Bytes receive_available(std::chrono::milliseconds limit = std::chrono::milliseconds(100));
    void close_theirs();

private:
    RTMP rtmp_;
    int theirs_ = -1;
};

// Two records joined by a socket pair: what one sends, the other reads.
struct RecordPair {
    RecordPair();
    ~RecordPair();
    RTMP first;
    RTMP second;
};

// Reads messages until one is complete (at most `chunks` chunks); false when
// a read fails first.
bool read_message(RTMP* r, RTMPPacket* packet, int chunks = 1000);

// A chunk header as a peer writes it: basic header, message header of the
// type, extended timestamp when ts >= 0xffffff.
Bytes chunk_header(int type, int channel, uint32_t ts = 0, uint32_t length = 0,
                   uint8_t packet_type = 0, uint32_t stream_id = 0);
