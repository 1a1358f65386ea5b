// Deterministic traces through the RTP receiver with the estimator on: 30
// fps video of 1,200-byte packets whose arrival times come from a simulated
// drop-tail bottleneck (or none, or the session tests' rate-limited relay),
// fed to the receiver at those times.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/tests/support/token_bucket_link.h"
#include "rtp/rtp_receiver.h"
#include "rtp/tests/rtp_test_support.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

constexpr uint32_t kSsrc = 0x5EED0001;
constexpr int kPacketBytes = 1200;
constexpr int64_t kFirstSendMs = 5000000;
constexpr double kPropagationMs = 20;

// A link of a fixed rate behind a first-in first-out queue that drops what
// does not fit (a queue of 200 ms holds 200 ms of the link's rate).
class DropTailBottleneck {
public:
    // rate 0: no bottleneck, only the propagation delay.
    DropTailBottleneck(double rate_bps, double queue_ms)
        : rate_bps_(rate_bps), capacity_bytes_(rate_bps / 8 * queue_ms / 1000) {}

    // The arrival time at the far end, or a negative value for a drop.
    double Send(double send_ms, int bytes) {
        if (rate_bps_ == 0) {
            return send_ms + kPropagationMs;
        }
        while (!in_queue_.empty() && in_queue_.front().departure <= send_ms) {
            queued_bytes_ -= in_queue_.front().bytes;
            in_queue_.pop_front();
        }
        if (queued_bytes_ + bytes > capacity_bytes_) {
            ++drops_;
            return -1;
        }
        const double start = std::max(send_ms, busy_until_);
        busy_until_ = start + bytes * 8 * 1000.0 / rate_bps_;
        in_queue_.push_back({busy_until_, bytes});
        queued_bytes_ += bytes;
        return busy_until_ + kPropagationMs;
    }
    int drops() const { return drops_; }

private:
    struct Queued {
        double departure;
        int bytes;
    };
    double rate_bps_;
    double capacity_bytes_;
    double busy_until_ = 0;
    double queued_bytes_ = 0;
    std::deque<Queued> in_queue_;
    int drops_ = 0;
};

// The session tests' relay in simulation: its token-bucket link with a
// 200 ms queue, then its fixed delay.
class RelayLink {
public:
    RelayLink(uint32_t rate_bps, int queue_ms, double delay_ms)
        : link_(rate_bps, queue_ms), delay_ms_(delay_ms) {}

    // The arrival time at the far end, or a negative value for a drop.
    double Send(double send_ms, int bytes) {
        double departure = 0;
        if (!link_.Admit(send_ms, static_cast<size_t>(bytes), &departure)) {
            ++drops_;
            return -1;
        }
        return departure + delay_ms_;
    }
    int drops() const { return drops_; }

private:
    TokenBucketLink link_;
    double delay_ms_;
    int drops_ = 0;
};

struct Report {
    int64_t now;
    uint32_t bitrate;
};

class Session : public RtpRecvChannelObserver {
public:
    Session() : rx(this), log_threshold_(GetLogThreshold()) {
        // The unpack channel tells of every loss at the bottleneck.
        SetLogThreshold(kLogWarning);
        rx.SetUseBitRateEtimator(1);
        RecvChnParam p;
        p.media_kind = 0;
        p.ssrc = kSsrc;
        p.queue_length = 1024;
        p.max_wait_ms = 1000;
        p.max_nack = 10;
        p.creation_time = kFirstSendMs;
        EXPECT_EQ(rx.AddRecvChn(p), 0);
    }
    ~Session() { SetLogThreshold(log_threshold_); }
    void OnRequestIdr(uint64_t) override {}
    void OnSendOutRawData(uint64_t, std::unique_ptr<PcMeidaData>) override {}
    void OnSendNack(uint64_t, const std::vector<uint16_t>&) override {}
    int32_t UpdateRtt() override { return 100; }
    void OnDumpRtp(std::unique_ptr<Packet>) override {}
    void OnRembBitrateChange(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) override {
        EXPECT_EQ(ssrcs, std::vector<uint32_t>{kSsrc});
        reports.push_back({now, bitrate});
    }

    // The estimate the receive statistics read; 0 while there is none.
    uint32_t StatEstimate() {
        RtpRecvStat stat{};
        H264ChnStat h264{};
        uint8_t loss_before = 0;
        uint32_t bitrate = 0;
        int32_t state = 0;
        EXPECT_EQ(rx.GetRecvStat(&stat, &h264, kSsrc, &loss_before, &bitrate, &state), 0);
        return bitrate;
    }

    void Feed(int64_t at, const Bytes& packet) {
        now = at;
        auto* data = new uint8_t[packet.size()];
        std::copy(packet.begin(), packet.end(), data);
        rx.FeedRtp(std::make_unique<RtpPacketHeap>(data, static_cast<int32_t>(packet.size()), 0),
                   static_cast<uint64_t>(at), 0, kSsrc);
    }

    RtpReceiver rx;
    int64_t now = 0;
    std::vector<Report> reports;

private:
    uint32_t log_threshold_;
};

struct Arrived {
    int64_t at;
    Bytes packet;
};

// `seconds` of 30 fps video at `rate_bps` in 1,200-byte packets, each
// frame's packets sent together at its frame time, through the link; the
// packets that arrive, in arrival order, with whole-millisecond times.
template <typename Link>
std::vector<Arrived> Trace(double rate_bps, Link& link, int seconds) {
    std::vector<Arrived> out;
    const double bytes_per_frame = rate_bps / 8 / 30;
    double budget = 0;
    uint16_t seq = 0;
    const Bytes slice = Nal(0x41, kPacketBytes - 12);  // a non-key slice
    for (int f = 0; f < seconds * 30; ++f) {
        const double send_ms = kFirstSendMs + f * 1000.0 / 30;
        budget += bytes_per_frame;
        const int packets = static_cast<int>(budget / kPacketBytes);
        budget -= packets * kPacketBytes;
        for (int p = 0; p < packets; ++p) {
            RtpFields fields;
            fields.seq = seq++;
            fields.ts = static_cast<uint32_t>(f * 3000);
            fields.ssrc = kSsrc;
            fields.marker = p == packets - 1;
            const double arrival = link.Send(send_ms, kPacketBytes);
            if (arrival >= 0) {
                out.push_back({static_cast<int64_t>(std::floor(arrival)), MakeRtp(fields, slice)});
            }
        }
    }
    return out;
}

// The bytes that arrived in the rate window ending at `now`, as bit/s over
// that window (the window is shorter until a second has passed).
double MeasuredRate(const std::vector<Arrived>& trace, int64_t now) {
    const int64_t first = trace.front().at;
    const int64_t window = std::min<int64_t>(1000, now - first + 1);
    double bytes = 0;
    for (const auto& a : trace) {
        if (a.at > now - window && a.at <= now) {
            bytes += static_cast<double>(a.packet.size());
        }
    }
    return bytes * 8000 / static_cast<double>(window);
}

TEST(BitrateTrace, OveruseAtABottleneckIsReportedAtOnce) {
    DropTailBottleneck link(1000000, 200);
    const auto trace = Trace(2500000, link, 27);
    ASSERT_GT(link.drops(), 0);
    Session s;
    for (const auto& a : trace) {
        s.Feed(a.at, a.packet);
        if (s.reports.empty()) {
            EXPECT_EQ(s.StatEstimate(), 0u) << "no estimate before the first report";
        }
    }
    ASSERT_FALSE(s.reports.empty());
    const Report& first = s.reports.front();
    const int64_t start = trace.front().at;
    // Long before the 5 s of measurement that would make it valid otherwise,
    // and not at a periodic update (the first packet 500 ms or more after
    // the last one).
    EXPECT_LT(first.now - start, 3000);
    int64_t next_periodic = start;
    for (const auto& a : trace) {
        if (a.at >= next_periodic) {
            EXPECT_NE(a.at, first.now) << "a periodic update";
            next_periodic = a.at + 500;
        }
        if (a.at >= first.now) {
            break;
        }
    }
    EXPECT_GE(first.bitrate, 700000u);
    EXPECT_LE(first.bitrate, 950000u);
    const double measured = MeasuredRate(trace, first.now);
    EXPECT_NEAR(first.bitrate, 0.85 * measured, 0.01 * measured);
    // Near the tracked capacity the estimate grows additively: under 1.2
    // Mbit/s for the next 20 s, reported at least every 200 ms.
    int64_t last = first.now;
    for (const Report& r : s.reports) {
        if (r.now > first.now + 20000) {
            break;
        }
        EXPECT_LT(r.bitrate, 1200000u) << r.now - start;
        EXPECT_LE(r.now - last, 210) << r.now - start;
        last = r.now;
    }
    EXPECT_GT(s.reports.back().now, first.now + 20000);
    EXPECT_EQ(s.StatEstimate(), s.reports.back().bitrate);
}

TEST(BitrateTrace, WithoutABottleneckTheEstimateNeverFalls) {
    DropTailBottleneck link(0, 0);
    const auto trace = Trace(1000000, link, 15);
    Session s;
    for (const auto& a : trace) {
        s.Feed(a.at, a.packet);
        if (s.reports.empty()) {
            EXPECT_EQ(s.StatEstimate(), 0u);
        }
    }
    ASSERT_FALSE(s.reports.empty());
    const int64_t start = trace.front().at;
    // The first periodic update measures nothing (one packet); the second,
    // 500 ms on, is the first measurement; the estimate is valid at the
    // first update more than 5 s after that.
    EXPECT_EQ(s.reports.front().now - start, 6000);
    EXPECT_NEAR(s.reports.front().bitrate, 1000000, 20000);
    for (size_t i = 1; i < s.reports.size(); ++i) {
        EXPECT_EQ(s.reports[i].now - s.reports[i - 1].now, 200) << i;
        EXPECT_GE(s.reports[i].bitrate, s.reports[i - 1].bitrate) << i;
    }
    EXPECT_EQ(s.StatEstimate(), s.reports.back().bitrate);
}

// What a session's once-a-second REMB carries: the estimate last reported
// at each whole second after `start`, 0 while there was none (the session
// then sends its placeholder rate).
std::vector<uint32_t> EachSecond(const std::vector<Report>& reports, int64_t start, int seconds) {
    std::vector<uint32_t> out;
    size_t next = 0;
    uint32_t latest = 0;
    for (int second = 0; second < seconds; ++second) {
        while (next < reports.size() && reports[next].now <= start + second * 1000) {
            latest = reports[next++].bitrate;
        }
        out.push_back(latest);
    }
    return out;
}

// The session test's stream in simulation: 2.5 Mbit/s of video through the
// relay's 1 Mbit/s token bucket with a 200 ms queue and 20 ms of delay. The
// arrival times are the link's own, so what the delay gradient sees is the
// queue and nothing of how busy the machine is.
TEST(BitrateTrace, BehindARateLimitedRelayTheEstimateSettlesNearTheLinkRate) {
    constexpr uint32_t kLinkBps = 1000000;
    constexpr int kSeconds = 22;
    RelayLink link(kLinkBps, 200, kPropagationMs);
    const auto trace = Trace(2500000, link, kSeconds);
    ASSERT_GT(link.drops(), 0);
    // The link carries its rate while its queue holds packets.
    double bytes = 0;
    for (const auto& a : trace) {
        bytes += static_cast<double>(a.packet.size());
    }
    const double carried_bps =
        bytes * 8000 / static_cast<double>(trace.back().at - trace.front().at);
    EXPECT_GE(carried_bps, 0.97 * kLinkBps);
    EXPECT_LE(carried_bps, 1.01 * kLinkBps);
    Session s;
    for (const auto& a : trace) {
        s.Feed(a.at, a.packet);
    }
    const std::vector<uint32_t> remb = EachSecond(s.reports, trace.front().at, kSeconds);
    std::string shown;
    for (uint32_t bitrate : remb) {
        shown += std::to_string(bitrate) + " ";
    }
    // No estimate at the first report; one (at the first over-use, or 5 s
    // after the first measurement) well within 15 s, and none lost after.
    EXPECT_EQ(remb.front(), 0u) << shown;
    size_t first = 0;
    while (first < remb.size() && remb[first] == 0) {
        ++first;
    }
    ASSERT_LE(first, 15u) << shown;
    // The measured rate, or 0.85 of it, grown by one second of increase at
    // most.
    EXPECT_GE(remb[first], 0.6 * kLinkBps) << shown;
    EXPECT_LE(remb[first], 1.3 * kLinkBps) << shown;
    // Over-uses at the full queue hold it near the link's rate: below
    // 1.2 Mbit/s from 15 s on, and not far under the link's rate either.
    for (size_t i = first; i < remb.size(); ++i) {
        EXPECT_NE(remb[i], 0u) << i << ": " << shown;
        if (i >= 15) {
            EXPECT_LT(remb[i], 1200000u) << i << ": " << shown;
            EXPECT_GE(remb[i], 0.5 * kLinkBps) << i << ": " << shown;
        }
    }
    EXPECT_EQ(s.StatEstimate(), s.reports.back().bitrate);
}

}  // namespace
