// A UDP relay inside the test's network namespace, between the library's
// socket and a peer: the library is told the relay's address in place of the
// peer's; datagrams from the peer that the drop rule selects are dropped.
#pragma once

#include <peers/netns.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host_sdp.h"

namespace rtcpeer_e2e {

class UdpRelay {
public:
    // true: drop this datagram from the peer.
    using DropRule = std::function<bool(const uint8_t* data, size_t length)>;
    UdpRelay(const peers::NetworkNamespace& ns, HostCandidate peer, DropRule drop);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    bool ok() const { return library_side_.port != 0; }
    // Where the library sends (the relay's side towards it).
    HostCandidate library_side() const { return library_side_; }

private:
    void Run();
    HostCandidate peer_;
    DropRule drop_;
    HostCandidate library_side_;
    int library_fd_ = -1;
    int peer_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Drops one video RTP datagram (the given payload type, RTCP never) every
// period, counted from the first video RTP datagram, at most max_drops
// times; remembers when and which, and the first one's RTP time stamp (the
// sender's first picture), from which a dropped datagram's picture counts.
class PeriodicRtpDrop {
public:
    struct Drop {
        std::chrono::steady_clock::time_point at;
        uint16_t sequence = 0;
        uint32_t rtp_timestamp = 0;
    };
    PeriodicRtpDrop(int payload_type, std::chrono::milliseconds period, size_t max_drops)
        : payload_type_(payload_type), period_(period), max_drops_(max_drops) {}
    bool operator()(const uint8_t* data, size_t length);
    std::vector<Drop> drops();
    uint32_t first_rtp_timestamp();

private:
    int payload_type_;
    std::chrono::milliseconds period_;
    size_t max_drops_;
    std::mutex mutex_;
    bool started_ = false;
    std::chrono::steady_clock::time_point next_;
    uint32_t first_rtp_timestamp_ = 0;
    std::vector<Drop> drops_;
};

}  // namespace rtcpeer_e2e
