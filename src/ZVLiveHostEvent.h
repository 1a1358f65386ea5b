// The one way the sessions hand an event to their host: the parameters as
// key and value arrays that live for the call only.
#pragma once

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
