// Receive statistics of one remote SSRC after RFC 3550 (A.1, A.3): the
// extended highest sequence number with its cycles, packets received,
// expected and lost per reporting interval, a smoothed fraction lost, payload
// bytes and bit rate, and the interarrival jitter.
#pragma once

#include <cstdint>

namespace rtcpeer {

// b is newer than a when b - a is 1..32767 (16 bits); at exactly 32768
// neither is.
bool IsNewerSeq(uint16_t a, uint16_t b);

// The statistics of one remote SSRC handed to the session.
struct RtpRecvStat {
    uint32_t extended_highest_seq = 0;
    uint16_t cycles = 0;
    uint32_t lost_interval = 0;
    uint8_t fraction_lost = 0;  // 1/256
    double jitter = 0;
    uint32_t received_interval = 0;
    uint32_t reserved = 0;
    uint64_t payload_bytes = 0;
    uint32_t bit_rate = 0;  // bits per second
    // Written by the receive channel.
    uint32_t queue_depth = 0;
    uint32_t nacks = 0;
    uint32_t packets_received = 0;
    uint32_t packets_delivered = 0;
    int32_t delivery_delay = 0;  // ms
};

class RtpChnRecvState {
public:
    struct Interval {
        uint32_t expected_prior = 0;
        uint32_t received_prior = 0;
        uint32_t retransmitted_prior = 0;
        uint64_t bytes_prior = 0;
        uint64_t bytes = 0;
        uint32_t expected = 0;
        uint32_t received = 0;
        uint32_t lost = 0;
        uint64_t smoothed_loss = 0;  // fraction lost x 10000
        uint32_t bit_rate = 0;
        uint32_t retransmitted = 0;
        uint64_t last_report_time = 0;
    };

    RtpChnRecvState() = default;
    explicit RtpChnRecvState(uint32_t ssrc) : ssrc_(ssrc) {}

    // 0; -1 for a packet of 12 bytes or less, or one whose header runs past
    // it; -2 for another SSRC.
    int32_t HandleRevRtpPacket(const uint8_t* packet, int32_t length, uint64_t send_time,
                               uint64_t arrival_time, uint8_t retransmitted);
    // Closes the interval and fills the first nine fields of out.
    void GetStat(RtpRecvStat* out, uint64_t now);
    void GetStatResult(Interval* interval, uint64_t now);

    void set_ssrc(uint32_t ssrc) { ssrc_ = ssrc; }
    uint32_t ssrc() const { return ssrc_; }
    uint32_t received() const { return received_; }
    const Interval& interval() const { return interval_; }

private:
    uint32_t last_timestamp_ = 0;
    uint32_t received_ = 0;
    uint32_t extended_highest_ = 0;
    uint32_t highest_ = 65536;  // unset
    uint32_t base_ = 0;         // unset
    uint16_t cycles_ = 0;
    int32_t last_transit_ = 0;
    double jitter_ = 0;
    uint64_t payload_bytes_ = 0;
    int32_t cumulative_lost_ = 0;
    uint32_t retransmitted_ = 0;
    Interval interval_;
    Interval spare_interval_;
    uint32_t ssrc_ = 0;
};

}  // namespace rtcpeer
