// Push quality control driven tick by tick: a scripted callback gives the
// figures, the test's clock the milliseconds, and the decisions are read
// back from the callback's calls, the listener's events and the log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "basic/log/zvlog.h"
#include "peers/lines.h"
#include "peers/wait.h"
#include "qos/ZVCQoS.h"
#include "qos/ZVCQoSCore.h"

namespace {

using namespace std::chrono_literals;

// One recorded onEncoderParamsChangedBitrate call; equality over all three fields lets a test
// compare whole vectors of calls, with 0 x 0 meaning the size was kept.
struct Change {
    int bitrate, width, height;
    bool operator==(const Change& o) const {
        return bitrate == o.bitrate && width == o.width && height == o.height;
    }
};

// Serves as both the quality-control callback and the event listener. The figures are atomics
// because the test thread sets them while a running loop may read them, and the recorded calls sit
// behind the mutex for the same reason.
class ScriptedSession : public ZVIQoSCallback, public ZVINotifyCallback {
public:
    // Read back by the getters below on each tick; cache and drop are the video queue length and
    // the running drop count.
    std::atomic<int> encoder{0}, input{0}, send{0}, cache{0}, drop{0};
    std::atomic<int> ticks{0};

    // Counts its calls into ticks, which the loop tests wait on to see that the controller's loop
    // really ticked.
    int getEncoderBitrate() override {
        ticks++;
        return encoder;
    }
    int getInputBitrate() override { return input; }
    int getSendBitrate() override { return send; }
    // A constant; the callback's own comment says the decisions do not depend on it.
    int getAdjustThreshold() override { return 40; }
    int getVideoCacheCount() override { return cache; }
    int getVideoDropCount() override { return drop; }
    void onEncoderParamsChangedBitrate(int bitrate, int width, int height) override {
        std::lock_guard<std::mutex> lock(mutex);
        changes.push_back({bitrate, width, height});
    }
    void setDropEnable(bool enable) override {
        std::lock_guard<std::mutex> lock(mutex);
        dropEnables.push_back(enable);
    }
    // Keeps the id and the full parameter map so tests can check EVT_MSG, EVT_PARAM1, EVT_PARAM2
    // and EVT_TIME.
    void onNotifyEvent(int id, const std::map<std::string, std::string>& params) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(id, params);
    }
    // Upload readiness plays no part in these tests.
    void onUploadReady(bool) override {}

    std::mutex mutex;
    std::vector<Change> changes;
    std::vector<bool> dropEnables;
    std::vector<std::pair<int, std::map<std::string, std::string>>> events;
};

// Logger appender: every line goes into the shared program lines with its level (-1 without info,
// empty text for a null line), so tests can count and search what was logged.
void Capture(const zvclogger_info* info, const char* log) {
    peers::ProgramLines().Add(info ? info->level : -1, log ? log : "");
}

// EVT_TIME is only checked for its form: a non-empty run of digits. An empty string gives false.
bool IsDecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

class QoS : public ::testing::Test {
protected:
    // The speed-test figures are process-wide, so they are cleared first or one test's samples
    // would leak into the next. Level 0 captures every log line.
    void SetUp() override {
        ZVCQoSCore::ResetSharedFiguresForTesting();
        peers::ProgramLines().Clear();
        zvclogger_set_appender(&Capture);
        zvclogger_set_min_level(0);
        // The same session is passed as the callback and as the listener.
        qos_ = std::make_shared<ZVCQoS>(&session_, &session_);
    }
    // The controller is destroyed before the appender is removed, so its last lines still reach
    // the capture; level 6 is put back afterwards.
    void TearDown() override {
        qos_.reset();
        zvclogger_set_appender(nullptr);
        zvclogger_set_min_level(6);
    }
    // reset, strategy, default index, min and max, as the session does.
    void Configure(int strategy, int index, int min, int max, bool enabled = true) {
        // The clock reads now_, so only TickAt moves time. The call order follows the session:
        // reset, strategy, default index, bitrates.
        qos_->reset(enabled, [this] { return now_.load(); });
        qos_->setAutoAdjustStrategy(strategy);
        qos_->setVideoResolution(index);
        // The start bitrate is given as the maximum.
        qos_->setVideoBitrate(min, max, max);
    }
    void Figures(int cache, int drop, int send, int input) {
        session_.cache = cache;
        session_.drop = drop;
        session_.send = send;
        session_.input = input;
    }
    // Runs one tick synchronously on the test thread, without the loop, at the given millisecond.
    void TickAt(uint64_t ms) {
        now_ = ms;
        qos_->doQos();
    }
    // A speed test from t = 1 s with six samples (2 to 12 s later); the
    // tick at 13,001 ms decides and, for strategies 0 and 1, starts the hit
    // step. Later ticks go from 15 s on.
    void SpeedTest(int netSpeed, int avSpeed) {
        // A queue of 6 with video is what starts a speed test; the test further down shows that a
        // queue of 5 does not.
        qos_->setHasVideo();
        Figures(6, 0, netSpeed, avSpeed);
        // Ticks at 1,000, 3,000, and so on up to 13,000: seven ticks, the first of which starts
        // the test.
        for (uint64_t t = 1000; t <= 13000; t += 2000)
            TickAt(t);
        TickAt(13001);
    }
    std::vector<Change> Changes() {
        std::lock_guard<std::mutex> lock(session_.mutex);
        return session_.changes;
    }
    std::vector<std::pair<int, std::map<std::string, std::string>>> Events() {
        std::lock_guard<std::mutex> lock(session_.mutex);
        return session_.events;
    }

    ScriptedSession session_;
    std::atomic<uint64_t> now_{0};
    std::shared_ptr<ZVCQoS> qos_;
};

// The cases cover the clamp at 70 (small sizes and 0 x 0 x 0), the clamp at 1000, and 3840 x 2160
// at 120 fps, whose product would overflow a narrow multiply.
TEST(QoSDefaultBitrate, ScalesWithSizeAndRateClampedAndWithoutOverflow) {
    const std::vector<std::tuple<int, int, int, int>> cases = {
        {960, 540, 10, 103},  {320, 240, 15, 70},      {1920, 1080, 60, 1000},
        {1280, 720, 25, 460}, {3840, 2160, 120, 1000}, {0, 0, 0, 70},
    };
    for (const auto& [w, h, fps, expected] : cases)
        EXPECT_EQ(zvQoSDefaultBitrate(w, h, fps), expected) << w << "x" << h << "@" << fps;
}

// An interval of 0.2 is raised to 0.5. After stop at most one already-posted tick may still run,
// and it does not arm another one.
TEST_F(QoS, IntervalBelowHalfASecondTicksEveryHalfSecondUntilStopped) {
    Configure(0, 4, 300, 1000);
    qos_->startWithInterval(0.2);
    EXPECT_EQ(qos_->interval(), 0.5);
    EXPECT_TRUE(qos_->running());
    ASSERT_TRUE(peers::WaitUntil([&] { return session_.ticks >= 2; }, 10s));
    qos_->stop();
    EXPECT_FALSE(qos_->running());
    int at_stop = session_.ticks;
    // 1.2 s covers more than two half-second periods, so a chain that kept re-arming would add at
    // least two ticks.
    std::this_thread::sleep_for(1200ms);
    int after = session_.ticks;
    EXPECT_LE(after, at_stop + 1) << "the posted tick runs once and does not re-arm";
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(session_.ticks, after);
    // A later start keeps an interval above the floor exactly as given.
    qos_->startWithInterval(3.0);
    EXPECT_EQ(qos_->interval(), 3.0);
}

// A second reset stops the running loop and replaces it. The tick it had posted never runs, and a
// fresh start ticks again.
TEST_F(QoS, SecondResetReplacesTheLoopAndDropsThePostedTick) {
    Configure(0, 4, 300, 1000);
    qos_->startWithInterval(0.5);
    ASSERT_TRUE(peers::WaitUntil([&] { return session_.ticks >= 1; }, 10s));
    // No clock is passed here, so the default millisecond clock is used.
    qos_->reset(true);
    EXPECT_FALSE(qos_->running());
    int ticks = session_.ticks;
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(session_.ticks, ticks) << "the old loop's chain ended with it";
    qos_->startWithInterval(0.5);
    EXPECT_TRUE(peers::WaitUntil([&] { return session_.ticks > ticks; }, 10s));
}

// With strategy 0 the first tick outputs the maximum and keeps the size (0 x 0). The event carries
// the bitrate as PARAM1 and has no PARAM2.
TEST_F(QoS, FirstTickOutputsTheMaximumAndWaitsForVideoAndAQueue) {
    Configure(0, 4, 300, 1000);
    Figures(10, 0, 900, 900);
    TickAt(0);
    ASSERT_EQ(Changes(), (std::vector<Change>{{1000, 0, 0}}));
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, kQoSEventNewBitrate);
    EXPECT_EQ(events[0].second.at("EVT_MSG"), "new bitrate : 1000");
    EXPECT_EQ(events[0].second.at("EVT_PARAM1"), "1000");
    EXPECT_TRUE(IsDecimal(events[0].second.at("EVT_TIME"))) << events[0].second.at("EVT_TIME");
    EXPECT_EQ(events[0].second.count("EVT_PARAM2"), 0u);

    // A queue without video, then video with a short queue: no test starts.
    for (uint64_t t = 2000; t <= 30000; t += 2000)
        TickAt(t);
    // Video is now present but the queue is only 5, so the speed test still does not start through
    // 60 s.
    qos_->setHasVideo();
    Figures(5, 0, 900, 900);
    for (uint64_t t = 32000; t <= 60000; t += 2000)
        TickAt(t);
    EXPECT_EQ(qos_->core()->testedBitrate(), 0);
    EXPECT_EQ(peers::ProgramLines().Count("AutoBitrate start _doTestSpeed"), 0u);
    // The first tick with video and a queue of 6 starts the test, and starting outputs nothing
    // new.
    Figures(6, 0, 900, 900);
    TickAt(62000);
    EXPECT_EQ(peers::ProgramLines().Count("AutoBitrate start _doTestSpeed"), 1u);
    EXPECT_EQ(Changes().size(), 1u);
    // No drop-enable call is made before a test has finished.
    EXPECT_TRUE(session_.dropEnables.empty());
}

// Without a default resolution each of the ten ticks logs the error at error level, and no bitrate
// or event ever goes out.
TEST_F(QoS, WithoutDefaultResolutionNothingIsEverOutput) {
    Configure(0, -1, 300, 1000);
    qos_->setHasVideo();
    Figures(10, 0, 700, 700);
    for (int i = 0; i < 10; ++i)
        TickAt(i * 2000);
    EXPECT_TRUE(Changes().empty());
    EXPECT_TRUE(Events().empty());
    auto lines = peers::ProgramLines().With("AutoBitrate Get defVideoRes is null");
    ASSERT_EQ(lines.size(), 10u) << "every tick";
    EXPECT_EQ(lines[0].level, ZVLOG_ERROR);
}

TEST_F(QoS, SpeedTestAveragesAndSubtractsWhatTheEncodersOverran) {
    // net, av, min, max -> tested
    const std::vector<std::tuple<int, int, int, int, int>> cases = {
        {700, 1100, 300, 1000, 600},  // 700 + 1000 - 1100
        {700, 1040, 300, 1000, 700},  // 40 over the maximum is tolerated
        {1500, 900, 300, 1000, 1000},
        {250, 250, 300, 1000, 300},
    };
    for (const auto& [net, av, min, max, tested] : cases) {
        SCOPED_TRACE(testing::Message() << net << "/" << av);
        // Each case configures the same controller again, so the process-wide figures are cleared
        // by hand here.
        ZVCQoSCore::ResetSharedFiguresForTesting();
        Configure(2, 4, min, max);
        SpeedTest(net, av);
        EXPECT_EQ(qos_->core()->testedBitrate(), tested);
        EXPECT_TRUE(qos_->core()->speedTestDone());
        EXPECT_EQ(qos_->core()->outputBitrate(), max) << "strategy 2 keeps the maximum";
    }
    // Four cases of six samples each give 24 record lines, which confirms six samples per test.
    EXPECT_EQ(peers::ProgramLines().Count("AutoBitrate record["), 24u);
}

// After the test, an enabled controller calls setDropEnable(true) once. A second reset with the
// same enabled flag does not call it again.
TEST_F(QoS, DropEnableFollowsEnabledAndTestedOnlyWhenItChanges) {
    Configure(0, 4, 300, 1000, true);
    SpeedTest(800, 800);
    TickAt(15000);
    TickAt(17000);
    EXPECT_EQ(session_.dropEnables, (std::vector<bool>{true}));
    qos_->reset(true, [this] { return now_.load(); });
    EXPECT_EQ(session_.dropEnables.size(), 1u);

    ScriptedSession quiet;
    // A disabled controller with no listener still finishes its speed test but never touches drop
    // enabling.
    auto disabled = std::make_shared<ZVCQoS>(&quiet, nullptr);
    disabled->reset(false, [this] { return now_.load(); });
    disabled->setAutoAdjustStrategy(0);
    disabled->setVideoResolution(4);
    disabled->setVideoBitrate(300, 1000, 1000);
    disabled->setHasVideo();
    quiet.cache = 6;
    quiet.send = quiet.input = 800;
    // Ticks from 1 s to 21 s, enough for the 12-second test and a few ticks after it.
    for (uint64_t t = 1000; t <= 21000; t += 2000) {
        now_ = t;
        disabled->doQos();
    }
    EXPECT_TRUE(disabled->core()->speedTestDone());
    EXPECT_TRUE(quiet.dropEnables.empty());
}

TEST_F(QoS, HitControllerStepsDownOnDropsFromItsFirstTickOn) {
    // The first adjusting tick starts from hitDown -1: a drop gives 2 and
    // a step of 0.8 x (avg - current).
    Configure(0, 4, 300, 1000);
    SpeedTest(800, 800);
    ASSERT_EQ(qos_->core()->currentBitrate(), 800);
    EXPECT_EQ(qos_->core()->hitDown(), -1);
    // The encoder matches the current bitrate, so nothing is subtracted for an encoder overrun.
    session_.encoder = 800;
    Figures(6, 1, 500, 500);  // speed 400
    TickAt(15000);
    // speedSum 1,200 over 2 hits: avg 600, step (600 - 800) x 0.8 = -160.
    EXPECT_EQ(qos_->core()->currentBitrate(), 640);
    // Strategy 0 changes the bitrate only, so the output keeps the size.
    EXPECT_EQ(Changes().back(), (Change{640, 0, 0}));

    // From hitDown 0 and speedSum 0 at 800: three hits of 400, step -400,
    // held at the minimum when that is higher.
    for (int min : {300, 500}) {
        SCOPED_TRACE(min);
        // Each minimum runs on a fresh configuration with the shared figures cleared.
        ZVCQoSCore::ResetSharedFiguresForTesting();
        Configure(0, 4, min, 1000);
        SpeedTest(800, 800);
        session_.encoder = 800;
        Figures(1, 0, 800, 800);
        TickAt(15000);  // a short queue: hitDown 0, no step
        EXPECT_EQ(qos_->core()->hitDown(), 0);
        EXPECT_EQ(qos_->core()->currentBitrate(), 800);
        Figures(1, 1, 500, 500);
        TickAt(17000);
        // 800 − 400 = 400 holds at 300, but a minimum of 500 raises the result to 500.
        EXPECT_EQ(qos_->core()->currentBitrate(), min == 300 ? 400 : 500);
        EXPECT_EQ(qos_->core()->outputBitrate(), min == 300 ? 400 : 500);
        EXPECT_EQ(qos_->core()->hitDown(), 0) << "a step clears the hits";
    }
    // The hit log line appears once in each of the two runs.
    EXPECT_GE(peers::ProgramLines().Count("Adjust result: hit_up:0, hit_down:3 avgspeed:400"), 2u);
}

TEST_F(QoS, HitControllerRaisesAfterFiveQuietTicksAndIgnoresSmallDownSteps) {
    Configure(0, 4, 300, 1000);
    SpeedTest(500, 500);
    ASSERT_EQ(qos_->core()->currentBitrate(), 500);
    session_.encoder = 500;
    Figures(0, 0, 500, 500);
    // lastCache is 6 from the deciding tick: the first quiet tick resets
    // hitUp, then five more count up to the raise.
    for (int i = 1; i <= 5; ++i) {
        // Quiet ticks at 15,001 through 23,001 leave the bitrate at 500; the raise comes on the
        // sixth.
        TickAt(13001 + 2000 * i);
        EXPECT_EQ(qos_->core()->currentBitrate(), 500) << i;
    }
    TickAt(13001 + 2000 * 6);
    // target max(650, 500) = 650: (650 - 500) x 0.3 = 45.
    EXPECT_EQ(qos_->core()->currentBitrate(), 545);
    EXPECT_EQ(qos_->core()->hitUp(), 0);

    // A queue of 3 after a short one: one hit of speed 520 - 100 = 420, a
    // half step (420 - 545) x 0.5 = -62.
    session_.encoder = 545;
    Figures(3, 0, 520, 520);
    TickAt(30000);
    EXPECT_EQ(qos_->core()->currentBitrate(), 483);
    // One hit close to the average: 483 - 460 < 40, no step.
    session_.encoder = 483;
    Figures(1, 0, 560, 560);
    // A short queue first, so the queue of 3 at 34 s follows a short one, as at 30 s.
    TickAt(32000);
    Figures(3, 0, 560, 560);
    TickAt(34000);
    EXPECT_EQ(qos_->core()->currentBitrate(), 483);
}

TEST_F(QoS, EncoderAboveTheCurrentBitrateLowersTheSpeed) {
    Configure(0, 4, 300, 1000);
    SpeedTest(800, 800);
    // A short queue without drops adds no hit and sets up the next tick.
    Figures(1, 0, 900, 900);
    TickAt(15000);
    session_.encoder = 900;  // 100 above 800: speed 800 - 100 = 700
    Figures(1, 1, 900, 900);
    // The drop counts as a hit. Speed is lowered by how far the encoder ran above the current
    // bitrate, so the step lands on 700.
    TickAt(17000);
    EXPECT_EQ(qos_->core()->currentBitrate(), 700);
}

TEST_F(QoS, StrategyOneLowersFromIndexThreeOntoTheSmallLandscapeRung) {
    // Strategy 1 from index 3 moves along the 16:9 ladder as the bitrate falls.
    Configure(1, 3, 300, 1000);
    SpeedTest(900, 900);
    ASSERT_EQ(qos_->core()->currentBitrate(), 900);
    EXPECT_EQ(qos_->core()->currentResolution(), 3);
    session_.encoder = 900;
    Figures(1, 0, 900, 900);
    TickAt(15000);
    Figures(1, 1, 550, 550);  // three hits of 450
    TickAt(17000);
    // Falling from 900 to 450 lands on rung 10, which is 480 x 272.
    EXPECT_EQ(qos_->core()->currentResolution(), 10);
    EXPECT_EQ(Changes().back(), (Change{450, 480, 272}));
    auto events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, kQoSEventNewResolution);
    EXPECT_EQ(events.back().second.at("EVT_MSG"), "new bitrate : 450 new resolution : 480*272");
    EXPECT_EQ(events.back().second.at("EVT_PARAM1"), "450");
    // PARAM2 is the new rung index, not a size.
    EXPECT_EQ(events.back().second.at("EVT_PARAM2"), "10");
    EXPECT_TRUE(IsDecimal(events.back().second.at("EVT_TIME")));
    // The warning line is matched byte for byte, fixed prefix included, and must appear exactly
    // once.
    auto lines = peers::ProgramLines().With(
        "    \xB5\xF7\xD5\xFB\xB1\xE0\xC2\xEB\xB7\xD6\xB1\xE6\xC2\xCA old:900 new:450 old res:3 "
        "new res:10");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ZVLOG_WARN);
}

// One case for a single bitrate change seen from a fresh core.
struct Rung {
    int base;  // default index, also the rung before the change
    int oldBitrate;
    int newBitrate;
    int expected;  // rung after (the base when unchanged)
};

// One change on a core that stands on its base rung.
int RungAfter(const Rung& r, int strategy = 1) {
    ZVCQoSCore core(true, [] { return uint64_t{0}; });
    core.setAutoAdjustStrategy(strategy);
    core.setDefaultResolution(r.base);
    core.setVideoBitrate(100, 2000, 0);
    core.adjustBitrate(0, 0, 0, 0);  // takes the base
    core.checkBitrateChange(r.newBitrate, r.oldBitrate);
    return core.currentResolution();
}

TEST(QoSLadder, RaiseRulesPickTheLowestCrossedThresholdUpToTheBaseLevel) {
    const std::vector<Rung> cases = {
        // family 1, landscape base 10 (480x272, the highest level)
        {10, 450, 900, 3},
        {10, 900, 1100, 4},
        {10, 1100, 1500, 5},
        {10, 300, 900, 10},  // the lowest threshold crossed names the base itself
        {10, 1500, 1900, 10},
        // base 5 (1280x720, level 3): 640x368 and 480x272 are refused
        {5, 300, 450, 5},
        {5, 450, 900, 5},
        {5, 900, 1100, 4},
        // portrait base 2 (720x1280, level 8): 544x960 (level 9) is refused
        {2, 300, 450, 8},
        {2, 450, 900, 0},
        {2, 900, 1100, 2},
        // family 2: thresholds 400 and 800 only
        {13, 300, 450, 12},
        {15, 450, 850, 16},
        {16, 300, 450, 16},
        {16, 850, 1100, 16},
        // index 6 never steps
        {6, 300, 450, 6},
    };
    // Each case builds its own core, so no state carries from one case to the next.
    for (const auto& r : cases)
        EXPECT_EQ(RungAfter(r), r.expected)
            << "base " << r.base << ": " << r.oldBitrate << " -> " << r.newBitrate;
}

TEST(QoSLadder, LoweringRulesFollowOldAndNewBitrate) {
    const std::vector<Rung> cases = {
        // family 1 landscape (base 5), by old row and new column
        {5, 1200, 250, 9},
        {5, 1200, 450, 10},
        {5, 1200, 700, 3},
        {5, 1200, 900, 4},
        {5, 1200, 1100, 5},
        {5, 900, 250, 9},
        {5, 900, 450, 10},
        {5, 900, 700, 3},
        {5, 900, 850, 5},
        {5, 700, 250, 9},
        {5, 700, 450, 10},
        {5, 700, 600, 5},
        {5, 450, 400, 9},
        {5, 300, 250, 5},
        // portrait (base 2)
        {2, 1200, 250, 7},
        {2, 1200, 450, 8},
        {2, 1200, 700, 0},
        {2, 1200, 900, 1},
        {2, 450, 450, 7},
        // family 2
        {16, 600, 250, 14},
        {16, 600, 450, 15},
        {16, 600, 550, 16},
        {16, 450, 250, 14},
        {16, 450, 350, 16},
        {16, 250, 200, 16},
        {13, 600, 450, 12},
        {13, 450, 250, 11},
    };
    for (const auto& r : cases)
        EXPECT_EQ(RungAfter(r), r.expected)
            << "base " << r.base << ": " << r.oldBitrate << " -> " << r.newBitrate;
    // Strategy 0 only changes the bitrate.
    EXPECT_EQ(RungAfter({5, 1200, 250, 5}, 0), 5);
}

// Strategy 5 picks its starting size from the maximum as soon as the strategy, the index and the
// bitrates are all known, before any tick.
TEST(QoSLadder, StrategyFivePicksTheStartingRungByTheMaximum) {
    // default index, max -> output size (0 x 0: none)
    const std::vector<std::tuple<int, int, int, int>> cases = {
        {1, 900, 368, 640},  {4, 900, 640, 368},   {4, 300, 320, 192},  {4, 500, 480, 272},
        {4, 1200, 960, 544}, {1, 1500, 720, 1280}, {4, 1800, 0, 0},     {4, 150, 0, 0},
        {16, 300, 320, 240}, {13, 500, 360, 480},  {16, 900, 640, 480}, {16, 1000, 0, 0},
        {6, 900, 0, 0},
    };
    for (const auto& [index, max, width, height] : cases) {
        SCOPED_TRACE(testing::Message() << index << " " << max);
        // Any order of the three setters reaches the pick once all are known.
        ZVCQoSCore a(true);
        a.setAutoAdjustStrategy(5);
        a.setDefaultResolution(index);
        a.setVideoBitrate(100, max, 0);
        ZVCQoSCore b(true);
        b.setVideoBitrate(100, max, 0);
        b.setDefaultResolution(index);
        b.setAutoAdjustStrategy(5);
        for (const ZVCQoSCore* core : {&a, &b}) {
            EXPECT_EQ(core->outputWidth(), width);
            EXPECT_EQ(core->outputHeight(), height);
            // With no size picked (0 x 0) the output bitrate stays 0. currentResolution stays -1
            // because no tick has run.
            EXPECT_EQ(core->outputBitrate(), width ? max : 0);
            EXPECT_EQ(core->currentResolution(), -1);
        }
    }
}

// check() is driven directly on a bare item with threshold 10, one case per branch.
TEST(QoSRealTime, CheckFollowsTheFourCasesWithThresholdTen) {
    struct Case {
        int net, av, que;
        bool resumed;
        int good, prev, before;
        int result, after;
        bool resumedAfter;
    };
    const std::vector<Case> cases = {
        // net >= av, short queue
        {805, 800, 0, false, 900, 700, 700, 1, 710, false},  // close: +10
        {900, 800, 1, false, 900, 700, 700, 1, 800, true},   // recovery to good - 100
        {900, 800, 1, false, 750, 700, 700, -1, 650, true},  // good - 100 not above prev
        {900, 800, 0, true, 900, 700, 700, 1, 720, true},    // recovered already: +20
        // net >= av, queue: a good reading
        {900, 800, 2, true, 500, 700, 700, 0, 700, false},
        // net < av, queue
        {795, 800, 2, false, 900, 700, 700, -1, 690, false},
        {600, 800, 3, false, 900, 700, 700, -1, 500, false},
        // net < av, short queue: up to 100 below is tolerated
        {701, 800, 1, false, 900, 700, 700, 0, 700, false},
        {600, 800, 0, false, 900, 700, 700, -1, 500, false},
    };
    for (const auto& c : cases) {
        stRealTimeItem item;
        item.netSpeed = c.net;
        item.avSpeed = c.av;
        item.que = c.que;
        item.resumed = c.resumed;
        item.goodSpeed = c.good;
        item.prevBitrate = c.prev;
        item.newBitrate = c.before;
        SCOPED_TRACE(testing::Message() << c.net << "/" << c.av << " que " << c.que);
        EXPECT_EQ(item.check(), c.result);
        EXPECT_EQ(item.newBitrate, c.after);
        EXPECT_EQ(item.resumed, c.resumedAfter);
        // Only a good reading (queue over 1 with net ≥ av) is checked to store net as goodSpeed.
        if (c.que > 1 && c.net >= c.av) {
            EXPECT_EQ(item.goodSpeed, c.net);
        }
    }
}

TEST_F(QoS, RealTimeStrategyStartsAtTheMaximumAndFollowsTheNetwork) {
    Configure(4, 4, 300, 1000);
    Figures(0, 0, 700, 900);  // 200 short of what goes in: net - 100
    TickAt(0);
    // Net 700 against av 900 gives 700 − 100 = 600 on the first tick.
    EXPECT_EQ(qos_->core()->outputBitrate(), 600);
    EXPECT_EQ(Changes(), (std::vector<Change>{{600, 0, 0}}));
    Figures(3, 0, 200, 900);  // bad: clamped at the minimum
    TickAt(2000);
    EXPECT_EQ(qos_->core()->outputBitrate(), 300);
    Figures(0, 0, 905, 900);
    TickAt(4000);
    EXPECT_EQ(qos_->core()->outputBitrate(), 310);
    // Three ticks give count 3, while the third tick's log line reads [2].
    EXPECT_EQ(qos_->core()->realTime().count, 3);
    EXPECT_EQ(peers::ProgramLines().Count("RealTime[2]: que:0,drop:0,netSpeed:905,avSpeed:900"),
              1u);

    // Strategy 5 moves along the ladder too: 1000 -> 450 from 960x544.
    Configure(5, 4, 300, 1000);
    Figures(0, 0, 550, 900);
    TickAt(0);
    EXPECT_EQ(qos_->core()->currentResolution(), 10);
    EXPECT_EQ(Changes().back(), (Change{450, 480, 272}));
}

}  // namespace
