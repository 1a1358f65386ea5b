/*
 * Negotiates payload types between the session's own RtpMap entries and those of the remote
 * description. Each setter sorts entries into audio and video lists and an apt-to-payload-type
 * table for rtx; once both sides are set, Negotiate rebuilds all results. Audio pairs need equal
 * name, clock rate and channels; video pairs need equal names and, for H264, equal
 * profile-level-id and packetization-mode. Each pair is stored as the remote entry with the common
 * feedback, and a video pair is followed by an rtx entry when both sides map rtx to it. Choose
 * then takes H264 or the first video pair, opus or the first audio pair, and an rtx only when the
 * first rtx entry points at the chosen video.
 */
#include "sdp/codec_negotiate.h"

#include <climits>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "sdp/sdp_util.h"

namespace rtcpeer {

namespace {

// The "apt" of an rtx entry as an int32, or false when it is missing or not a
// plain decimal number of that range.
bool ReadApt(const RtpMap& entry, int32_t* apt) {
    // Needs an "apt" that strict parsing accepts and that fits int32: "96" gives 96, and a value
    // above INT32_MAX is refused.
    auto it = entry.format_params.find("apt");
    uint32_t value = 0;
    if (it == entry.format_params.end() || !SdpParseStrictU32(it->second, &value) ||
        value > static_cast<uint32_t>(INT32_MAX)) {
        return false;
    }
    *apt = static_cast<int32_t>(value);
    return true;
}

const char* NameOf(const RtpMap& m) {
    return m.encoding_name.c_str();
}

RtpMap Merged(const RtpMap& local, const RtpMap& remote) {
    // A copy of the remote entry, so the answer keeps the remote payload type, name and format
    // parameters; only feedback is replaced by the intersection.
    RtpMap merged = remote;
    merged.feedback = FeedbackIntersection(local, remote);
    return merged;
}

bool PassesH264ProfileTest(const RtpMap& local, const RtpMap& remote) {
    // Both keys must be present on both sides and equal as strings, so "42e01f" and "42E01F" do
    // not match.
    for (const char* name : {"profile-level-id", "packetization-mode"}) {
        auto l = local.format_params.find(name);
        auto r = remote.format_params.find(name);
        if (l == local.format_params.end() || r == remote.format_params.end() ||
            l->second != r->second) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> FeedbackIntersection(const RtpMap& local, const RtpMap& remote) {
    std::vector<std::string> out;
    // Local {nack, nack} against remote {nack} gives two entries.
    for (const auto& ours : local.feedback) {
        for (const auto& theirs : remote.feedback) {
            if (ours == theirs) {
                out.push_back(ours);
            }
        }
    }
    return out;
}

void CodecNegotiate::Store(const RtpMap& entry, std::vector<RtpMap>& video,
                           std::vector<RtpMap>& audio,
                           std::unordered_map<int32_t, int32_t>& rtx_map) {
    // Rtx entries never reach the media lists. They are keyed by apt, so a later one for the same
    // apt replaces the earlier one.
    if (EqualsIgnoreCase(entry.encoding_name, "rtx")) {
        int32_t apt = 0;
        if (!ReadApt(entry, &apt)) {
            RTC_LOG(kLogError, "rtx pt:%d without a usable apt, skipped", entry.payload_type);
            return;
        }
        rtx_map[apt] = entry.payload_type;
        return;
    }
    // Entries of any other kind are dropped, such as placeholders from feedback or format lines
    // that never got an rtpmap.
    if (entry.media_kind == kMediaAudio) {
        audio.push_back(entry);
    } else if (entry.media_kind == kMediaVideo) {
        video.push_back(entry);
    }
}

void CodecNegotiate::SetLocalRtpMaps(const std::vector<RtpMap>& maps) {
    for (const auto& entry : maps) {
        Store(entry, local_video_, local_audio_, local_rtx_);
    }
    // Each later call adds to the stored lists and negotiates again from all of them.
    local_set_ = 1;
    if (remote_set_) {
        Negotiate();
    }
}

void CodecNegotiate::SetRemoteRtpMaps(const std::map<uint32_t, RtpMap>& maps) {
    for (const auto& [pt, entry] : maps) {
        Store(entry, remote_video_, remote_audio_, remote_rtx_);
    }
    remote_set_ = 1;
    if (local_set_) {
        Negotiate();
    }
}

void CodecNegotiate::Negotiate() {
    // Clearing the results first keeps repeated negotiation from appending duplicates.
    negotiated_video_.clear();
    negotiated_audio_.clear();
    chosen_video_ = RtpMap();
    chosen_audio_ = RtpMap();
    chosen_rtx_ = RtpMap();
    MatchAudio();
    MatchVideo();
    Choose();
}

void CodecNegotiate::MatchAudio() {
    for (const auto& local : local_audio_) {
        for (const auto& remote : remote_audio_) {
            // Names compare case-sensitively here, unlike the rtx and H264 tests.
            if (local.encoding_name == remote.encoding_name &&
                local.clock_rate == remote.clock_rate && local.channels == remote.channels) {
                negotiated_audio_.push_back(Merged(local, remote));
            }
        }
    }
}

void CodecNegotiate::MatchVideo() {
    for (const auto& local : local_video_) {
        for (const auto& remote : remote_video_) {
            if (local.encoding_name != remote.encoding_name) {
                continue;
            }
            if (EqualsIgnoreCase(remote.encoding_name, "rtx")) {
                continue;
            }
            if (EqualsIgnoreCase(remote.encoding_name, "H264") &&
                !PassesH264ProfileTest(local, remote)) {
                continue;
            }
            negotiated_video_.push_back(Merged(local, remote));
            // Read before the rtx push_back below, which may reallocate the vector.
            const RtpMap& appended = negotiated_video_.back();
            auto remote_rtx = remote_rtx_.find(appended.payload_type);
            // The remote table is looked up with the merged (remote) payload type and the local
            // table with the local one; both must hold an rtx. The new rtx entry follows its video
            // entry directly, with apt set to the remote payload type and 0 channels.
            if (remote_rtx != remote_rtx_.end() && local_rtx_.count(local.payload_type)) {
                RtpMap rtx(remote_rtx->second, "rtx", appended.clock_rate, kMediaVideo, 0);
                rtx.format_params["apt"] = std::to_string(appended.payload_type);
                negotiated_video_.push_back(std::move(rtx));
            }
        }
    }
}

void CodecNegotiate::Choose() {
    // Case-insensitive name match, falling back to the list's first entry; null only for an empty
    // list.
    auto first_named = [](const std::vector<RtpMap>& list, const char* name) -> const RtpMap* {
        for (const auto& m : list) {
            if (EqualsIgnoreCase(m.encoding_name, name)) {
                return &m;
            }
        }
        return list.empty() ? nullptr : &list.front();
    };
    if (const RtpMap* video = first_named(negotiated_video_, "H264")) {
        chosen_video_ = *video;
        // With [VP8 96, rtx 97 apt 96, H264 102, rtx 103 apt 102], H264 102 is chosen but the
        // first rtx points at 96, so no rtx is chosen.
        for (const auto& m : negotiated_video_) {
            if (!EqualsIgnoreCase(m.encoding_name, "rtx")) {
                continue;
            }
            // Only the first rtx entry is looked at.
            int32_t apt = 0;
            if (ReadApt(m, &apt) && apt == chosen_video_.payload_type) {
                chosen_rtx_ = m;
            }
            break;
        }
    }
    // Opus, or else the first negotiated audio entry.
    if (const RtpMap* audio = first_named(negotiated_audio_, "opus")) {
        chosen_audio_ = *audio;
    }
}

void CodecNegotiate::GetAnswerNegotiatedRtpMap(std::vector<RtpMap>& video,
                                               std::vector<RtpMap>& audio) const {
    for (size_t i = 0; i < negotiated_video_.size(); ++i) {
        RTC_LOG(kLogNotice, "[%d]public video name: %s pt:%d", static_cast<int>(i),
                NameOf(negotiated_video_[i]), negotiated_video_[i].payload_type);
    }
    for (size_t i = 0; i < negotiated_audio_.size(); ++i) {
        RTC_LOG(kLogNotice, "[%d]public audio name: %s pt:%d", static_cast<int>(i),
                NameOf(negotiated_audio_[i]), negotiated_audio_[i].payload_type);
    }
    if (!chosen_video_.encoding_name.empty()) {
        RTC_LOG(kLogNotice, "choose video name: %s pt:%d", NameOf(chosen_video_),
                chosen_video_.payload_type);
        // Appended after anything already in the lists; a chosen rtx follows the video entry.
        video.push_back(chosen_video_);
    }
    if (!chosen_rtx_.encoding_name.empty()) {
        RTC_LOG(kLogNotice, "choose video Rtx: %s pt:%d", NameOf(chosen_rtx_),
                chosen_rtx_.payload_type);
        video.push_back(chosen_rtx_);
    }
    if (!chosen_audio_.encoding_name.empty()) {
        RTC_LOG(kLogNotice, "choose audio name: %s pt:%d", NameOf(chosen_audio_),
                chosen_audio_.payload_type);
        audio.push_back(chosen_audio_);
    }
}

void CodecNegotiate::GetNegotiatedRtpMap(std::vector<RtpMap>& video,
                                         std::vector<RtpMap>& audio) const {
    // Replaces the lists rather than appending, unlike GetAnswerNegotiatedRtpMap.
    video = negotiated_video_;
    audio = negotiated_audio_;
    for (size_t i = 0; i < video.size(); ++i) {
        RTC_LOG(kLogNotice, "[%d]public video name: %s pt:%d", static_cast<int>(i),
                NameOf(video[i]), video[i].payload_type);
    }
    for (size_t i = 0; i < audio.size(); ++i) {
        RTC_LOG(kLogNotice, "[%d]public audio name: %s pt:%d", static_cast<int>(i),
                NameOf(audio[i]), audio[i].payload_type);
    }
}

void CodecNegotiate::Clear() {
    local_video_.clear();
    local_audio_.clear();
    remote_video_.clear();
    remote_audio_.clear();
    negotiated_video_.clear();
    negotiated_audio_.clear();
    local_rtx_.clear();
    remote_rtx_.clear();
    chosen_video_ = RtpMap();
    chosen_audio_ = RtpMap();
    chosen_rtx_ = RtpMap();
    // With both flags reset, negotiation waits for both setters again.
    local_set_ = 0;
    remote_set_ = 0;
}

}  // namespace rtcpeer
