// What the session driver configures for every session it opens: the test
// sessions that stand in for it use the same.
#pragma once

#include <cstdint>

#include "base/session_records.h"
#include "peerconnection/peer_connection_param.h"

namespace rtcpeer {

// NACK queues, waits, header extensions and the two codecs it receives.
void FillDriverParams(PeerConnectionInitializeParam* param, uint32_t log_level);
// Both media received, 127.0.0.1:8000, passive.
OfferOptions DriverOfferOptions();

}  // namespace rtcpeer
