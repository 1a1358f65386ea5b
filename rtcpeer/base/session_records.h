// Plain records a session exchanges with its host glue, its ICE and DTLS
// objects, the SDP reader and writer and the RTP channels. They carry no
// behaviour beyond construction and copying.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rtcpeer {

// Media types of the SDP records and of the tracks.
enum MediaKind : int32_t {
    kMediaVideo = 0,
    kMediaAudio = 1,
    kMediaNone = 2,
};

// One payload type, as offered, parsed from an SDP or negotiated.
struct RtpMap {
    RtpMap() = default;
    RtpMap(int32_t type, std::string name, uint32_t rate, int32_t kind, int32_t channel_count)
        : payload_type(type),
          encoding_name(std::move(name)),
          clock_rate(rate),
          media_kind(kind),
          channels(channel_count) {}

    int32_t payload_type = 0;
    std::string encoding_name;
    uint32_t clock_rate = 0;
    int32_t media_kind = kMediaVideo;
    int32_t channels = 0;
    std::vector<std::string> feedback;                 // a=rtcp-fb values in order
    std::map<std::string, std::string> format_params;  // a=fmtp name=value pairs
};

// One RTP header extension.
struct ExtMap {
    ExtMap() = default;
    ExtMap(int32_t number, std::string extension_uri, int32_t kind)
        : id(number), uri(std::move(extension_uri)), media_kind(kind) {}

    int32_t id = 0;
    std::string uri;
    int32_t media_kind = kMediaVideo;
};

enum CandidateType : int32_t {
    kCandidateHost = 0,
    kCandidateSrflx = 1,
    kCandidatePrflx = 2,
    kCandidateRelay = 3,
};

// One ICE candidate.
struct CandidateInfo {
    int32_t bundle_flag = 0;  // 1 when the description carries its media over one transport
    int32_t reserved = 0;
    uint32_t priority = 0;
    uint32_t component = 0;
    std::string foundation;
    std::string host_address;
    std::string related_address;  // raddr (srflx and relay)
    int32_t host_port = 0;
    int32_t related_port = 0;  // rport (srflx and relay)
    std::string transport;
    int32_t type = kCandidateSrflx;
    std::string spare;  // never filled
    std::string ufrag;  // the ICE credentials of the candidate's section, once post-processed
    std::string pwd;
    int32_t media_index = 0;     // media type of the section the line was found in
    std::string attribute_text;  // the whole a=candidate line as read
};

// One SDES key (a=crypto).
struct CryptoInfo {
    int32_t tag = 0;
    std::string cipher_suite;
    std::string key_params;
    int32_t media_index = 0;
};

// An IP endpoint; port in network byte order.
struct NetAddr {
    int32_t net_type = 0;  // 0 IPv4, 1 IPv6
    std::string ip;        // empty: no address
    int32_t port = 0;
};

// The second argument of CreateOffer and CreateAnswer.
struct OfferOptions {
    int32_t receive_video = 0;
    int32_t receive_audio = 0;
    int32_t option_words[3] = {0, 0, 0};  // carried, not read by the session
    int32_t net_type = 0;                 // of the local candidate: 0 IPv4, 1 IPv6
    std::string host_address;
    int32_t port = 0;
    uint8_t ice_lite = 0;
    int32_t dtls_role = 0;  // a=setup: 0 actpass, 1 active, 2 passive
};

}  // namespace rtcpeer
