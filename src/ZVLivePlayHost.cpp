// The play session's outward records: event routes, status parameters and
// the host's calls.
#include "ZVLivePlayHost.h"

#include "ZVLiveHostEvent.h"
#include "ZVLivePlayer.h"

namespace {

struct EventRouteEntry {
    int internalId;
    ZVSPlayEventRoute route;
};

// Maps internal event ids to the ids hosts know; 12004 and 12011 both reach the host as the
// server-disconnect warning, and only 12008 and 12012 also change the session's stream-begun
// state.
constexpr EventRouteEntry kEventRoutes[] = {
    {12001, {ZVE_PLAY_EVT_CONNECT_SUCC, ZVEPlayEventEffect::None}},
    {12004, {ZVE_PLAY_WARNING_SERVER_DISCONNECT, ZVEPlayEventEffect::None}},
    {12005, {ZVE_PLAY_WARNING_RTMP_CONNECT_FAIL, ZVEPlayEventEffect::None}},
    {12008, {ZVE_PLAY_EVT_PLAY_BEGIN, ZVEPlayEventEffect::StreamBegun}},
    {12011, {ZVE_PLAY_WARNING_SERVER_DISCONNECT, ZVEPlayEventEffect::None}},
    {12012, {ZVE_PLAY_ERR_NET_DISCONNECT, ZVEPlayEventEffect::StreamEnded}},
    {12015, {ZVE_PLAY_WARNING_RECONNECT, ZVEPlayEventEffect::None}},
};

}  // namespace

// Scans the table in order and takes the first match; an id not listed goes to the host unchanged
// with no effect, so 12099 comes back as 12099.
ZVSPlayEventRoute zvRoutePlayEvent(int eventId) {
    for (const EventRouteEntry& entry : kEventRoutes)
        if (entry.internalId == eventId)
            return entry.route;
    return {eventId, ZVEPlayEventEffect::None};
}

ZVPlayParams zvPlayStatusParams(const ZVSPlayStatusFigures& figures) {
    // The play session fills CODEC_CACHE with its audio cache time and CACHE_SIZE with its video
    // cache span.
    return zvStatusParams(figures.audioCacheMs, figures.videoCacheSpanMs, figures);
}

void zvNotifyPlayHost(ZVLivePlayerCallback* callback, void* userData, int eventId,
                      const ZVPlayParams& params) {
    zvNotifyHostEvent(callback, userData, eventId, params);
}

bool zvPlayHostVideo(ZVLivePlayerCallback* callback, void* userData, const uint8_t* data,
                     int length, int width, int height, int format) {
    // No null check here: the gate's pass hands over a callback only when one is set.
    return callback->onVideoDataCallback(data, length, width, height, format, userData);
}

bool zvPlayHostAudio(ZVLivePlayerCallback* callback, void* userData, bool played,
                     const uint8_t* data, int length, int sampleRate, int channels, int timeLow,
                     int timeHigh) {
    // played picks the engine's play-out callback; otherwise the stream's decoded sound goes to
    // onAudioDataCallback.
    if (played)
        return callback->onAudioPlayDataCallback(data, length, sampleRate, channels, timeLow,
                                                 timeHigh, userData);
    return callback->onAudioDataCallback(data, length, sampleRate, channels, timeLow, timeHigh,
                                         userData);
}
