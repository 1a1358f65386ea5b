// The push session's outward records: upload configuration, status
// parameters and the host's event call.
#include "ZVLivePushHost.h"

#include "ZVLiveHostEvent.h"
#include "ZVLivePusher.h"

namespace {

// Upload mode flags: the uploader is told 2 when the preview captures pictures and 1 when only
// sound goes out.
constexpr uint32_t kAudioAndVideo = 2;
constexpr uint32_t kAudioOnly = 1;

}  // namespace

// Every call builds a fresh configuration in which only the mode flag and the nearest-IP switch
// follow the arguments. Frame rate, mono 48 kHz sound, the 15-packet and 1000 ms queue limits and
// the reconnect policy are fixed here.
ZVSUploadConfig zvPushUploadConfig(bool capturing, bool nearestIP) {
    ZVSUploadConfig config;
    config.modeFlags = capturing ? kAudioAndVideo : kAudioOnly;
    config.fps = 15;
    config.audioChannels = 1;
    config.audioSampleRate = 48000;
    config.maxVideoQueue = 15;
    config.maxVideoQueueMs = 1000;
    config.channelType = 0;
    config.reconnectInterval = 1.0;
    config.reconnectLimit = 5;
    config.dropMode = 0;
    config.nearestIP = nearestIP ? 1 : 0;
    return config;
}

// The shared status keys come first, in the order zvStatusParams gives them, and VIDEO_GOP is
// appended last.
ZVPushParams zvPushStatusParams(const ZVSPushStatusFigures& figures) {
    ZVPushParams params = zvStatusParams(figures.audioWaiting, figures.videoWaiting, figures);
    params.emplace_back("VIDEO_GOP", std::to_string(figures.gopSeconds));
    return params;
}

// The map iterates sorted by key, so the list keeps key order and not the order in which the
// component raised its parameters.
ZVPushParams zvPushParamsOf(const std::map<std::string, std::string>& params) {
    return ZVPushParams(params.begin(), params.end());
}

void zvNotifyPushHost(ZVLivePusherCallback* callback, void* userData, int eventId,
                      const ZVPushParams& params) {
    zvNotifyHostEvent(callback, userData, eventId, params);
}
