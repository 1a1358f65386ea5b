// What the push session hands outwards: the upload configuration of a new
// push, the once-a-second status parameters, and the call into the host's
// event callback. The status keys reach the host in a fixed order, which an
// ordered-by-key map would lose, so parameters travel here as a list.
#pragma once

#include "ZVLiveHostEvent.h"
#include "network/ZVCStreamUploader.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class ZVLivePusherCallback;

using ZVPushParams = std::vector<std::pair<std::string, std::string>>;

// The uploader's configuration for one push: audio and video while a
// preview runs, else audio only; 15 packets or one second of send queue;
// one reconnect a second, five at most.
ZVSUploadConfig zvPushUploadConfig(bool capturing, bool nearestIP);

// The figures of one status report.
struct ZVSPushStatusFigures : ZVSStatusFigures {
    int64_t audioWaiting = 0;  // audio frames waiting to be sent
    int64_t videoWaiting = 0;  // send queue size
    int64_t gopSeconds = 0;
};

// The status event's parameters in the order hosts read them.
ZVPushParams zvPushStatusParams(const ZVSPushStatusFigures& figures);

// A component's event parameters as the host gets them (key order).
ZVPushParams zvPushParamsOf(const std::map<std::string, std::string>& params);

// Calls the host's onEventCallback with key and value arrays that live
// for the call only. Nothing happens without a callback.
void zvNotifyPushHost(ZVLivePusherCallback* callback, void* userData, int eventId,
                      const ZVPushParams& params);
