// Decides which payload types a peer session uses: the session's own payload
// types against those of the remote description, every matching pair for the
// tracks and one chosen entry each (video, its retransmission, audio) for the
// answer.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/session_records.h"

namespace rtcpeer {

class CodecNegotiate {
public:
    CodecNegotiate() = default;
    virtual ~CodecNegotiate() = default;

    // Each setter adds to what it stored before and negotiates again once
    // both sides are known.
    void SetLocalRtpMaps(const std::vector<RtpMap>& maps);
    void SetRemoteRtpMaps(const std::map<uint32_t, RtpMap>& maps);

    // Appends the chosen video and rtx entries to video, the chosen audio
    // entry to audio (each only when present).
    void GetAnswerNegotiatedRtpMap(std::vector<RtpMap>& video, std::vector<RtpMap>& audio) const;
    // Replaces both lists with every negotiated pair.
    void GetNegotiatedRtpMap(std::vector<RtpMap>& video, std::vector<RtpMap>& audio) const;
    void Clear();

    // A chosen entry is present when its encoding name is not empty.
    const RtpMap& chosen_video() const { return chosen_video_; }
    const RtpMap& chosen_audio() const { return chosen_audio_; }
    const RtpMap& chosen_rtx() const { return chosen_rtx_; }

private:
    void Store(const RtpMap& entry, std::vector<RtpMap>& video, std::vector<RtpMap>& audio,
               std::unordered_map<int32_t, int32_t>& rtx_map);
    void Negotiate();
    void MatchAudio();
    void MatchVideo();
    void Choose();

    std::vector<RtpMap> local_video_;
    std::vector<RtpMap> local_audio_;
    std::unordered_map<int32_t, int32_t> local_rtx_;  // apt -> rtx payload type
    std::vector<RtpMap> remote_video_;
    std::vector<RtpMap> remote_audio_;
    std::unordered_map<int32_t, int32_t> remote_rtx_;
    uint8_t local_set_ = 0;
    uint8_t remote_set_ = 0;
    RtpMap chosen_video_;
    RtpMap chosen_audio_;
    RtpMap chosen_rtx_;
    std::vector<RtpMap> negotiated_video_;
    std::vector<RtpMap> negotiated_audio_;
};

// Local feedback values in local order, each taken once per equal remote
// value.
std::vector<std::string> FeedbackIntersection(const RtpMap& local, const RtpMap& remote);

}  // namespace rtcpeer
