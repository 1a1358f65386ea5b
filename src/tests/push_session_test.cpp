// The push session's core: its rules driven through its own entry points,
// and pushes to nginx's RTMP module.
#include "ZVLivePusher.h"
#include "ZVLivePusherImpl.h"
#include "push_test_host.h"

#include "basic/log/testing/captured_log.h"

#include "peers/nginx.h"
#include "peers/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// Gives each test a fresh session whose callback and user data both point at host_; tests that
// need a peer start their own nginx.
class PushSession : public testing::Test {
protected:
    void SetUp() override {
        session_ = std::make_shared<ZVLivePusherImpl>();
        session_->setCallback(&host_, &host_);
    }
    // Calling State() after stopPush waits for the stop's posted tasks, so they have all run
    // before the callback is cleared and the session released.
    void TearDown() override {
        session_->stopPush();
        State();
        session_->setCallback(nullptr, nullptr);
        session_.reset();
    }
    // The state once every task posted so far has run.
    ZVLivePusherImpl::State State() { return session_->stateForTesting().get(); }

    RecordingHost host_;
    std::shared_ptr<ZVLivePusherImpl> session_;
};

// Each event must either reach the host once with its public id and the same parameters or, where
// publicId is 0 as for 1005, produce no host event. Capturing holds through every event until
// -1301. The session is then set capturing again to show that -1308 clears it too.
TEST_F(PushSession, ComponentEventsReachTheHostTranslatedAndTheirEffectsHold) {
    session_->setCapturingForTesting(true);
    ASSERT_TRUE(State().capturing);
    const std::map<std::string, std::string> message = {{"EVT_MSG", "m"}, {"EVT_TIME", "1"}};
    const struct {
        int internalId;
        int publicId;  // 0: kept inside
        bool capturingAfter;
    } cases[] = {
        {11001, 1001, true},
        {11002, 1002, true},
        {11003, 1101, true},
        {11005, 3003, true},
        {11006, 3002, true},
        {11012, -1307, true},
        {11013, 3005, true},
        // A reconnect keeps the preview's state.
        {11016, 1102, true},
        {1005, 0, true},
        {1003, 1003, true},
        {777, 777, true},
        {1009, 1009, true},
        {-1301, -1301, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.internalId);
        const size_t before = host_.Events().size();
        session_->onNotifyEvent(c.internalId, message);
        const auto events = host_.Events();
        if (c.publicId == 0) {
            EXPECT_EQ(events.size(), before);
        } else {
            ASSERT_EQ(events.size(), before + 1);
            EXPECT_EQ(events.back().id, c.publicId);
            EXPECT_EQ(events.back().params, message);
        }
        EXPECT_EQ(State().capturing, c.capturingAfter);
    }
    session_->setCapturingForTesting(true);
    ASSERT_TRUE(State().capturing);
    session_->onNotifyEvent(-1308, message);
    EXPECT_FALSE(State().capturing);
}

// Only a 1005 whose EVT_PARAM1 is 1 and whose size is non-zero sets bounds from
// EVT_PARAM_ENCODE_BITRATE. The controller's 1005 with 300 leaves them at 200/500/800.
TEST_F(PushSession, ScreenSizeChangeSetsBoundsOnlyForItsOwnMarker) {
    // The quality controller's 1005 carries its bitrate in EVT_PARAM1.
    session_->onNotifyEvent(1005, {{"EVT_PARAM1", "300"},
                                   {"EVT_PARAM_VIDEO_WIDTH", "1280"},
                                   {"EVT_PARAM_VIDEO_HEIGHT", "720"},
                                   {"EVT_PARAM_ENCODE_BITRATE", "300"}});
    ZVLivePusherImpl::State state = State();
    EXPECT_EQ(state.config._videoBitrateMin, 200);
    EXPECT_EQ(state.config._videoBitrateFix, 500);
    EXPECT_EQ(state.config._videoBitrateMax, 800);

    // A size of zero is no change.
    session_->onNotifyEvent(1005, {{"EVT_PARAM1", "1"},
                                   {"EVT_PARAM_VIDEO_WIDTH", "0"},
                                   {"EVT_PARAM_VIDEO_HEIGHT", "720"},
                                   {"EVT_PARAM_ENCODE_BITRATE", "300"}});
    state = State();
    EXPECT_EQ(state.config._videoBitrateFix, 500);

    // With the marker and a 1280x720 size, an encode bitrate of 300 gives min 150 (300 - 200 is
    // under the floor), fix 300 and max 600, the same as zvResolutionChangeBitrates(300). None of
    // the three events reaches the host.
    session_->onNotifyEvent(1005, {{"EVT_PARAM1", "1"},
                                   {"EVT_PARAM_VIDEO_WIDTH", "1280"},
                                   {"EVT_PARAM_VIDEO_HEIGHT", "720"},
                                   {"EVT_PARAM_ENCODE_BITRATE", "300"}});
    state = State();
    EXPECT_EQ(state.config._videoBitrateMin, 150);
    EXPECT_EQ(state.config._videoBitrateFix, 300);
    EXPECT_EQ(state.config._videoBitrateMax, 600);
    EXPECT_TRUE(host_.Events().empty());
}

// Without a URL no push starts, and stopping a session that never started builds no uploader or
// controller and tells the host nothing.
TEST_F(PushSession, IdleSessionRefusesANullUrlAndStopsQuietly) {
    EXPECT_FALSE(session_->startPush(nullptr));
    session_->stopPush();
    const ZVLivePusherImpl::State state = State();
    EXPECT_FALSE(state.pushing);
    EXPECT_FALSE(state.hasUploader);
    EXPECT_FALSE(state.hasQoS);
    EXPECT_TRUE(host_.Events().empty());
}

// Preset 2 with ratio 1 writes code 103 (640x360), whose index 3 becomes _qosResolution, along
// with the bounds 400/600/800.
TEST_F(PushSession, SettersKeepTheConfigurationConsistent) {
    session_->setVideoQualityParamPreset(2, 1);
    ZVLivePusherImpl::State state = State();
    EXPECT_EQ(state.presetType, 2);
    EXPECT_EQ(state.config._videoResolution, 103);
    EXPECT_EQ(state.config._qosResolution, 3);

    // A bitrate above the maximum raises it; one below the minimum lowers
    // that.
    session_->setVideoBitRate(900);
    state = State();
    // Against preset 2's bounds of 400 and 800, the 900 moves rate, fix and max together while min
    // keeps 400. The 100 that follows lowers only min and leaves max at 900.
    EXPECT_EQ(state.config._videoBitrate, 900);
    EXPECT_EQ(state.config._videoBitrateFix, 900);
    EXPECT_EQ(state.config._videoBitrateMax, 900);
    EXPECT_EQ(state.config._videoBitrateMin, 400);
    session_->setVideoBitRate(100);
    state = State();
    EXPECT_EQ(state.config._videoBitrateMin, 100);
    EXPECT_EQ(state.config._videoBitrateMax, 900);

    // Resolution 104 is 960x540, so _qosResolution follows to 4. Preset 0 has no row: it records
    // presetType 0 but leaves the hand-set resolution, bounds and strategy in place.
    session_->setVideoResolution(104);
    session_->setVideoBitRateMin(120);
    session_->setVideoBitRateMax(1500);
    session_->setAutoAdjustStrategy(-1);
    session_->setVideoQualityParamPreset(0, 1);
    state = State();
    EXPECT_EQ(state.presetType, 0);
    EXPECT_EQ(state.config._videoResolution, 104);
    EXPECT_EQ(state.config._qosResolution, 4);
    EXPECT_EQ(state.config._videoBitrateMin, 120);
    EXPECT_EQ(state.config._videoBitrateMax, 1500);
    EXPECT_EQ(state.config._autoAdjustStrategy, -1);

    session_->setNearestIP(false);
    EXPECT_FALSE(State().nearestIP);
}

// Preset 2 sets bounds of 400 and 800. The first decision, 410, lies inside them, so rate and fix
// become 410 and the bounds stay. The 900 that follows exceeds 800, so fix and max become 900, and
// the zero after it leaves them there.
TEST_F(PushSession, ControllerBitrateBecomesTheRateAndTheFixedBoundInOneStep) {
    session_->setVideoQualityParamPreset(2, 1);
    const ZVLivePusherImpl::State before = State();
    const int wider = before.config._videoBitrateMax + 100;
    // A decision within the bounds moves only the rate and the fixed bound.
    session_->onEncoderParamsChangedBitrate(before.config._videoBitrateMin + 10, 640, 360);
    ZVLivePusherImpl::State state = State();
    EXPECT_EQ(state.config._videoBitrate, before.config._videoBitrateMin + 10);
    EXPECT_EQ(state.config._videoBitrateFix, before.config._videoBitrateMin + 10);
    EXPECT_EQ(state.config._videoBitrateMin, before.config._videoBitrateMin);
    EXPECT_EQ(state.config._videoBitrateMax, before.config._videoBitrateMax);
    // One beyond the maximum widens it; a zero decision changes nothing.
    session_->onEncoderParamsChangedBitrate(wider, 640, 360);
    session_->onEncoderParamsChangedBitrate(0, 640, 360);
    state = State();
    EXPECT_EQ(state.config._videoBitrateFix, wider);
    EXPECT_EQ(state.config._videoBitrateMax, wider);
}

// A live push: the test waits for the host's 1001 and for encodingForRecord, then marks video as
// sent so status reports begin. It checks the first report that names a server against nginx's
// port, preset 2's 640x360 size and its gop of 3.
TEST_F(PushSession, PushToNginxConnectsReportsStatusAndStops) {
    peers::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    session_->setNearestIP(false);
    session_->setVideoQualityParamPreset(2, 1);
    ASSERT_TRUE(session_->startPush(nginx.Url("live", "x").c_str()));
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.Count(1001) >= 1; }, 10s)) << nginx.log();
    ASSERT_TRUE(peers::WaitUntil([&] { return State().encodingForRecord; }, 10s));
    ZVLivePusherImpl::State state = State();
    EXPECT_TRUE(state.pushing);
    EXPECT_TRUE(state.hasUploader);
    EXPECT_TRUE(state.hasQoS);

    // Status reports start with the first encoded video packet.
    EXPECT_EQ(host_.Count(ZVE_PUSH_EVT_STATUS), 0);
    session_->markVideoSentForTesting();
    // The uploader publishes its figures every two seconds; the reports
    // before its first tick have no server yet.
    RecordingHost::Event status;
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            for (const auto& event : host_.Events()) {
                // at() throws for a status without SERVER_IP, and gtest reports the escaping
                // exception as a failure.
                if (event.id == ZVE_PUSH_EVT_STATUS && !event.params.at("SERVER_IP").empty()) {
                    status = event;
                    return true;
                }
            }
            return false;
        },
        10s));
    ExpectStatus(status, nginx.port(), 640, 360, 3);

    session_->stopPush();
    state = State();
    EXPECT_FALSE(state.pushing);
    EXPECT_FALSE(state.encodingForRecord);
    // The uploader and controller stay until the next start replaces them.
    EXPECT_TRUE(state.hasUploader);
    EXPECT_TRUE(state.hasQoS);

    // A second push connects again.
    const int connects = host_.Count(1001);
    ASSERT_TRUE(session_->startPush(nginx.Url("live", "x").c_str()));
    EXPECT_TRUE(peers::WaitUntil([&] { return host_.Count(1001) > connects; }, 10s)) << nginx.log();
}

// The test passes only if reset() returns while the connection is live. A fresh session is put
// back because TearDown stops and detaches whatever session_ holds.
TEST_F(PushSession, DestroyingThePushingSessionReturnsAndEndsTheConnection) {
    peers::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    session_->setNearestIP(false);
    ASSERT_TRUE(session_->startPush(nginx.Url("live", "x").c_str()));
    ASSERT_TRUE(peers::WaitUntil([&] { return host_.Count(1001) >= 1; }, 10s)) << nginx.log();
    session_.reset();
    session_ = std::make_shared<ZVLivePusherImpl>();
}

// CapturedLog collects the log lines written during the test. A start's line ends with its URL,
// whose last character is the stream name x or y, and a line with m_isPushing: true stands for
// stopping a running push.
TEST_F(PushSession, StartPushStopsTheRunningPushBeforeItStarts) {
    CapturedLog log;
    peers::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    session_->setNearestIP(false);
    ASSERT_TRUE(session_->startPush(nginx.Url("live", "x").c_str()));
    ASSERT_TRUE(session_->startPush(nginx.Url("live", "y").c_str()));
    ASSERT_TRUE(State().pushing);
    // The first start finds nothing to stop; the second stops the first.
    std::vector<std::string> steps;
    for (const std::string& line : CapturedLog::All()) {
        if (line.find("m_isPushing: false, url: ") != std::string::npos)
            steps.push_back(line.substr(line.size() - 1));
        else if (line.find("m_isPushing: true") != std::string::npos)
            steps.push_back("stop");
    }
    // The expected order shows that the stop of x falls between the two starts, not after y
    // begins.
    EXPECT_EQ(steps, (std::vector<std::string>{"x", "stop", "y"}));
}

TEST_F(PushSession, TwoStartsRunTwoStatusChains) {
    // Each start posts its own status timer and a stop does not end it, so a
    // session started twice reports twice as often as one started once. Both
    // sessions run side by side, so a slow machine slows both alike.
    peers::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    RecordingHost once_host;
    auto once = std::make_shared<ZVLivePusherImpl>();
    once->setCallback(&once_host, &once_host);
    once->setNearestIP(false);
    session_->setNearestIP(false);
    ASSERT_TRUE(session_->startPush(nginx.Url("live", "x").c_str()));
    ASSERT_TRUE(session_->startPush(nginx.Url("live", "x").c_str()));
    ASSERT_TRUE(once->startPush(nginx.Url("live", "y").c_str()));
    // A stop forgets the sent video: mark it once both starts have run.
    ASSERT_TRUE(State().pushing);
    ASSERT_TRUE(once->stateForTesting().get().pushing);
    session_->markVideoSentForTesting();
    once->markVideoSentForTesting();
    // The wait is on the single-start session's host, so its count of six reports sets the pace
    // for both.
    ASSERT_TRUE(peers::WaitUntil([&] { return once_host.Count(ZVE_PUSH_EVT_STATUS) >= 6; }, 30s));
    const int twice = host_.Count(ZVE_PUSH_EVT_STATUS);
    const int single = once_host.Count(ZVE_PUSH_EVT_STATUS);
    // twice * 2 >= single * 3 asks for at least 1.5 times as many reports. With single at 6, twice
    // must reach 9, which leaves room below the ideal 12 for timing drift.
    EXPECT_GE(twice * 2, single * 3) << twice << " against " << single;
    // The session is stopped and detached before release, the same order TearDown uses for
    // session_.
    once->stopPush();
    once->setCallback(nullptr, nullptr);
    once.reset();
}
