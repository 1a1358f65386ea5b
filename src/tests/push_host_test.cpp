/*
 * Checks the host-facing helpers: the upload settings built from the preview and nearest-IP flags,
 * and zvNotifyPushHost. zvNotifyPushHost hands an event id, its key and value arrays and the user
 * data to the host's onEventCallback. The local RecordingHost copies each call into vectors so the
 * tests can compare them after the call has returned.
 */
#include "ZVLivePushHost.h"
#include "ZVLivePusher.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Copies what the host is handed, since the arrays live for the call only.
class RecordingHost : public ZVLivePusherCallback {
public:
    void onEventCallback(int eventId, int paramCount, const char** paramKeys,
                         const char** paramValues, void* userData) override {
        ids.push_back(eventId);
        userDatas.push_back(userData);
        ZVPushParams params;
        // Reads paramCount pairs in order; a count of zero records an empty list, which the 1001
        // case relies on.
        for (int i = 0; i < paramCount; ++i)
            params.emplace_back(paramKeys[i], paramValues[i]);
        received.push_back(std::move(params));
    }
    int onVideoDataCallback(const unsigned char*, int, int, int, void*) override { return 0; }
    int onAudioDataCallback(const unsigned char*, int, int, int, int, int, void*) override {
        return 0;
    }

    std::vector<int> ids;
    std::vector<void*> userDatas;
    std::vector<ZVPushParams> received;
};

}  // namespace

// Only modeFlags and nearestIP follow the inputs: modeFlags is 2 while capturing and 1 otherwise,
// and nearestIP is 1 or 0. Every other field is the same for all four cases.
TEST(PushHost, UploadConfigurationCarriesVideoOnlyWhilePreviewing) {
    const struct {
        bool capturing;
        bool nearestIP;
        uint32_t modeFlags;
        uint8_t nearest;
    } cases[] = {
        {true, true, 2, 1}, {false, true, 1, 1}, {true, false, 2, 0}, {false, false, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capturing << c.nearestIP);
        const ZVSUploadConfig config = zvPushUploadConfig(c.capturing, c.nearestIP);
        EXPECT_EQ(config.modeFlags, c.modeFlags);
        EXPECT_EQ(config.nearestIP, c.nearest);
        EXPECT_EQ(config.fps, 15u);
        EXPECT_EQ(config.audioChannels, 1u);
        EXPECT_EQ(config.audioSampleRate, 48000u);
        EXPECT_EQ(config.maxVideoQueue, 15u);
        EXPECT_EQ(config.maxVideoQueueMs, 1000u);
        EXPECT_EQ(config.channelType, 0);
        EXPECT_DOUBLE_EQ(config.reconnectInterval, 1.0);
        EXPECT_EQ(config.reconnectLimit, 5);
        EXPECT_EQ(config.dropMode, 0);
    }
}

TEST(PushHost, StatusReachesTheHostInItsKeyOrderWithTheSumOfBothBitrates) {
    ZVSPushStatusFigures figures;
    figures.audioWaiting = 3;
    figures.videoWaiting = 7;
    figures.audioKbps = 64;
    // Large enough that a 32-bit sum would wrap.
    figures.videoKbps = 0x7FFFFFF0;
    figures.videoFps = 15;
    figures.serverAddress = "127.0.0.1:19350";
    figures.width = 640;
    figures.height = 360;
    figures.gopSeconds = 3;

    RecordingHost host;
    int userData = 0;
    zvNotifyPushHost(&host, &userData, ZVE_PUSH_EVT_STATUS, zvPushStatusParams(figures));

    ASSERT_EQ(host.ids, std::vector<int>{ZVE_PUSH_EVT_STATUS});
    EXPECT_EQ(host.userDatas[0], &userData);
    // Keys arrive in this fixed order rather than sorted. NET_SPEED is 64 + 2147483632 =
    // 2147483696, past the largest int32, so the sum must be taken in a wider type.
    const ZVPushParams expected = {
        {"CODEC_CACHE", "3"},
        {"CACHE_SIZE", "7"},
        {"AUDIO_BITRATE", "64"},
        {"VIDEO_BITRATE", "2147483632"},
        {"NET_SPEED", "2147483696"},
        {"VIDEO_FPS", "15"},
        {"SERVER_IP", "127.0.0.1:19350"},
        {"VIDEO_WIDTH", "640"},
        {"VIDEO_HEIGHT", "360"},
        {"VIDEO_GOP", "3"},
    };
    EXPECT_EQ(host.received[0], expected);
}

// The third call has no host, so only the first two ids are recorded; userData may be null.
TEST(PushHost, ComponentEventParametersArriveWholeAndNothingGoesWithoutACallback) {
    const std::map<std::string, std::string> params = {
        {"EVT_MSG", "auto reconnnect"}, {"EVT_TIME", "12345"}, {"EVT_PARAM1", ""}};
    RecordingHost host;
    zvNotifyPushHost(&host, nullptr, 1102, zvPushParamsOf(params));
    zvNotifyPushHost(&host, nullptr, 1001, {});
    // No host: dropped without touching anything.
    zvNotifyPushHost(nullptr, nullptr, 1002, zvPushParamsOf(params));

    ASSERT_EQ(host.ids, (std::vector<int>{1102, 1001}));
    // Parameters built from the std::map arrive in its key order, so EVT_PARAM1 falls between
    // EVT_MSG and EVT_TIME, and its empty value is kept.
    const ZVPushParams expected = {
        {"EVT_MSG", "auto reconnnect"}, {"EVT_PARAM1", ""}, {"EVT_TIME", "12345"}};
    EXPECT_EQ(host.received[0], expected);
    EXPECT_TRUE(host.received[1].empty());
}
