// The stamps of encoded audio frames against a clock the test moves: they
// follow the sample count through stalls and bursts, and the anchor moves
// only forward, at a real gap or after a window of late frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/ZVAudioEngine/core/AudioUtil/ZVCAudioTimeline.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 1024;

// Where frame `index` of a stream anchored at `anchor` starts, in ms.
int64_t SampleTime(int64_t anchor, int64_t index) {
    return anchor + index * kFrame * 1000 / kRate;
}

void ExpectStrictlyRising(const std::vector<int64_t>& stamps) {
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GT(stamps[i], stamps[i - 1]) << "frame " << i;
}

// A stall of 110 ms, then the frames it held back all at once: their
// stamps go on by 1,024 samples each (21 or 22 ms), none repeated.
TEST(AudioTimeline, BurstAfterAStallKeepsTheSampleSpacing) {
    ZVCAudioTimeline timeline;
    const int64_t start = 1000000;
    std::vector<int64_t> stamps;
    int64_t index = 0;
    for (; index < 20; ++index)
        stamps.push_back(timeline.stamp(SampleTime(start, index) + 3, kFrame, kRate));
    // Nothing for 110 ms, then six frames within the same millisecond.
    const int64_t burst_at = SampleTime(start, index) + 110;
    for (int k = 0; k < 6; ++k, ++index)
        stamps.push_back(timeline.stamp(burst_at, kFrame, kRate));
    for (; index < 60; ++index)
        stamps.push_back(timeline.stamp(SampleTime(start, index) + 2, kFrame, kRate));

    ExpectStrictlyRising(stamps);
    // Anchored where the first frame came.
    for (size_t i = 0; i < stamps.size(); ++i)
        EXPECT_EQ(stamps[i], SampleTime(start + 3, static_cast<int64_t>(i))) << "frame " << i;
    for (size_t i = 1; i < stamps.size(); ++i) {
        const int64_t step = stamps[i] - stamps[i - 1];
        EXPECT_TRUE(step == 21 || step == 22) << "frame " << i << " step " << step;
    }
}

// The source stopped for two seconds: the next frame takes the clock's
// time and the ones after it follow their samples from there.
TEST(AudioTimeline, LongRealGapReanchorsForward) {
    ZVCAudioTimeline timeline;
    const int64_t start = 5000;
    std::vector<int64_t> stamps;
    for (int64_t i = 0; i < 10; ++i)
        stamps.push_back(timeline.stamp(SampleTime(start, i), kFrame, kRate));
    const int64_t resumed = SampleTime(start, 10) + 2000;
    for (int64_t i = 0; i < 10; ++i)
        stamps.push_back(timeline.stamp(SampleTime(resumed, i), kFrame, kRate));
    ExpectStrictlyRising(stamps);
    EXPECT_EQ(stamps[10], resumed);
    EXPECT_EQ(stamps[19], SampleTime(resumed, 9));
    // A stall just short of the gap is still a stall.
    ZVCAudioTimeline stalled;
    stalled.stamp(start, kFrame, kRate);
    const int64_t late = start + ZVCAudioTimeline::kGapMs - 1 + 21;
    EXPECT_EQ(stalled.stamp(late, kFrame, kRate), SampleTime(start, 1));
}

// Frames that all come 200 ms after their time for a whole window (lost
// samples the gap rule did not see): the window's end moves the anchor on
// by that lateness; an early frame in the window keeps it.
TEST(AudioTimeline, WindowOfLateFramesMovesTheAnchorOnByItsLeastLateness) {
    const int64_t start = 100000;
    const int64_t window_frames = ZVCAudioTimeline::kWindowMs * kRate / 1000 / kFrame + 1;
    for (bool one_on_time : {false, true}) {
        SCOPED_TRACE(one_on_time ? "one on time" : "all late");
        ZVCAudioTimeline timeline;
        std::vector<int64_t> stamps;
        stamps.push_back(timeline.stamp(start, kFrame, kRate));
        // The first window holds the anchoring frame, on time by itself;
        // the second is the one that judges.
        for (int64_t i = 1; i <= 2 * window_frames + 5; ++i) {
            const int64_t late = (one_on_time && i == window_frames + 7) ? 0 : 200;
            stamps.push_back(timeline.stamp(SampleTime(start, i) + late, kFrame, kRate));
        }
        ExpectStrictlyRising(stamps);
        const int64_t shift = one_on_time ? 0 : 200;
        const auto last = static_cast<int64_t>(stamps.size()) - 1;
        EXPECT_EQ(stamps[static_cast<size_t>(last)], SampleTime(start, last) + shift);
    }
}

// A new recording anchors at the clock, but never below the stamps of the
// one before it, nor with repeated ones; a change of rate goes on from
// where the sound so far ends.
TEST(AudioTimeline, ResetAndRateChangeStillRise) {
    ZVCAudioTimeline timeline;
    std::vector<int64_t> stamps;
    for (int64_t i = 0; i < 5; ++i)
        stamps.push_back(timeline.stamp(1000 + i * 5, kFrame, kRate));  // ahead of the clock
    timeline.reset();
    for (int64_t i = 0; i < 5; ++i)
        stamps.push_back(timeline.stamp(1030 + i * 21, kFrame, kRate));
    ExpectStrictlyRising(stamps);
    EXPECT_EQ(stamps[5], stamps[4] + 1);
    EXPECT_EQ(stamps[6] - stamps[5], 21);

    ZVCAudioTimeline rates;
    EXPECT_EQ(rates.stamp(0, kFrame, 48000), 0);
    EXPECT_EQ(rates.stamp(21, kFrame, 48000), 21);
    // 2,048 samples at 48 kHz end at 42 ms; 1,024 more at 44.1 kHz take 23.
    EXPECT_EQ(rates.stamp(43, kFrame, 44100), 42);
    EXPECT_EQ(rates.stamp(66, kFrame, 44100), 42 + 23);
}

}  // namespace
