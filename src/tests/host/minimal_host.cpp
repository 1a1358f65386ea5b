// A host as a customer writes it: the SDK's public headers and nothing
// else. Compiling it proves the headers stand alone.
#include <brindo.h>

namespace {

// Every callback folds its unused-looking arguments into its result or a field, so each parameter
// of the header's signatures is touched and the class only has to compile and link against them.
class Host : public ZVLivePusherCallback {
public:
    void onEventCallback(int eventId, int paramCount, const char** paramKeys,
                         const char** paramValues, void* userData) override {
        (void)paramKeys;
        (void)paramValues;
        (void)userData;
        // For example, event 1002 with two parameters leaves lastEvent at 1004.
        lastEvent = eventId + paramCount;
    }
    int onVideoDataCallback(const unsigned char* data, int length, int width, int height,
                            void* userData) override {
        (void)data;
        (void)userData;
        return length + width + height;
    }
    int onAudioDataCallback(const unsigned char* data, int length, int sampleRate, int channels,
                            int timeLow, int timeHigh, void* userData) override {
        (void)data;
        (void)userData;
        return length + sampleRate + channels + timeLow + timeHigh;
    }
    int lastEvent = 0;
};

// The player's callbacks return bool rather than int, and the player adds a fourth one for
// played-out audio.
class PlayerHost : public ZVLivePlayerCallback {
public:
    void onEventCallback(int eventId, int paramCount, const char** paramKeys,
                         const char** paramValues, void* userData) override {
        (void)paramKeys;
        (void)paramValues;
        (void)userData;
        lastEvent = eventId + paramCount;
    }
    bool onVideoDataCallback(const unsigned char* data, int length, int width, int height,
                             int format, void* userData) override {
        (void)data;
        (void)userData;
        return length + width + height + format > 0;
    }
    bool onAudioDataCallback(const unsigned char* data, int length, int sampleRate, int channels,
                             int timeLow, int timeHigh, void* userData) override {
        (void)data;
        (void)userData;
        return length + sampleRate + channels + timeLow + timeHigh > 0;
    }
    bool onAudioPlayDataCallback(const unsigned char* data, int length, int sampleRate,
                                 int channels, int timeLow, int timeHigh, void* userData) override {
        // Played-out audio goes through the same sum as captured audio.
        return onAudioDataCallback(data, length, sampleRate, channels, timeLow, timeHigh, userData);
    }
    int lastEvent = 0;
};

// The player's handle: a null URL starts nothing, a snapshot without a play
// is refused.
bool PlayerHandleWorks() {
    // Declared before the player, so it is destroyed after it and stays valid for as long as the
    // player can call it.
    PlayerHost host;
    ZVLivePlayer player;
    player.setCallback(&host, &host);
    player.startPlay(nullptr, ZVE_PLAY_TYPE_NORMAL);
    ZVLivePlayer copy(player);
    copy.setOutputVideoFormat(ZVE_OUTPUT_VIDEO_FORMAT_I420);
    const bool refused = player.captureVideoSnapShot(nullptr, 0) == -2;
    player.stopPlay();
    player.setCallback(nullptr, nullptr);
    // The copy must not be playing, since the null URL started nothing on the handle it was copied
    // from.
    return refused && !copy.isPlaying();
}

}  // namespace

int main() {
    // The Windows-style types in the public header must keep this layout on this platform.
    static_assert(sizeof(RECT) == 16, "four 32-bit integers");
    static_assert(sizeof(wchar_t) == 4, "32-bit wide characters");
    Host host;
    ZVLiveCommon::getInstance()->setReportProxy("127.0.0.1", 0);
    ZVLivePusher pusher;
    pusher.setCallback(&host, &host);
    RECT rect = {0, 0, 640, 360};
    (void)rect;
    // The array holds four handles, and the same count is passed as its capacity.
    HWND windows[4] = {};
    ZVLivePusher::enumCaptureWindow(windows, 4);
    pusher.setNearestIP(false);
    pusher.setVideoQualityParamPreset(ZVE_VIDEO_QUALITY_PRESET_STANDARD, ZVE_VIDEO_RATIO_16_9);
    // A copy drives the same session.
    ZVLivePusher copy(pusher);
    // The port has no server, yet this must return true: starting a push accepts the URL without
    // waiting for a connection.
    const bool started = copy.startPush("rtmp://127.0.0.1:1/live/x");
    const bool refused = !pusher.startPush(nullptr);
    // Stopping through the original ends the session that the copy started.
    pusher.stopPush();
    // Clears the callbacks before host goes out of scope.
    pusher.setCallback(nullptr, nullptr);
    return started && refused && PlayerHandleWorks() ? 0 : 1;
}
