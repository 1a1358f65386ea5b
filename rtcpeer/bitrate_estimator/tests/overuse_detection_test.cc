// Grouping by send time, the delay-gradient filter and the over-use
// detector, each on hand-made deltas and times.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/tests/log_capture.h"
#include "bitrate_estimator/inter_arrival.h"
#include "bitrate_estimator/overuse_detector.h"
#include "bitrate_estimator/overuse_estimator.h"

using namespace rtcpeer;
using rtcpeer_test::LogCapture;

namespace {

struct Arrival {
    uint32_t ts;
    int64_t arrival_ms;
    uint32_t size = 100;
    int64_t system_ms = -1;  // -1: the arrival time
};

struct Deltas {
    bool measured = false;
    uint32_t ts = 0;
    int64_t arrival = 0;
    int32_t size = 0;
    bool operator==(const Deltas& o) const {
        return measured == o.measured &&
               (!measured || (ts == o.ts && arrival == o.arrival && size == o.size));
    }
};

std::ostream& operator<<(std::ostream& os, const Deltas& d) {
    if (!d.measured) {
        return os << "none";
    }
    return os << "{ts " << d.ts << ", arrival " << d.arrival << ", size " << d.size << "}";
}

constexpr Deltas kNone{};

Deltas Feed(InterArrival& ia, const Arrival& a) {
    Deltas d;
    d.measured =
        ia.ComputeDeltas(a.ts, a.arrival_ms, a.system_ms == -1 ? a.arrival_ms : a.system_ms, a.size,
                         &d.ts, &d.arrival, &d.size);
    return d;
}

struct GroupingCase {
    const char* name;
    bool burst_grouping;
    std::vector<Arrival> packets;
    std::vector<Deltas> expected;  // one per packet
};

TEST(InterArrival, GroupsPacketsAndMeasuresPairs) {
    const GroupingCase cases[] = {
        {"one frame's packets form a group; the third frame measures the first pair",
         true,
         {{1000, 100, 300}, {1000, 101, 200}, {4000, 133, 100}, {4000, 134, 100}, {7000, 166}},
         {kNone, kNone, kNone, kNone, {true, 3000, 33, -300}}},
        {"450 ticks past the group's first packet still belong to it, 451 start the next",
         true,
         {{0, 100}, {450, 120}, {901, 140}, {1352, 160}},
         {kNone, kNone, kNone, {true, 451, 20, -100}}},
        {"the group's latest timestamp is the newest one in it, not the last",
         true,
         {{0, 100}, {400, 110}, {200, 120}, {900, 160}, {1800, 200}},
         {kNone, kNone, kNone, kNone, {true, 500, 40, -200}}},
        {"a burst: 5 ms after the group's last packet, earlier than its spacing says, joins",
         true,
         {{0, 100}, {3000, 105}, {6000, 108}, {9000, 150}, {12000, 190}},
         {kNone, kNone, kNone, kNone, {true, 3000, 42, -200}}},
        {"6 ms after the last packet is not a burst",
         true,
         {{0, 100}, {3000, 106}, {6000, 112}},
         {kNone, kNone, {true, 3000, 6, 0}}},
        {"no burst once the group spans 100 ms: the packet at 100 ms starts the next group",
         true,
         {{0, 0},      {3000, 5},   {6000, 10},   {9000, 15},  {12000, 20}, {15000, 25},
          {18000, 30}, {21000, 35}, {24000, 40},  {27000, 45}, {30000, 50}, {33000, 55},
          {36000, 60}, {39000, 65}, {42000, 70},  {45000, 75}, {48000, 80}, {51000, 85},
          {54000, 90}, {57000, 95}, {60000, 100}, {63000, 140}},
         {kNone, kNone,
          kNone, kNone,
          kNone, kNone,
          kNone, kNone,
          kNone, kNone,
          kNone, kNone,
          kNone, kNone,
          kNone, kNone,
          kNone, kNone,
          kNone, kNone,
          kNone, {true, 3000, 5, -1900}}},
        {"burst grouping off: every frame is a group",
         false,
         {{0, 100}, {3000, 105}, {6000, 108}},
         {kNone, kNone, {true, 3000, 5, 0}}},
        {"a timestamp half the range before the group's first is ignored",
         true,
         {{0x80000000u, 100}, {0, 110, 5000}, {0x80000000u + 3000, 133}, {0x80000000u + 6000, 166}},
         {kNone, kNone, kNone, {true, 3000, 33, 0}}},
        {"timestamps wrap",
         true,
         {{0xFFFFFF00u, 100}, {0xFFFFFF00u + 3000, 133}, {0xFFFFFF00u + 6000, 166}},
         {kNone, kNone, {true, 3000, 33, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.packets.size(), c.expected.size());
        InterArrival ia(450, 1.0 / 90, c.burst_grouping);
        for (size_t i = 0; i < c.packets.size(); ++i) {
            EXPECT_EQ(Feed(ia, c.packets[i]), c.expected[i]) << "packet " << i;
        }
    }
}

TEST(InterArrival, ThreeReorderedPairsRestartTheGrouping) {
    LogCapture log;
    InterArrival ia(450, 1.0 / 90, true);
    // The second frame's last packet arrived before the first frame's:
    // every pair it closes has a negative arrival delta.
    EXPECT_EQ(Feed(ia, {0, 100}), kNone);
    EXPECT_EQ(Feed(ia, {3000, 140}), kNone);
    EXPECT_EQ(Feed(ia, {3000, 50}), kNone);
    const char* kText = "Packets are being reordered";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Feed(ia, {6000, 200 + i}), kNone);
        EXPECT_FALSE(log.Has(kLogWarning, kText));
        EXPECT_EQ(ia.current_group().first_timestamp, 3000u) << "the pair waits";
    }
    EXPECT_EQ(Feed(ia, {6000, 202}), kNone);
    EXPECT_TRUE(log.Has(kLogWarning, kText));
    EXPECT_EQ(ia.current_group().complete_time_ms, -1);
    EXPECT_EQ(ia.previous_group().complete_time_ms, -1);
    // A fresh start: two groups pass before a pair is measured.
    EXPECT_EQ(Feed(ia, {9000, 300}), kNone);
    EXPECT_EQ(Feed(ia, {12000, 333}), kNone);
    EXPECT_EQ(Feed(ia, {15000, 366}), (Deltas{true, 3000, 33, 0}));
}

TEST(InterArrival, ReorderCountClearsOnAGoodPair) {
    InterArrival ia(450, 1.0 / 90, true);
    Feed(ia, {0, 100});
    Feed(ia, {3000, 140});
    Feed(ia, {3000, 50});
    Feed(ia, {6000, 200});  // negative pair, once
    Feed(ia, {6000, 201});  // twice
    // A later packet of the second frame puts its completion after the
    // first frame's: the pair measures.
    EXPECT_EQ(Feed(ia, {3000, 150}), kNone);
    EXPECT_EQ(Feed(ia, {6000, 210}), (Deltas{true, 3000, 50, 200}));
    // Two more negative pairs do not reach three.
    Feed(ia, {6000, 100});
    Feed(ia, {9000, 300});
    Feed(ia, {9000, 301});
    EXPECT_NE(ia.current_group().complete_time_ms, -1);
}

TEST(InterArrival, ArrivalClockJumpRestarts) {
    LogCapture log;
    InterArrival ia(450, 1.0 / 90, true);
    Feed(ia, {0, 100, 100, 100});
    Feed(ia, {3000, 3200, 100, 133});  // arrival jumped 3100 ms, system time 33
    EXPECT_EQ(Feed(ia, {6000, 3233, 100, 166}), kNone);
    EXPECT_TRUE(log.Has(kLogWarning, "The arrival time clock offset has changed (diff = 3067ms)"));
    EXPECT_EQ(ia.current_group().complete_time_ms, -1);
}

TEST(InterArrival, MissingOutValueGivesFalse) {
    LogCapture log;
    InterArrival ia(450, 1.0 / 90, true);
    int64_t arrival = 0;
    int32_t size = 0;
    EXPECT_FALSE(ia.ComputeDeltas(0, 100, 100, 100, nullptr, &arrival, &size));
    EXPECT_TRUE(log.Has(kLogDebug, "timestamp_delta is null"));
    EXPECT_EQ(ia.current_group().complete_time_ms, -1);
}

TEST(OveruseEstimator, FirstUpdateFromTheInitialState) {
    OveruseEstimator e;
    // d = 40 - 33.333 = 6.667; E = [[100, 0], [0, 0.101]]; h = (0, 1).
    // The noise: beta = 0.99 ^ (33.333 * 30 / 1000) = 0.99, mean 0.0667,
    // variance 0.99 x 50 + 0.01 x (0.0667 - 6.667)^2 = 49.9356.
    // K = (0, 0.101 / (49.9356 + 0.101)); offset = K[1] x 6.667.
    e.Update(40, 100.0 / 3, 0, kBwNormal, 1000);
    EXPECT_EQ(e.num_of_deltas(), 1);
    EXPECT_NEAR(e.noise_mean(), 0.066667, 1e-5);
    EXPECT_NEAR(e.noise_variance(), 49.93556, 1e-4);
    EXPECT_NEAR(e.offset(), 6.666667 * 0.101 / 50.03656, 1e-7);
    EXPECT_DOUBLE_EQ(e.slope(), 8.0 / 512);
}

TEST(OveruseEstimator, OffsetFollowsAGrowingQueueAndNoiseStaysAboveOne) {
    OveruseEstimator rising;
    double last = 0;
    for (int i = 0; i < 50; ++i) {
        rising.Update(38, 100.0 / 3, 0, kBwNormal, 1000 + i * 33);
        EXPECT_GT(rising.offset(), last);
        last = rising.offset();
    }
    // Slowly: the offset's variance is small against the noise's.
    EXPECT_GT(rising.offset(), 0.5);
    EXPECT_LT(rising.offset(), 4.67);

    // A perfectly regular stream drives the noise towards zero; it stops at 1.
    OveruseEstimator steady;
    for (int i = 0; i < 2000; ++i) {
        steady.Update(33, 33.0, 0, kBwNormal, 1000 + i * 33);
        EXPECT_GE(steady.noise_variance(), 1.0);
    }
    EXPECT_EQ(steady.noise_variance(), 1.0);
    EXPECT_EQ(steady.num_of_deltas(), 1000) << "the count stops at 1000";
}

TEST(OveruseEstimator, NoiseIsLearnedOnlyInTheNormalStateAndOutliersAreCapped) {
    OveruseEstimator overusing;
    overusing.Update(60, 33.0, 0, kBwOverusing, 1000);
    EXPECT_EQ(overusing.noise_variance(), 50.0);
    EXPECT_EQ(overusing.noise_mean(), 0.0);

    // A 500 ms late frame counts as 3 x sqrt(50) in the noise.
    OveruseEstimator late;
    late.Update(533, 33.0, 0, kBwNormal, 1000);
    const double capped = 3 * std::sqrt(50.0);
    const double beta = std::pow(0.99, 33.0 * 30 / 1000);
    const double mean = (1 - beta) * capped;
    EXPECT_NEAR(late.noise_mean(), mean, 1e-9);
    EXPECT_NEAR(late.noise_variance(), beta * 50 + (1 - beta) * std::pow(mean - capped, 2), 1e-9);
    // The filter itself still sees the whole residual.
    OveruseEstimator small;
    small.Update(53, 33.0, 0, kBwNormal, 1000);
    EXPECT_GT(late.offset(), 20 * small.offset());
}

TEST(OveruseEstimator, NoiseMovesWithTheShortestRecentFramePeriod) {
    // The first pair is exact (residual 0, offset stays 0); the second has a
    // residual of 10 and is weighted with the 10 ms period seen before, not
    // its own 100 ms.
    OveruseEstimator e;
    e.Update(10, 10.0, 0, kBwNormal, 1000);
    EXPECT_EQ(e.noise_mean(), 0.0);
    EXPECT_EQ(e.offset(), 0.0);
    e.Update(110, 100.0, 0, kBwNormal, 1100);
    const double beta = std::pow(0.99, 10 * 30 / 1000.0);
    EXPECT_NEAR(e.noise_mean(), (1 - beta) * 10, 1e-9);
}

struct ClassifyCase {
    const char* name;
    double ts_delta;
    std::vector<double> offsets;  // with 10 deltas each
    std::vector<OveruseState> expected;
};

TEST(OveruseDetector, Classifies) {
    const ClassifyCase cases[] = {
        {"over-use after more than 100 ms above the threshold (30 fps)",
         100.0 / 3,
         {5, 5, 5, 5},
         {kBwNormal, kBwNormal, kBwNormal, kBwOverusing}},
        {"two samples are needed even when one spans more than 100 ms",
         300,
         {5, 5},
         {kBwNormal, kBwOverusing}},
        {"a falling offset holds the over-use back",
         100,
         {5, 4.9, 4.9},
         {kBwNormal, kBwNormal, kBwOverusing}},
        {"a sample under the threshold starts the count again",
         100.0 / 3,
         {5, 5, 5, 0, 5, 5, 5, 5},
         {kBwNormal, kBwNormal, kBwNormal, kBwNormal, kBwNormal, kBwNormal, kBwNormal,
          kBwOverusing}},
        {"under-use at once below the negative threshold",
         100.0 / 3,
         {-5, 0},
         {kBwUnderusing, kBwNormal}},
        {"the state holds while over the threshold but not yet long enough",
         100.0 / 3,
         {-5, 5},
         {kBwUnderusing, kBwUnderusing}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OveruseDetector d;
        int64_t now = 10000;
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            now += static_cast<int64_t>(c.ts_delta);
            EXPECT_EQ(d.Classify(c.offsets[i], c.ts_delta, 10, now), c.expected[i])
                << "sample " << i;
            EXPECT_EQ(d.State(), c.expected[i]);
        }
    }
}

TEST(OveruseDetector, FewerThanTwoDeltasAreNormalAndChangeNothing) {
    OveruseDetector d;
    EXPECT_EQ(d.Classify(5, 300, 10, 1000), kBwNormal);
    EXPECT_EQ(d.Classify(100, 300, 1, 1300), kBwNormal);
    EXPECT_EQ(d.threshold(), 12.5);
    // The count from the first sample is kept: the next one completes it.
    EXPECT_EQ(d.Classify(5, 300, 10, 1600), kBwOverusing);
}

TEST(OveruseDetector, OffsetIsWeightedByAtMostSixtyDeltas) {
    // 0.3 x 60 = 18 is over the threshold; 0.3 x 30 = 9 is not. Past 60
    // deltas the weight stays 60: 1000 deltas behave as 60.
    OveruseDetector sixty, thousand, thirty;
    const double offsets[] = {0.3, 0.3, 0.3, 0.1, 0.05, 0.3, 0.3};
    int64_t now = 1000;
    for (double offset : offsets) {
        now += 100;
        const OveruseState a = sixty.Classify(offset, 100, 60, now);
        EXPECT_EQ(thousand.Classify(offset, 100, 1000, now), a);
        EXPECT_EQ(thousand.threshold(), sixty.threshold());
    }
    EXPECT_EQ(sixty.State(), kBwOverusing);
    // Two samples over 100 ms: over-use with weight 60, not with 30.
    OveruseDetector weighted60;
    weighted60.Classify(0.3, 100, 60, 1100);
    EXPECT_EQ(weighted60.Classify(0.3, 100, 60, 1200), kBwOverusing);
    thirty.Classify(0.3, 100, 30, 1100);
    EXPECT_EQ(thirty.Classify(0.3, 100, 30, 1200), kBwNormal);
}

TEST(OveruseDetector, ThresholdAdaptsWithinItsBounds) {
    // Far outliers leave it alone.
    OveruseDetector outlier;
    outlier.Classify(0, 33, 10, 1000);
    const double start = outlier.threshold();
    outlier.Classify(10, 33, 10, 1100);  // T = 100 > threshold + 15
    EXPECT_EQ(outlier.threshold(), start);

    // Quiet: it falls with k_down and stops at 6.
    OveruseDetector quiet;
    quiet.Classify(0, 33, 10, 1000);
    quiet.Classify(0, 33, 10, 1010);  // 10 ms: 12.5 - 0.039 x 12.5 x 10
    EXPECT_NEAR(quiet.threshold(), 12.5 - 0.039 * 12.5 * 10, 1e-9);
    quiet.Classify(0, 33, 10, 2000);  // the step is capped at 100 ms; the fall at 6
    EXPECT_EQ(quiet.threshold(), 6.0);

    // Pushed from just below its top edge: it rises with k_up and stops at 600.
    OveruseDetector pushed;
    int64_t now = 1000;
    pushed.Classify(0, 33, 10, now);
    double last = pushed.threshold();
    for (int i = 0; i < 200; ++i) {
        now += 100;
        const double t = pushed.threshold() + 14;
        pushed.Classify(t / 10, 33, 10, now);
        EXPECT_GE(pushed.threshold(), last);
        EXPECT_LE(pushed.threshold(), 600.0);
        last = pushed.threshold();
    }
    EXPECT_EQ(pushed.threshold(), 600.0);
}

}  // namespace
