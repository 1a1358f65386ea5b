// The rate controller on hand-made inputs and times.
#include "bitrate_estimator/aimd_rate_control.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace rtcpeer;

namespace {

constexpr int64_t kStart = 1000000;

RateInput In(OveruseState state, double kbps) {
    RateInput in;
    in.state = state;
    in.throughput_kbps = kbps;
    return in;
}

// Valid without a tracked capacity: throughput measured for more than 5 s.
void ValidAfterMeasuring(AimdRateControl& rc, double kbps, int64_t& now) {
    rc.Update(In(kBwNormal, kbps), now);
    now += 5001;
    rc.Update(In(kBwNormal, kbps), now);
}

TEST(AimdRateControl, NotValidBeforeAnyMeasurement) {
    AimdRateControl rc;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(rc.Update(In(kBwNormal, 0), kStart + i * 1000), 30000.0);
        EXPECT_EQ(rc.Update(In(kBwUnderusing, 0), kStart + i * 1000 + 500), 30000.0);
    }
    EXPECT_FALSE(rc.HasValidEstimate());
    EXPECT_EQ(rc.state(), kRcHold);
}

TEST(AimdRateControl, ValidFiveSecondsAfterTheFirstMeasurement) {
    AimdRateControl rc;
    rc.Update(In(kBwNormal, 0), kStart);
    rc.Update(In(kBwNormal, 900), kStart + 500);  // the first measurement
    EXPECT_EQ(rc.Update(In(kBwNormal, 900), kStart + 5500), 30000.0);
    EXPECT_EQ(rc.Update(In(kBwNormal, 0), kStart + 5600), 30000.0) << "needs a measurement";
    EXPECT_FALSE(rc.HasValidEstimate());
    // Valid at the measured rate, and the same update's increase step adds
    // its least increment.
    EXPECT_EQ(rc.Update(In(kBwNormal, 1000), kStart + 5501 + 200), 1001.0);
    EXPECT_TRUE(rc.HasValidEstimate());
}

TEST(AimdRateControl, FirstOveruseBacksOffAndTracksTheCapacity) {
    AimdRateControl rc;
    EXPECT_EQ(rc.Update(In(kBwOverusing, 2000), kStart), 1700.0);
    EXPECT_TRUE(rc.HasValidEstimate());
    EXPECT_EQ(rc.tracker().estimate(), 2000.0);
    EXPECT_EQ(rc.state(), kRcHold) << "a decrease is one step";
}

TEST(AimdRateControl, OveruseNeverRaisesTheEstimate) {
    AimdRateControl rc;
    rc.Update(In(kBwOverusing, 1000), kStart);  // 850, capacity 1000
    // 0.85 x 3000 is above 850: with a tracked capacity the back-off uses it
    // (850 again), which does not lower the estimate either.
    EXPECT_EQ(rc.Update(In(kBwOverusing, 3000), kStart + 1000), 850.0);
    // Without one, nothing changes.
    AimdRateControl fresh;
    int64_t now = kStart;
    ValidAfterMeasuring(fresh, 500, now);
    const double before = fresh.CurrentEstimate();
    EXPECT_EQ(fresh.Update(In(kBwOverusing, 1000), now + 100), before);
}

TEST(AimdRateControl, MultiplicativeIncreaseWithoutCapacity) {
    AimdRateControl rc;
    int64_t now = kStart;
    ValidAfterMeasuring(rc, 1000, now);
    const double from = rc.CurrentEstimate();
    ASSERT_NEAR(from, 1000.0, 1.0);
    const double after = rc.Update(In(kBwNormal, 1000), now + 500);
    EXPECT_NEAR(after - from, (std::pow(1.08, 0.5) - 1) * from, 1e-9);
    EXPECT_NEAR(after - from, 39.2, 0.1);
    // At most 1.5 x throughput + 10.
    EXPECT_EQ(rc.Update(In(kBwNormal, 700), now + 1500), 1060.0);
    // Above the limit the estimate is kept, not cut.
    EXPECT_EQ(rc.Update(In(kBwNormal, 400), now + 2500), 1060.0);
}

TEST(AimdRateControl, AdditiveIncreaseNearTheTrackedCapacity) {
    AimdRateControl rc;
    rc.SetRoundTripTime(200);
    const int64_t t0 = kStart;
    rc.Update(In(kBwOverusing, 1000 / 0.85), t0);  // estimate 1000, capacity 1176.5
    ASSERT_NEAR(rc.CurrentEstimate(), 1000.0, 1e-9);
    // Hold -> increase; no time has passed: the least additive step, 1.
    EXPECT_NEAR(rc.Update(In(kBwNormal, 1150), t0 + 100), 1001.0, 1e-9);
    // One second later: (4000 x 1 + 1000) / 1000.
    EXPECT_NEAR(rc.Update(In(kBwNormal, 1150), t0 + 1100), 1006.0, 1e-9);
    EXPECT_EQ(rc.tracker().estimate(), 1000 / 0.85) << "the capacity is kept";
}

TEST(AimdRateControl, ThroughputAboveTheCapacityBandClearsIt) {
    AimdRateControl rc;
    rc.Update(In(kBwOverusing, 1000), kStart);  // capacity 1000, upper bound ~1060
    rc.Update(In(kBwNormal, 1500), kStart + 100);
    EXPECT_FALSE(rc.tracker().has_estimate());
    // Multiplicative from here: 850 x 0.08 after a full second.
    EXPECT_NEAR(rc.Update(In(kBwNormal, 1500), kStart + 1100) - 851.0, 851.0 * 0.08, 1e-9);
}

TEST(AimdRateControl, ThroughputBelowTheCapacityBandStartsTheCapacityAgain) {
    AimdRateControl rc;
    rc.Update(In(kBwOverusing, 2000), kStart);
    rc.Update(In(kBwOverusing, 500), kStart + 300);
    EXPECT_EQ(rc.CurrentEstimate(), 425.0);
    EXPECT_EQ(rc.tracker().estimate(), 500.0) << "cleared, then the new sample";
}

TEST(AimdRateControl, CapacityTrackerSmoothsAndBoundsItsDeviation) {
    LinkCapacityTracker t;
    EXPECT_EQ(t.LowerBound(), 0.0);
    EXPECT_GT(t.UpperBound(), 1e300);
    t.OnSample(1000, 0.05);
    EXPECT_EQ(t.estimate(), 1000.0);
    EXPECT_EQ(t.deviation(), static_cast<double>(0.4f)) << "kept at its lower limit";
    EXPECT_NEAR(t.UpperBound(), 1000 + 3 * std::sqrt(0.4f * 1000.0), 1e-6);
    t.OnSample(2000, 0.05);
    EXPECT_EQ(t.estimate(), 1050.0);
    // 0.95 x 0.4 + 0.05 x 950^2 / 1050 is far above the top limit.
    EXPECT_EQ(t.deviation(), 2.5);
    t.Clear();
    EXPECT_FALSE(t.has_estimate());
    EXPECT_EQ(t.deviation(), 2.5) << "the deviation survives a clear";
}

TEST(AimdRateControl, NeverBelowFifty) {
    AimdRateControl rc;
    EXPECT_EQ(rc.Update(In(kBwOverusing, 10), kStart), 50.0);
    EXPECT_EQ(rc.Update(In(kBwOverusing, 1), kStart + 1000), 50.0);
    EXPECT_EQ(rc.ReportInterval(), 200u);
}

TEST(AimdRateControl, ReportIntervalIsAlways200) {
    AimdRateControl rc;
    EXPECT_EQ(rc.ReportInterval(), 200u);  // 30000
    rc.Update(In(kBwOverusing, 60), kStart);
    EXPECT_EQ(rc.CurrentEstimate(), 51.0);
    EXPECT_EQ(rc.ReportInterval(), 200u);
}

TEST(AimdRateControl, FurtherReductionWaitsForTheRoundTrip) {
    struct Case {
        int64_t rtt;
        int64_t interval;
    };
    for (const Case c : {Case{5, 20}, Case{100, 100}, Case{500, 200}}) {
        SCOPED_TRACE(c.rtt);
        AimdRateControl rc;
        rc.SetRoundTripTime(c.rtt);
        rc.Update(In(kBwOverusing, 1000), kStart);  // 850, changed at kStart
        EXPECT_FALSE(rc.ShouldReduceFurther(kStart + c.interval - 1, 900));
        EXPECT_TRUE(rc.ShouldReduceFurther(kStart + c.interval, 900));
        // A throughput under half the estimate needs no wait.
        EXPECT_TRUE(rc.ShouldReduceFurther(kStart + 1, 424));
        EXPECT_FALSE(rc.ShouldReduceFurther(kStart + 1, 425));
    }
}

TEST(AimdRateControl, UnderuseHoldsAndNormalResumesTheIncrease) {
    AimdRateControl rc;
    rc.Update(In(kBwOverusing, 1000), kStart);
    rc.Update(In(kBwNormal, 900), kStart + 100);
    EXPECT_EQ(rc.state(), kRcIncrease);
    const double before = rc.CurrentEstimate();
    EXPECT_EQ(rc.Update(In(kBwUnderusing, 900), kStart + 1100), before);
    EXPECT_EQ(rc.state(), kRcHold);
    // Normal again: increase from now, not from the last change a second ago.
    EXPECT_NEAR(rc.Update(In(kBwNormal, 900), kStart + 2100), before + 1, 1e-9);
}

}  // namespace
