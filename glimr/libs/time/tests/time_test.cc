/*
 * Drives the time library through fake clocks: each fixture test swaps the wall and local clocks
 * for two atomics it moves by hand, so stopwatch laps, registry session times and frame-rate
 * windows come out as exact numbers. The registry is process-wide, so SetUp and TearDown both
 * re-enable and clear it, and TearDown hands the clocks back to the system. The last two tests run
 * without the fixture and check the C library's local-zone conversion and the real clocks against
 * CLOCK_REALTIME.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "FPS.h"
#include "TimeTrace.h"
#include "quillon/Logger.h"

namespace {

using timeutil::ProfileRegistry;
using timeutil::TimeTrace;

// Atomics because setClocks requires clocks that are safe to call from any thread, and the
// multithreaded test reads the wall clock from four threads at once.
std::atomic<int64_t> g_wall{0};
std::atomic<int64_t> g_local{0};
int64_t fakeWall() {
    return g_wall.load();
}
int64_t fakeLocal() {
    return g_local.load();
}

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both clocks start at the same instant, so the absolute start and end times checked below
        // come straight from this value, e.g. startTime 1700000000000.0.
        g_wall = 1700000000000;
        g_local = 1700000000000;
        timeutil::setClocks(fakeWall, fakeLocal);
        ProfileRegistry::setEnable(true);
        ProfileRegistry::clear();
    }
    void TearDown() override {
        // nullptr restores the system clocks; without it, code run after this fixture would keep
        // reading the frozen fake values.
        timeutil::setClocks(nullptr, nullptr);
        ProfileRegistry::setEnable(true);
        ProfileRegistry::clear();
    }
};

// Before start the registry drops every add, so the name stays unknown and both queries give -1.
TEST_F(TimeTest, RegistryCollectsOnlyWhileStartedAndEnabled) {
    ProfileRegistry::add("detect", 5, "");
    EXPECT_EQ(ProfileRegistry::countOf("detect"), -1);
    EXPECT_EQ(ProfileRegistry::averageOf("detect"), -1);

    ProfileRegistry::start();
    EXPECT_TRUE(ProfileRegistry::started());
    // start reads the wall clock, here still at the SetUp value.
    EXPECT_EQ(ProfileRegistry::startTime(), 1700000000000.0);
    for (int32_t v : {5, 9, 7})
        ProfileRegistry::add("detect", v, "");
    ProfileRegistry::add("upload", 3, "ms");
    ProfileRegistry::add("upload", 4, "us");
    // Values are summed as given: upload totals 3 + 4 - 10 = -3 while maxTime stays 4, and the
    // unit of the first add ("ms") is kept over the later "us".
    ProfileRegistry::add("upload", -10, "");

    auto samples = ProfileRegistry::snapshot();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples.begin()->first, "detect");  // ordered by name
    const MethodCall& detect = samples["detect"];
    EXPECT_EQ(detect.callTimes, 3);
    EXPECT_EQ(detect.totalTime, 21);
    EXPECT_EQ(detect.maxTime, 9);
    // An empty unit on the first add is stored as "Time".
    EXPECT_EQ(detect.unit, "Time");
    const MethodCall& upload = samples["upload"];
    EXPECT_EQ(upload.callTimes, 3);
    EXPECT_EQ(upload.totalTime, -3);
    EXPECT_EQ(upload.maxTime, 4);
    EXPECT_EQ(upload.unit, "ms");
    EXPECT_EQ(ProfileRegistry::averageOf("detect"), 7);
    // Integer division gives -3 / 3 = -1, the same value as for an unknown name; countOf is what
    // tells the two apart.
    EXPECT_EQ(ProfileRegistry::averageOf("upload"), -1);  // -3 / 3
    EXPECT_EQ(ProfileRegistry::countOf("upload"), 3);

    // Disabled: nothing added, nothing lost.
    ProfileRegistry::setEnable(false);
    ProfileRegistry::add("detect", 100, "");
    EXPECT_EQ(ProfileRegistry::countOf("detect"), 3);
    ProfileRegistry::setEnable(true);

    // clearSamples empties the table but leaves the session started, so the next add is counted
    // again.
    ProfileRegistry::clearSamples();
    EXPECT_TRUE(ProfileRegistry::snapshot().empty());
    EXPECT_TRUE(ProfileRegistry::started());
    ProfileRegistry::add("detect", 1, "");
    EXPECT_EQ(ProfileRegistry::countOf("detect"), 1);

    // clear also ends the session and sets both times to -1, so adds are dropped once more.
    ProfileRegistry::clear();
    EXPECT_TRUE(ProfileRegistry::snapshot().empty());
    EXPECT_FALSE(ProfileRegistry::started());
    EXPECT_EQ(ProfileRegistry::startTime(), -1.0);
    EXPECT_EQ(ProfileRegistry::endTime(), -1.0);
    ProfileRegistry::add("detect", 1, "");
    EXPECT_EQ(ProfileRegistry::countOf("detect"), -1);
}

// stop adds a "session" sample of end minus start (1750 ms) and leaves started true; a later start
// drops every sample, that one included.
TEST_F(TimeTest, StopRecordsTheSessionAndStartClearsFirst) {
    ProfileRegistry::start();
    ProfileRegistry::add("render", 2, "");
    g_wall += 1750;
    ProfileRegistry::stop();
    EXPECT_EQ(ProfileRegistry::endTime(), 1700000001750.0);
    EXPECT_TRUE(ProfileRegistry::started());
    EXPECT_EQ(ProfileRegistry::countOf("session"), 1);
    EXPECT_EQ(ProfileRegistry::averageOf("session"), 1750);

    g_wall += 250;
    ProfileRegistry::start();
    EXPECT_EQ(ProfileRegistry::countOf("render"), -1);
    EXPECT_EQ(ProfileRegistry::countOf("session"), -1);
    // 1700000000000 + 1750 + 250 = 1700000002000.
    EXPECT_EQ(ProfileRegistry::startTime(), 1700000002000.0);

    // Stopping a registry never started records nothing (its start time is
    // far away: the difference does not fit a sample and must not matter).
    ProfileRegistry::clear();
    ProfileRegistry::stop();
    EXPECT_TRUE(ProfileRegistry::snapshot().empty());
}

// Stopwatch results go to the registry only for an enabled trace; the return value is the same
// either way.
TEST_F(TimeTest, StopwatchReportsElapsedTimeAndLapMeans) {
    ProfileRegistry::start();
    TimeTrace trace("segment", true);
    trace.begin();
    g_wall += 12;
    EXPECT_EQ(trace.end(), 12);
    EXPECT_EQ(trace.lastValue(), 12);
    EXPECT_EQ(ProfileRegistry::averageOf("segment"), 12);

    TimeTrace quiet("quiet", false);
    quiet.begin();
    g_wall += 4;
    EXPECT_EQ(quiet.end(), 4);
    EXPECT_EQ(ProfileRegistry::countOf("quiet"), -1);

    // Laps of 10, 20 and 31 ms: one sample of their truncated mean, 20.
    TimeTrace laps("laps", true);
    // The fourth length is used only after the first report, to show that the lap count has
    // restarted.
    int64_t lap_lengths[] = {10, 20, 31, 7};
    for (int i = 0; i < 3; ++i) {
        laps.begin();
        g_wall += lap_lengths[i];
        // The report comes on the third lap: countOf stays -1 for laps one and two, then (10 + 20
        // + 31) / 3 = 61 / 3 truncates to 20.
        laps.endCount(3);
        EXPECT_EQ(ProfileRegistry::countOf("laps"), i < 2 ? -1 : 1);
    }
    EXPECT_EQ(laps.lastValue(), 20);
    EXPECT_EQ(ProfileRegistry::averageOf("laps"), 20);
    // The counters started again: the next single lap is no report yet.
    laps.begin();
    g_wall += lap_lengths[3];
    laps.endCount(3);
    EXPECT_EQ(ProfileRegistry::countOf("laps"), 1);
    // lastValue keeps the last reported mean until the next report, not the single 7 ms lap.
    EXPECT_EQ(laps.lastValue(), 20);

    // A clock stepped back gives a negative time, added as it is.
    trace.begin();
    g_wall -= 5;
    EXPECT_EQ(trace.end(), -5);
    // The segment total is 12 + (-5) = 7.
    EXPECT_EQ(ProfileRegistry::snapshot()["segment"].totalTime, 7);
}

// Captures debug-level log text through the logger delegate to check the message for a zero lap
// count.
TEST_F(TimeTest, LapCountZeroIsLoggedAndChangesNothing) {
    std::vector<std::string> texts;
    qln::Logger::GetInstance().SetDelegate(
        [&](int level, const char*, int, const char*, const void*, const char* text) {
            if (level == kLogLevelDebug)
                texts.push_back(text);
        });
    ProfileRegistry::start();
    TimeTrace laps("infer", true);
    laps.begin();
    g_wall += 9;
    // endCount(0) logs once and counts nothing; endCount(1) then reports the 9 ms lap by itself.
    laps.endCount(0);
    laps.endCount(1);
    // Removed before texts leaves scope, since the delegate holds a reference to it.
    qln::Logger::GetInstance().SetDelegate(nullptr);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "infer count = 0 error");
    // The zero call counted nothing: the next lap alone makes the mean.
    EXPECT_EQ(laps.lastValue(), 9);
    EXPECT_EQ(ProfileRegistry::countOf("infer"), 1);
}

// Four threads each time 500 laps and add 500 values while taking snapshots every 50 iterations,
// so reads race with writes; each TimeTrace stays on the thread that made it.
TEST_F(TimeTest, RegistryTakesSamplesFromSeveralThreads) {
    ProfileRegistry::start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            TimeTrace trace("shared", true);
            for (int i = 0; i < 500; ++i) {
                trace.begin();
                trace.end();
                ProfileRegistry::add("adds", t + 1, "");
                if (i % 50 == 0)
                    ProfileRegistry::snapshot();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ProfileRegistry::countOf("shared"), 2000);
    auto samples = ProfileRegistry::snapshot();
    EXPECT_EQ(samples["adds"].callTimes, 2000);
    // Thread t adds t + 1 each time: 500 × (1 + 2 + 3 + 4) = 5000, and the largest value is 4.
    EXPECT_EQ(samples["adds"].totalTime, 500 * (1 + 2 + 3 + 4));
    EXPECT_EQ(samples["adds"].maxTime, 4);
}

// Each figure is published on a tick just past a full second of the current window; the closing
// ticks here are 1001 ms apart (1100, 2101, 3102), and in between the figure keeps its old value.
TEST_F(TimeTest, FrameRateFigureChangesAfterEachFullSecond) {
    FPS fps;
    int64_t t0 = g_local.load();
    struct Step {
        int64_t at;  // ms after the first tick
        int32_t figure;
    } steps[] = {
        {0, 0},    {300, 0},  {600, 0},  {900, 0}, {1100, 5},  // first window closes
        {1500, 5}, {2000, 5}, {2101, 3},                       // 1500, 2000, 2101
        {1200, 3}, {2500, 3},                                  // stepped back: unchanged
        {3102, 3},                                             // 1200, 2500, 3102
    };
    for (const Step& s : steps) {
        g_local = t0 + s.at;
        EXPECT_EQ(fps.tick("camera"), s.figure) << s.at;
    }
    EXPECT_TRUE(fps.windowComplete());
    // totalFrames counts every tick, the stepped-back ones included: 11.
    EXPECT_EQ(fps.totalFrames(), 11);
    g_local = t0 + 4000;
    // 11 frames over the 4000 ms since the first tick is 2.75.
    EXPECT_FLOAT_EQ(fps.averageFps(), 11 * 1000.0f / 4000.0f);
}

TEST_F(TimeTest, FrameCounterResetsForANewName) {
    FPS fps;
    EXPECT_EQ(fps.totalFrames(), 0);
    EXPECT_EQ(fps.fps(), 0);
    EXPECT_FALSE(fps.windowComplete());
    int64_t t0 = g_local.load();
    fps.tick("a");
    g_local = t0 + 100;
    fps.tick("a");
    g_local = t0 + 200;
    fps.tick("a");
    EXPECT_EQ(fps.totalFrames(), 3);
    g_local = t0 + 500;
    fps.tick("b");
    // A tick with a different name restarts the total at that tick.
    EXPECT_EQ(fps.totalFrames(), 1);
    g_local = t0 + 1500;
    EXPECT_FLOAT_EQ(fps.averageFps(), 1.0f);  // one frame in the second since b began
    // A reset restarts the window's clock (at 500 ms for b) but not its
    // count: the ticks for a and for b together make the figure at 1501 ms.
    g_local = t0 + 1501;
    // Ticks at 0, 100 and 200 for a and at 500 and 1501 for b make five; 1501 is just past a
    // second after b's reset at 500.
    EXPECT_EQ(fps.tick("b"), 5);

    // Right after a reset, within the same millisecond, the average divides
    // by zero elapsed time.
    FPS fresh;
    fresh.reset();
    // 0 frames over 0 ms is NaN; after one tick it is 1 over 0, infinity.
    EXPECT_TRUE(std::isnan(fresh.averageFps()));
    fresh.tick("x");
    EXPECT_TRUE(std::isinf(fresh.averageFps()));
}

// localTimeMillisAt must give back the instant it was given, in any zone; the cases straddle 2^31
// seconds, both in standard and summer time.
TEST(LocalTime, ConvertsBackThroughTheLocalZoneBeyond2038) {
    const char* saved = getenv("TZ");
    // getenv's pointer may not survive the setenv calls below, so the value is copied first.
    std::string saved_tz = saved ? saved : "";
    struct Case {
        const char* tz;
        int64_t seconds;
        int millis;
    } cases[] = {
        {"UTC0", 0, 0},
        {"UTC0", 1700000000, 7},
        {"UTC0", 2147483647, 999},                        // last second of signed 32-bit time
        {"UTC0", 2147483648LL + 86400, 5},                // 2038-01-20
        {"UTC0", 4102444800LL, 1},                        // 2100-01-01
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1719835200, 250},  // summer time
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2147483648LL + 3600, 3},  // winter, after 2038
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2161252800LL, 9},         // summer 2038
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        // tzset makes the C library read the changed TZ.
        tzset();
        EXPECT_EQ(timeutil::localTimeMillisAt(c.seconds, c.millis), c.seconds * 1000 + c.millis)
            << c.tz << " " << c.seconds;
    }
    // Restores TZ as found, unset included, so other tests see the original zone.
    if (saved) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(SystemClocks, FollowTheSystemTime) {
    // Not a fixture test, so the system clocks are set here rather than left to an earlier
    // TearDown.
    timeutil::setClocks(nullptr, nullptr);
    // Bounded by the clock both read: time() follows the coarse clock, which
    // lags CLOCK_REALTIME by up to a tick.
    auto realtime_ms = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    int64_t before = realtime_ms();
    int64_t wall = timeutil::currentTimeMillis();
    int64_t local = timeutil::localTimeMillis();
    int64_t after = realtime_ms();
    EXPECT_GE(wall, before);
    EXPECT_LE(wall, after);
    // Outside a daylight-saving change the local clock is the same instant.
    EXPECT_GE(local, before - 3600 * 1000);
    EXPECT_LE(local, after + 3600 * 1000);
    // The double clock is only checked to within one second of the integer one.
    EXPECT_NEAR(timeutil::currentTimeMillisDouble(), static_cast<double>(wall), 1000.0);
}

}  // namespace
