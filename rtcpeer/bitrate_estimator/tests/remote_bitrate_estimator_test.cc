// The estimator and its windowed rate on hand-made streams: packets with
// chosen RTP timestamps and arrival times, driven the way the RTP receiver
// drives it (the packet, then the periodic update when it is due).
#include "bitrate_estimator/remote_bitrate_estimator_single_stream.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "base/tests/log_capture.h"
#include "bitrate_estimator/rate_statistics.h"

using namespace rtcpeer;
using rtcpeer_test::LogCapture;

namespace {

constexpr int64_t kStart = 2000000;

TEST(RateStatistics, NeedsTwoSamplesAndMeasuresOverTheWindow) {
    RateStatistics r(1000, 8000);
    EXPECT_EQ(r.RateAt(kStart), 0);
    r.AddSample(1000, kStart);
    EXPECT_EQ(r.RateAt(kStart), 0);
    EXPECT_EQ(r.RateAt(kStart + 500), 0) << "one sample in a window not yet full";
    EXPECT_EQ(r.RateAt(kStart + 1000), 0) << "the sample left the window";

    RateStatistics s(1000, 8000);
    int64_t now = kStart;
    for (; now <= kStart + 990; now += 10) {
        s.AddSample(1000, now);
    }
    // 100 packets over the 991 ms since the first.
    EXPECT_EQ(s.RateAt(kStart + 990), static_cast<int64_t>(100000 * (8000.0f / 991) + 0.5f));
    for (; now <= kStart + 3000; now += 10) {
        s.AddSample(1000, now);
        EXPECT_EQ(s.RateAt(now), 800000) << now - kStart;
    }
    // Samples in the same millisecond share a bucket; all of them leave
    // together.
    const int64_t last = now - 10;
    s.AddSample(5000, last);
    s.AddSample(5000, last);
    EXPECT_EQ(s.RateAt(last), 880000);
    EXPECT_EQ(s.RateAt(last + 999), 88000) << "the last bucket alone: 11000 bytes";
    EXPECT_EQ(s.RateAt(last + 1000), 0);
}

TEST(RateStatistics, RestartAndOverflow) {
    RateStatistics r(1000, 8000);
    r.AddSample(1000, kStart);
    r.AddSample(1000, kStart + 10);
    EXPECT_GT(r.RateAt(kStart + 10), 0);
    r.Restart();
    EXPECT_EQ(r.RateAt(kStart + 10), 0);
    r.AddSample(1000, kStart + 20);
    EXPECT_EQ(r.RateAt(kStart + 20), 0) << "the window starts again with one sample";
    r.AddSample(std::numeric_limits<int64_t>::max(), kStart + 30);
    EXPECT_EQ(r.RateAt(kStart + 30), 0) << "the total overflowed";

    // A clock that steps back keeps the queue in order: the late sample goes
    // into a bucket of the newest time and leaves with it.
    RateStatistics back(1000, 8000);
    back.AddSample(1000, kStart + 500);
    back.AddSample(1000, kStart + 100);
    EXPECT_GT(back.RateAt(kStart + 1000), 0);
    EXPECT_EQ(back.RateAt(kStart + 1500), 0);
}

struct Report {
    int64_t now;
    std::vector<uint32_t> ssrcs;
    uint32_t bitrate;
    bool immediate;  // raised by a packet, not by the periodic update
};

class Driver : public RemoteBitrateObserver {
public:
    Driver() : est(this) {}
    void OnRembBitrateChange(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) override {
        reports.push_back({now, ssrcs, bitrate, in_packet});
    }
    void Packet(int64_t at, uint32_t ssrc, uint32_t ts, int32_t size) {
        now = at;
        est.UpdateRoundTripTime(rtt);
        in_packet = true;
        est.IncomingPacket(at, at, size, ssrc, ts);
        in_packet = false;
        if (est.MsUntilPeriodic(at) <= 0) {
            est.RunPeriodic(at);
            periodic_times.push_back(at);
        }
    }
    RemoteBitrateEstimatorSingleStream est;
    std::vector<Report> reports;
    std::vector<int64_t> periodic_times;
    int64_t now = 0;
    int64_t rtt = 100;
    bool in_packet = false;
};

// 1000-byte packets every 10 ms, each its own frame, arriving on time.
void SteadyStream(Driver& d, uint32_t ssrc, int64_t from, int64_t to) {
    for (int64_t t = from; t < to; t += 10) {
        d.Packet(t, ssrc, static_cast<uint32_t>((t - kStart) * 90), 1000);
    }
}

TEST(RemoteBitrateEstimator, NothingReportedBeforeFiveSecondsOfMeasurement) {
    LogCapture log;
    Driver d;
    std::vector<uint32_t> ssrcs;
    uint32_t bitrate = 0;
    OveruseState state = kBwUnderusing;
    SteadyStream(d, 7, kStart, kStart + 6000);
    EXPECT_TRUE(d.reports.empty());
    EXPECT_FALSE(d.est.LatestEstimate(&ssrcs, &bitrate, &state));
    EXPECT_TRUE(log.Has(kLogDebug, "remote_rate_ is not ValidEstimate"));
    // Updates every 500 ms; the first (at the first packet) has no rate, the
    // second measures: valid at the first update more than 5 s after that.
    ASSERT_GE(d.periodic_times.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(d.periodic_times[i], kStart + 500 * static_cast<int64_t>(i));
    }
    SteadyStream(d, 7, kStart + 6000, kStart + 7000);
    ASSERT_FALSE(d.reports.empty());
    EXPECT_EQ(d.reports[0].now, kStart + 6000);
    EXPECT_FALSE(d.reports[0].immediate);
    // The measured 800 kbit/s and the increase step's least increment.
    EXPECT_EQ(d.reports[0].bitrate, 801000u);
    EXPECT_EQ(d.reports[0].ssrcs, std::vector<uint32_t>{7});
    for (size_t i = 1; i < d.reports.size(); ++i) {
        EXPECT_EQ(d.reports[i].now - d.reports[i - 1].now, 200);
        EXPECT_GE(d.reports[i].bitrate, d.reports[i - 1].bitrate);
    }
    ASSERT_TRUE(d.est.LatestEstimate(&ssrcs, &bitrate, &state));
    EXPECT_EQ(bitrate, d.reports.back().bitrate);
    EXPECT_EQ(ssrcs, std::vector<uint32_t>{7});
    EXPECT_EQ(state, kBwNormal);
}

TEST(RemoteBitrateEstimator, StreamsSilentForTwoSecondsAreDropped) {
    Driver d;
    // Two streams, interleaved, until the estimate is valid.
    for (int64_t t = kStart; t < kStart + 7000; t += 10) {
        d.Packet(t, 0x20, static_cast<uint32_t>((t - kStart) * 90), 500);
        d.Packet(t + 5, 0x10, static_cast<uint32_t>((t - kStart) * 90), 500);
    }
    ASSERT_FALSE(d.reports.empty());
    EXPECT_EQ(d.reports.back().ssrcs, (std::vector<uint32_t>{0x10, 0x20}));
    const int64_t last_of_0x20 = kStart + 6990;
    SteadyStream(d, 0x10, kStart + 7005, kStart + 10000);
    for (const Report& r : d.reports) {
        if (r.now <= last_of_0x20 + 2000) {
            EXPECT_EQ(r.ssrcs, (std::vector<uint32_t>{0x10, 0x20})) << r.now - kStart;
        } else {
            EXPECT_EQ(r.ssrcs, std::vector<uint32_t>{0x10}) << r.now - kStart;
        }
    }
    std::vector<uint32_t> ssrcs;
    d.est.CollectSsrcs(&ssrcs);
    EXPECT_EQ(ssrcs, std::vector<uint32_t>{0x10});
    // Its next packet brings it back with a fresh detector.
    d.Packet(kStart + 10000, 0x20, 0, 500);
    d.est.CollectSsrcs(&ssrcs);
    EXPECT_EQ(ssrcs, (std::vector<uint32_t>{0x10, 0x20}));
}

// Frames of three 1000-byte packets sent every 33 ms whose arrival spacing
// grows by `extra_ms` a frame from `from_frame` on: a queue building up.
void QueueBuildingStream(Driver& d, int frames, int from_frame, int extra_ms) {
    int64_t delay = 0;
    for (int f = 0; f < frames; ++f) {
        if (f >= from_frame) {
            delay += extra_ms;
        }
        const int64_t at = kStart + f * 33 + delay;
        for (int p = 0; p < 3; ++p) {
            d.Packet(at + p, 9, static_cast<uint32_t>(f * 2970), 1000);
        }
    }
}

TEST(RemoteBitrateEstimator, FirstOveruseReportsAtOnce) {
    Driver d;
    QueueBuildingStream(d, 60, 20, 8);
    ASSERT_FALSE(d.reports.empty());
    const Report& first = d.reports.front();
    EXPECT_TRUE(first.immediate);
    EXPECT_LT(first.now, kStart + 5000) << "valid through the over-use, not the 5 s";
    EXPECT_EQ(first.ssrcs, std::vector<uint32_t>{9});
    // 0.85 of the rate measured at that moment, taken from the same packets.
    RateStatistics rate(1000, 8000);
    int64_t delay = 0;
    for (int f = 0; f < 60; ++f) {
        delay += f >= 20 ? 8 : 0;
        for (int p = 0; p < 3; ++p) {
            if (kStart + f * 33 + delay + p <= first.now) {
                rate.AddSample(1000, kStart + f * 33 + delay + p);
            }
        }
    }
    const int64_t kbps = rate.RateAt(first.now) / 1000;
    EXPECT_EQ(first.bitrate, static_cast<uint32_t>(0.85 * static_cast<double>(kbps) * 1000));
    std::vector<uint32_t> ssrcs;
    uint32_t bitrate = 0;
    OveruseState state = kBwNormal;
    ASSERT_TRUE(d.est.LatestEstimate(&ssrcs, &bitrate, &state));
}

TEST(RemoteBitrateEstimator, FurtherOveruseReportsWaitForTheRoundTrip) {
    for (int64_t rtt : {30, 150}) {
        SCOPED_TRACE(rtt);
        Driver d;
        d.rtt = rtt;
        QueueBuildingStream(d, 150, 20, 8);
        std::vector<int64_t> immediate;
        for (const Report& r : d.reports) {
            if (r.immediate) {
                immediate.push_back(r.now);
            }
        }
        ASSERT_GE(immediate.size(), 2u);
        // The incoming rate never halves in this stream, so only the wait
        // (the RTT within 20..200 ms) lets another over-use report at once.
        for (size_t i = 1; i < immediate.size(); ++i) {
            EXPECT_GE(immediate[i] - immediate[i - 1], rtt);
        }
        // The estimate never rises while the queue keeps growing.
        for (size_t i = 1; i < d.reports.size(); ++i) {
            EXPECT_LE(d.reports[i].bitrate, d.reports[i - 1].bitrate);
        }
    }
}

}  // namespace
