// Text helpers and the keyword table shared by the SDP reader and writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtcpeer {

// The reader's keywords and the writer's session name, in one table.
enum SdpKeyword : int {
    kSdpSessionName = 0,
    kSdpCandidate,
    kSdpCrypto,
    kSdpGroup,
    kSdpMediaVideo,
    kSdpMediaAudio,
    kSdpMid,
    kSdpSendRecv,
    kSdpRecvOnly,
    kSdpSendOnly,
    kSdpIceUfrag,
    kSdpIcePwd,
    kSdpRid,
    kSdpSavpf,
    kSdpAvpf,
    kSdpRtpMap,
    kSdpRtcpMux,
    kSdpFingerprint,
    kSdpSetup,
    kSdpExtMap,
    kSdpRtcpFb,
    kSdpFmtp,
    kSdpSsrc,
    kSdpBandwidth,
    kSdpOrigin,
    kSdpIp4,
    kSdpIp6,
    kSdpKeywordCount,
};

extern const char* const kSdpKeywords[kSdpKeywordCount];

// Candidate type names, indexed by CandidateInfo::type.
extern const char* const kCandidateTypeNames[4];

// Cuts text at any character of delimiters, at most max_splits times (0: no
// limit). Adjacent delimiters give empty fields, a trailing delimiter gives
// none; with max_splits N there are at most N + 1 fields, the last holding the
// unsplit rest.
std::vector<std::string> Split(const std::string& text, const std::string& delimiters,
                               uint32_t max_splits);

// length characters of [0-9A-Za-z] from the C library's generator.
std::string RandomAlnumString(int32_t length);

// Numbers as strtoul (base 10) and atoi read them on the library's original
// 32-bit platform: the leading numeric part, 0 when there is none; values
// beyond the type saturate.
uint32_t SdpReadU32(const std::string& field);
int32_t SdpReadI32(const std::string& field);

// A strictly unsigned decimal number that fits 32 bits (digits only).
bool SdpParseStrictU32(const std::string& text, uint32_t* value);

}  // namespace rtcpeer
