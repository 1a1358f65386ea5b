// The median and range of repeated measurements.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "peers/stats.h"

namespace {

// Each case gives samples out of order with the median, lowest and highest value expected. For
// example, {9, 1, 1, 1, 8} sorts to 1, 1, 1, 8, 9, so the median is 1 and the range is 1 to 9. The
// count must equal the number of samples given.
TEST(Summary, MedianAndRangeOfUnsortedSamples) {
    struct Case {
        std::vector<double> samples;
        double median, low, high;
    };
    const Case cases[] = {
        {{5}, 5, 5, 5},
        {{3, 1, 2}, 2, 1, 3},
        {{4, 1, 3, 2}, 2.5, 1, 4},   // even: the mean of the middle two
        {{9, 1, 1, 1, 8}, 1, 1, 9},  // one slow run moves the range, not the median
        {{2, 2, 2, 2}, 2, 2, 2},
    };
    for (const Case& c : cases) {
        const peers::Summary s = peers::Summarize(c.samples);
        EXPECT_EQ(s.count, c.samples.size());
        // The streamed samples name the failing case in the message, since the loop itself gives
        // no other hint of which case failed.
        EXPECT_DOUBLE_EQ(s.median, c.median) << ::testing::PrintToString(c.samples);
        EXPECT_DOUBLE_EQ(s.low, c.low) << ::testing::PrintToString(c.samples);
        EXPECT_DOUBLE_EQ(s.high, c.high) << ::testing::PrintToString(c.samples);
    }
    // The samples lie 0.1 either side of a median of 1.0, so the expected 0.1 reads the same
    // whether the spread is taken as an absolute figure or relative to the median.
    EXPECT_DOUBLE_EQ(peers::Summarize({0.9, 1.0, 1.1}).RelativeSpread(), 0.1);
}

// An empty set still reports count 0, but every figure is NaN. NaN compares unequal to everything,
// so callers must check the count or use isnan.
TEST(Summary, NoSamplesGiveNoFigures) {
    const peers::Summary s = peers::Summarize({});
    EXPECT_EQ(s.count, 0u);
    EXPECT_TRUE(std::isnan(s.median));
    EXPECT_TRUE(std::isnan(s.low));
    EXPECT_TRUE(std::isnan(s.high));
}

// The figures are rounded to the places asked for, and the unit follows only the median. The word
// is "run" for one sample and "runs" otherwise. For example, {1.104, 1.4, 1.234} gives a median of
// 1.234, shown as 1.23, and a low of 1.104, shown as 1.10.
TEST(Summary, DescribedWithTheRequestedPlaces) {
    EXPECT_EQ(peers::Describe(peers::Summarize({1.104, 1.4, 1.234}), 2),
              "1.23 (1.10..1.40, 3 runs)");
    EXPECT_EQ(peers::Describe(peers::Summarize({7}), 0), "7 (7..7, 1 run)");
    EXPECT_EQ(peers::Describe(peers::Summarize({2, 4}), 1, "us"), "3.0 us (2.0..4.0, 2 runs)");
}

}  // namespace
