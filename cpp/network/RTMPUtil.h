// Opening an RTMP connection the way the send and receive threads need it:
// a record that is already publishing or playing, or null after a logged
// reason.
#pragma once

#include <cstdint>

#include "network/librtmp/rtmp.h"

// The stream client for a new record; tests put in their own.
using RtmpClientFactory = CZVSyncNetClientWrapper* (*)(bool useQuic);

RTMP* connectRtmp(const char* url, const char* addressUrl, bool useQuic, bool publish,
                  ZVIRtmpOwner* owner, RtmpClientFactory factory = nullptr);
void RTMP_GetConnectInfo(RTMP* r, int64_t* resolvedTime, int64_t* connectedTime, char* addressText,
                         int* addressLength);
