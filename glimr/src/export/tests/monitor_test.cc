// The performance monitor with the SDK's clocks replaced: when reports come,
// what they carry, and the profile dump's log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "Glimr.h"
#include "GlimrTestSupport.h"
#include "TimeTrace.h"

namespace {

using glimr::PerformanceMonitor;
using timeutil::ProfileRegistry;

// The fake clock's current time in milliseconds. SetUp points both SDK clocks at fakeClock, so the
// monitor sees only this value and each test moves it by hand.
int64_t g_now = 0;
int64_t fakeClock() {
    return g_now;
}

// One captured report together with the frame count at the moment it arrived, so the tests can
// check when reports come as well as what they carry.
struct Report {
    int frame;  // the updateFps call that brought it, from 1
    std::string tag;
    int kind;
    int width;
    int height;
    int fps;
    std::map<std::string, MethodCall> profile;
};

class Monitor : public ::testing::Test {
protected:
    // The clocks are replaced before start(), so the monitor's start already reads the fake time.
    // The profile registry is enabled because a stopped registry takes no samples.
    void SetUp() override {
        g_now = 1700000000000;
        timeutil::setClocks(fakeClock, fakeClock);
        ProfileRegistry::setEnable(true);
        // Every report hands this value back as its kind, so 14 is what the tests expect there.
        userData.chainOptions = 14;
        monitor.setUserData(&userData);
        monitor.setResolution(640, 360);
        monitor.start();
    }
    void TearDown() override {
        // Passing nullptr restores the real clocks. The registry is static state shared across
        // tests, so it is cleared here.
        timeutil::setClocks(nullptr, nullptr);
        ProfileRegistry::clear();
    }

    void bind() {
        monitor.bindReportProc([this](const char* tag, int32_t kind, int32_t width, int32_t height,
                                      int32_t fps, std::map<std::string, MethodCall> profile) {
            // `frames` is read when the procedure runs, so each Report records the updateFps call
            // that produced it.
            reports.push_back({frames, tag, kind, width, height, fps, std::move(profile)});
        });
    }
    // One rendered frame every 1000/30 ms.
    void frame() {
        ++frames;
        // The time comes from the frame count each call rather than a running sum, so rounding
        // never builds up. Frame 1 lands at +33 ms, frame 3 at +100 and frame 30 at +1000, which
        // gives about 30 frames per second.
        g_now = 1700000000000 + int64_t(std::floor(frames * 1000.0 / 30.0));
        monitor.updateFps();
    }
    void run(int n) {
        for (int i = 0; i < n; ++i)
            frame();
    }

    GlimrUserData userData;
    PerformanceMonitor monitor;
    std::vector<Report> reports;
    int frames = 0;
};

// Two samples are recorded. The first report at frame 1000 sees only the 4 ms call. After a second
// sample of 6 ms, the report at frame 2000 sees 2 calls totalling 4 + 6 = 10.
TEST_F(Monitor, ReportsEveryThousandFramesWithTheProfileSinceStart) {
    bind();
    ProfileRegistry::add("detect", 4, "");
    run(999);
    // With the default period, 999 frames are one short of a report.
    EXPECT_TRUE(reports.empty());
    frame();
    ASSERT_EQ(reports.size(), 1u);
    ProfileRegistry::add("detect", 6, "");
    run(1000);
    ASSERT_EQ(reports.size(), 2u);

    for (const Report& r : reports) {
        EXPECT_EQ(r.tag, "glimr");
        EXPECT_EQ(r.kind, 14) << "the chain options";
        EXPECT_EQ(r.width, 640);
        EXPECT_EQ(r.height, 360);
        EXPECT_NEAR(r.fps, 30, 2) << "the last completed second";
    }
    EXPECT_EQ(reports[0].frame, 1000);
    EXPECT_EQ(reports[1].frame, 2000);
    // A report does not empty the profile: the second carries both samples.
    EXPECT_EQ(reports[0].profile.at("detect").callTimes, 1);
    EXPECT_EQ(reports[1].profile.at("detect").callTimes, 2);
    EXPECT_EQ(reports[1].profile.at("detect").totalTime, 10);
}

// In the "without a procedure" case, frame 1000 reaches the period with nothing bound; the count
// restarts, so the next report comes at 2000, not 1501. When the period is shortened from 1000 to
// 100 at a count of 500, frame 501 reports at once and frame 601 follows. When the period changes
// from 0 to 50 at frame 40, counting starts there, giving 90, 140, 190.
TEST_F(Monitor, PeriodsDecideWhenReportsCome) {
    struct Case {
        const char* what;
        int period;
        int bindAfter;  // frames before the procedure is bound (-1: never)
        int changeAt;   // frames before the period becomes `newPeriod` (-1: never)
        int newPeriod;
        int frames;
        std::vector<int> expected;  // frames that bring a report
    } cases[] = {
        {"period 0 never reports", 0, 0, -1, 0, 2500, {}},
        {"a negative period never reports", -3, 0, -1, 0, 2500, {}},
        {"period 3", 3, 0, -1, 0, 10, {3, 6, 9}},
        {"without a procedure the count still restarts", 1000, 1500, -1, 0, 2600, {2000}},
        {"a period shortened below the count reports at once", 1000, 0, 500, 100, 700, {501, 601}},
        {"a period made positive starts counting", 0, 0, 40, 50, 200, {90, 140, 190}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PerformanceMonitor fresh;
        // Each case starts from a default-constructed monitor so it counts from zero. The user
        // data is set again afterwards so that reports still carry the chain options.
        monitor = fresh;
        monitor.setUserData(&userData);
        reports.clear();
        frames = 0;
        monitor.setReportPerFrames(c.period);
        if (c.bindAfter == 0)
            bind();
        for (int i = 0; i < c.frames; ++i) {
            // The `> 0` test leaves binding at frame 0 to the code above. A value of -1 never
            // equals `frames`, which starts at 0.
            if (frames == c.bindAfter && c.bindAfter > 0)
                bind();
            // A changeAt of -1 never matches, so that period stays as it was.
            if (frames == c.changeAt)
                monitor.setReportPerFrames(c.newPeriod);
            frame();
        }
        std::vector<int> got;
        for (const Report& r : reports)
            got.push_back(r.frame);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(Monitor, ReportsKindZeroWithoutUserData) {
    PerformanceMonitor bare;
    // The bare monitor never got user data or a resolution, so both kind and width come back as 0.
    // A period of 2 over two frames yields one report.
    monitor = bare;
    monitor.setReportPerFrames(2);
    bind();
    run(2);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, 0);
    EXPECT_EQ(reports[0].width, 0);
}

TEST_F(Monitor, DumpReplacesTheMapAndLogsBothReportForms) {
    ProfileRegistry::add("alpha", 10, "");
    ProfileRegistry::add("alpha", 20, "");
    ProfileRegistry::add("beta", 5, "ms");
    // Eleven frames 100 ms apart: 11 frames in one second.
    for (int i = 0; i <= 10; ++i) {
        g_now = 1700000000000 + i * 100;
        monitor.updateFps();
    }
    std::map<std::string, MethodCall> out;
    // This stale entry is absent afterwards, which shows that dumpProfile replaces the map rather
    // than merging into it.
    out["stale"].callTimes = 9;

    glimr_test::LogCapture log;
    monitor.dumpProfile(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.count("stale"), 0u);
    EXPECT_EQ(out.at("alpha").totalTime, 30);
    // alpha's 2 calls totalling 30 give an average of 15. An empty unit is logged as "Time"
    // (avgTime Time, totalTime), while beta's "ms" appears as "ms" and "totalms".
    EXPECT_EQ(log.texts(kLogLevelInfo),
              (std::vector<std::string>{
                  "PROFILE_REPORT tag GLIMR_INFO AVG_FPS 11.000000 resolution 640x360",
                  "PROFILE_REPORT tag alpha call_times 2 avgTime Time 15.000000 totalTime 30 ",
                  "PROFILE_REPORT tag beta call_times 1 avgTime ms 5.000000 totalms 5 ",
              }));
    EXPECT_EQ(monitor.getAvgFps(), 11);
}

TEST_F(Monitor, StopLogsAndEmptiesTheProfile) {
    ProfileRegistry::add("alpha", 10, "");
    glimr_test::LogCapture log;
    monitor.stop();
    EXPECT_EQ(log.texts(kLogLevelInfo), std::vector<std::string>{"stop"});
    EXPECT_TRUE(ProfileRegistry::snapshot().empty());
    // Stopped, the registry takes nothing until the next start.
    ProfileRegistry::add("alpha", 10, "");
    EXPECT_TRUE(ProfileRegistry::snapshot().empty());
    monitor.start();
    ProfileRegistry::add("alpha", 10, "");
    // Only the sample recorded after the restart is counted.
    EXPECT_EQ(ProfileRegistry::countOf("alpha"), 1);
}

TEST_F(Monitor, CopiesShareTheCounterAndMovesTakeIt) {
    // A period of 1 makes every updateFps call report.
    monitor.setReportPerFrames(1);
    bind();
    PerformanceMonitor copy(monitor);
    copy.updateFps();
    EXPECT_EQ(reports.size(), 1u) << "the copy reports through the same procedure";
    PerformanceMonitor moved(std::move(copy));
    moved.updateFps();
    EXPECT_EQ(reports.size(), 2u);
    // The moved-from monitor has neither counter nor procedure left.
    copy.updateFps();
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(copy.getRealTimeFps(), 0);
}

}  // namespace
