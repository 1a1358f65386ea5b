// Shared by the SDP tests: the session's parameters, its offer description
// filled the way the session object fills it, and the checks every peer
// answer must pass.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdp/sdp_info.h"

namespace rtcpeer_test {

// "\n" line ends turned into "\r\n".
std::string Crlf(const std::string& text);

// The header extensions and codecs the library's session driver configures.
std::vector<rtcpeer::ExtMap> SessionExtMaps();
std::vector<rtcpeer::RtpMap> SessionCodecs();

// The fixed stand-ins for the random values of an offer.
extern const char kOfferStreamId[];
extern const char kOfferUfrag[];
extern const char kOfferPwd[];
extern const char kOfferFingerprint[];

// A local description prepared as the session prepares its offer: both media
// receive-only, bundle tags "0" (audio) and "1" (video), the given setup role,
// the fingerprint, the ICE credentials and the srflx candidate
// 127.0.0.1:8000 (left out when with_candidate is false).
std::shared_ptr<rtcpeer::SdpProcess> MakeSessionOffer(int32_t dtls_role, bool with_candidate);

enum class Peer { kWebrtcbin };

// Reads an answer of a real peer and checks what the session relies on.
// host_address: the address its host candidates must carry.
void CheckPeerAnswer(const std::string& answer, Peer peer, const std::string& host_address);

// The bundle tags as (tag, media type) pairs, for comparing in one go.
using TagList = std::vector<std::pair<std::string, int32_t>>;
TagList Tags(const rtcpeer::SdpProcess& description);

}  // namespace rtcpeer_test
