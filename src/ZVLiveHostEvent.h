// The one way the sessions hand an event to their host: the parameters as
// key and value arrays that live for the call only; and the status report
// both sessions give once a second.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using ZVEventParams = std::vector<std::pair<std::string, std::string>>;

// Calls `callback->onEventCallback`; nothing happens without a callback.
template <typename HostCallback>
void zvNotifyHostEvent(HostCallback* callback, void* userData, int eventId,
                       const ZVEventParams& params) {
    if (callback == nullptr)
        return;
    std::vector<const char*> keys;
    std::vector<const char*> values;
    keys.reserve(params.size());
    values.reserve(params.size());
    for (const auto& [key, value] : params) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    callback->onEventCallback(eventId, static_cast<int>(params.size()), keys.data(), values.data(),
                              userData);
}

// The figures of a status report that both sessions give alike.
struct ZVSStatusFigures {
    int64_t audioKbps = 0;
    int64_t videoKbps = 0;
    int64_t videoFps = 0;
    std::string serverAddress;
    int64_t width = 0;
    int64_t height = 0;
};

// The status event's parameters in the order hosts read them. The two
// cache figures are each session's own (CODEC_CACHE for audio, CACHE_SIZE
// for video).
inline ZVEventParams zvStatusParams(int64_t codecCache, int64_t cacheSize,
                                    const ZVSStatusFigures& figures) {
    return ZVEventParams{
        {"CODEC_CACHE", std::to_string(codecCache)},
        {"CACHE_SIZE", std::to_string(cacheSize)},
        {"AUDIO_BITRATE", std::to_string(figures.audioKbps)},
        {"VIDEO_BITRATE", std::to_string(figures.videoKbps)},
        {"NET_SPEED", std::to_string(figures.audioKbps + figures.videoKbps)},
        {"VIDEO_FPS", std::to_string(figures.videoFps)},
        {"SERVER_IP", figures.serverAddress},
        {"VIDEO_WIDTH", std::to_string(figures.width)},
        {"VIDEO_HEIGHT", std::to_string(figures.height)},
    };
}
