// What the play session hands the host: event ids as the host knows them,
// the status dictionary, and the calls into the host's callback object.
// Kept apart from the session so that the public header and the pipeline's
// headers (which name some enums alike) never meet in one file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ZVLiveHostEvent.h"

class ZVLivePlayerCallback;

using ZVPlayParams = std::vector<std::pair<std::string, std::string>>;

// Internal play events and what the session does beside passing them on.
enum class ZVEPlayEventEffect { None, StreamBegun, StreamEnded };
struct ZVSPlayEventRoute {
    int publicId;
    ZVEPlayEventEffect effect;
};
ZVSPlayEventRoute zvRoutePlayEvent(int eventId);

// The figures of one status report.
struct ZVSPlayStatusFigures : ZVSStatusFigures {
    int64_t audioCacheMs = 0;
    int64_t videoCacheSpanMs = 0;
};
// The status event's parameters in the order hosts read them.
ZVPlayParams zvPlayStatusParams(const ZVSPlayStatusFigures& figures);

// Calls the host's onEventCallback with key and value arrays that live for
// the call only. Nothing happens without a callback.
void zvNotifyPlayHost(ZVLivePlayerCallback* callback, void* userData, int eventId,
                      const ZVPlayParams& params);
bool zvPlayHostVideo(ZVLivePlayerCallback* callback, void* userData, const uint8_t* data,
                     int length, int width, int height, int format);
// `played`: the engine's play-out rather than the stream's decoded sound.
bool zvPlayHostAudio(ZVLivePlayerCallback* callback, void* userData, bool played,
                     const uint8_t* data, int length, int sampleRate, int channels, int timeLow,
                     int timeHigh);
