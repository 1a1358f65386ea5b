// Completes a read description: ICE credentials that only one section
// carried, the credentials and bundle flag of every candidate, and the
// negotiated payload list, matched against the local codecs.
#include "base/log.h"
#include "base/text.h"
#include "sdp/sdp_info.h"
#include "sdp/sdp_util.h"

namespace rtcpeer {

// Completes a description after reading by filling in missing ICE credentials from the other
// section and giving each candidate the credentials and bundle flag. It then rebuilds payloads by
// matching parsed_payloads against local_codecs. Each match is recorded both ways, in
// local_to_remote_pt and remote_to_local_pt, which the lookup methods below read. Retransmission
// entries are held back and passed to PostProcessCheckAtpRtx after every primary codec is mapped,
// because their apt must resolve through remote_to_local_pt. Returns false only when neither
// section has a ufrag.
bool SdpProcess::PostProcessInfo() {
    // payloads is rebuilt from scratch, but the two payload-type maps are not cleared here, so
    // keys from an earlier call stay unless they are overwritten.
    payloads.clear();

    // A side with no ufrag borrows both the ufrag and the password of the other side, so a
    // description where only one section carried credentials still gives each kind a pair.
    if (video_ufrag.empty()) {
        if (audio_ufrag.empty()) {
            RTC_LOG(kLogError, "No valid credentials for ICE");
            return false;
        }
        RTC_LOG(kLogDebug, "Video credentials empty, setting the audio ones");
        video_ufrag = audio_ufrag;
        video_pwd = audio_pwd;
    } else if (audio_ufrag.empty()) {
        RTC_LOG(kLogDebug, "Audio credentials empty, setting the video ones");
        audio_ufrag = video_ufrag;
        audio_pwd = video_pwd;
    }

    // Any media_index other than kMediaVideo gets the audio credentials.
    for (auto& candidate : candidates) {
        candidate.bundle_flag = bundle_flag;
        if (candidate.media_index == kMediaVideo) {
            candidate.ufrag = video_ufrag;
            candidate.pwd = video_pwd;
        } else {
            candidate.ufrag = audio_ufrag;
            candidate.pwd = audio_pwd;
        }
    }

    video_payload_count = 0;
    audio_payload_count = 0;
    std::vector<RtpMap> rtx_entries;
    // The outer loop runs over local codecs and the inner loop over parsed payloads in ascending
    // payload type order, so one local codec can map several remote types. For example, with local
    // VP8/90000 at 96 and remote VP8/90000 at 100 and 102, both entries join payloads, 100 and 102
    // both map to 96, and 96 maps back to 102, the last one written.
    for (const RtpMap& local : local_codecs) {
        for (const auto& [pt, parsed] : parsed_payloads) {
            // Names compare case-sensitively here.
            if (parsed.encoding_name != local.encoding_name ||
                parsed.clock_rate != local.clock_rate) {
                continue;
            }
            // A parsed rtx entry is held once for each local codec it matches by exact name and
            // rate, and is mapped later once its apt can be resolved.
            if (EqualsIgnoreCase(parsed.encoding_name, "rtx")) {
                rtx_entries.push_back(parsed);
                continue;
            }
            RtpMap agreed = parsed;
            RTC_LOG(kLogDebug, "message: Checking feedback types, parsed: %zu, internal:%zu",
                    parsed.feedback.size(), local.feedback.size());
            agreed.feedback = NegotiateFeedback(parsed, local);
            agreed.format_params = MaybeCopyFormatParameters(parsed, local);
            // When the local codec has fmtp, MaybeCopyFormatParameters keeps only name-and-value
            // matches from equal-sized sets, so the codec is accepted only if every parsed
            // parameter matched. For example, local {a=1,b=2} against parsed {a=1,b=3} keeps one
            // of two, and the codec is skipped. A local codec without fmtp accepts any parsed set
            // and keeps none of it.
            if (!local.format_params.empty() &&
                agreed.format_params.size() != parsed.format_params.size()) {
                continue;
            }
            // Counting follows the parsed entry's media_kind; any kind other than video counts as
            // audio.
            if (agreed.media_kind == kMediaVideo) {
                ++video_payload_count;
            } else {
                ++audio_payload_count;
            }
            RTC_LOG(kLogDebug, "Mapping %s/%d:%d to %s/%d:%d", parsed.encoding_name.c_str(),
                    static_cast<int>(parsed.clock_rate), parsed.payload_type,
                    local.encoding_name.c_str(), static_cast<int>(local.clock_rate),
                    local.payload_type);
            payloads.push_back(std::move(agreed));
            remote_to_local_pt[static_cast<uint32_t>(parsed.payload_type)] =
                static_cast<uint32_t>(local.payload_type);
            local_to_remote_pt[static_cast<uint32_t>(local.payload_type)] =
                static_cast<uint32_t>(parsed.payload_type);
        }
    }
    PostProcessCheckAtpRtx(rtx_entries);
    return true;
}

std::vector<std::string> SdpProcess::NegotiateFeedback(const RtpMap& parsed,
                                                       const RtpMap& local) const {
    // Gives the intersection of feedback strings in local order; a local string that appears twice
    // in parsed is added twice.
    std::vector<std::string> agreed;
    if (parsed.feedback.empty() || local.feedback.empty()) {
        return agreed;
    }
    for (const auto& ours : local.feedback) {
        for (const auto& theirs : parsed.feedback) {
            if (ours == theirs) {
                agreed.push_back(ours);
                RTC_LOG(kLogDebug,
                        "message: Adding feedback to codec, feedback: %s, encoding_name: %s",
                        ours.c_str(), local.encoding_name.c_str());
            }
        }
    }
    return agreed;
}

std::map<std::string, std::string> SdpProcess::MaybeCopyFormatParameters(
    const RtpMap& parsed, const RtpMap& local) const {
    std::map<std::string, std::string> agreed;
    // Differing counts keep nothing, and the caller then rejects the codec whenever the local side
    // has parameters.
    if (parsed.format_params.size() != local.format_params.size()) {
        return agreed;
    }
    for (const auto& [name, value] : local.format_params) {
        auto theirs = parsed.format_params.find(name);
        if (theirs != parsed.format_params.end() && theirs->second == value) {
            RTC_LOG(kLogDebug, "message: Adding fmtp, codec_name: %s, parameter: %s, value:%s",
                    parsed.encoding_name.c_str(), name.c_str(), value.c_str());
            agreed[name] = value;
        }
    }
    return agreed;
}

// Maps each held-back remote rtx entry to every local rtx codec whose apt corresponds. For
// example, remote rtx 101 apt=100 and local rtx 97 apt=96 match when remote_to_local_pt maps 100
// to 96, which records 101 to 97 and 97 to 101. The parsed entry enters payloads as read, without
// feedback or fmtp negotiation.
void SdpProcess::PostProcessCheckAtpRtx(const std::vector<RtpMap>& rtx_entries) {
    for (const RtpMap& parsed : rtx_entries) {
        for (const RtpMap& local : local_codecs) {
            if (!EqualsIgnoreCase(local.encoding_name, "rtx")) {
                continue;
            }
            auto parsed_apt_text = parsed.format_params.find("apt");
            auto local_apt_text = local.format_params.find("apt");
            if (parsed_apt_text == parsed.format_params.end() ||
                local_apt_text == local.format_params.end()) {
                continue;
            }
            uint32_t internal_apt = 0;
            uint32_t parsed_apt = 0;
            if (!SdpParseStrictU32(local_apt_text->second, &internal_apt) ||
                !SdpParseStrictU32(parsed_apt_text->second, &parsed_apt)) {
                // A broken apt value loses only this retransmission entry.
                RTC_LOG(kLogError,
                        "message: rtx apt is not a 32-bit unsigned number, internal_apt: %s, "
                        "parsed_apt: %s, pt: %d",
                        local_apt_text->second.c_str(), parsed_apt_text->second.c_str(),
                        parsed.payload_type);
                continue;
            }
            RTC_LOG(kLogDebug,
                    "message: looking for apt correspondence, internal_apt_pt: %u, "
                    "parsed_apt_pt: %u",
                    internal_apt, parsed_apt);
            // A remote apt that no primary codec mapped, or one mapped to a different local type,
            // leaves the entry out.
            auto mapped = remote_to_local_pt.find(parsed_apt);
            if (mapped == remote_to_local_pt.end() || mapped->second != internal_apt) {
                continue;
            }
            RTC_LOG(kLogDebug,
                    "message: matched atp for rtx, internal_apt_pt: %u, parsed_apt_pt: %u",
                    internal_apt, parsed_apt);
            if (parsed.media_kind == kMediaVideo) {
                ++video_payload_count;
            } else {
                ++audio_payload_count;
            }
            remote_to_local_pt[static_cast<uint32_t>(parsed.payload_type)] =
                static_cast<uint32_t>(local.payload_type);
            local_to_remote_pt[static_cast<uint32_t>(local.payload_type)] =
                static_cast<uint32_t>(parsed.payload_type);
            payloads.push_back(parsed);
        }
    }
}

// Unmapped types pass through unchanged, so the result alone doesn't show whether a mapping
// existed.
uint32_t SdpProcess::GetRemotePayloadType(uint32_t local_payload_type) const {
    auto found = local_to_remote_pt.find(local_payload_type);
    return found == local_to_remote_pt.end() ? local_payload_type : found->second;
}

uint32_t SdpProcess::GetLocalPayloadType(uint32_t remote_payload_type) const {
    auto found = remote_to_local_pt.find(remote_payload_type);
    return found == remote_to_local_pt.end() ? remote_payload_type : found->second;
}

// Searches the negotiated entries, which carry the parsed payload types, and returns the first
// match.
const RtpMap* SdpProcess::FindRtpMap(uint32_t payload_type) const {
    for (const auto& entry : payloads) {
        if (static_cast<uint32_t>(entry.payload_type) == payload_type) {
            return &entry;
        }
    }
    return nullptr;
}

// The name compare ignores case here, unlike the match in PostProcessInfo, and the first local
// codec with that name and rate wins.
const RtpMap* SdpProcess::FindLocalCodec(const std::string& encoding_name,
                                         uint32_t clock_rate) const {
    for (const auto& codec : local_codecs) {
        if (EqualsIgnoreCase(codec.encoding_name, encoding_name) &&
            codec.clock_rate == clock_rate) {
            return &codec;
        }
    }
    return nullptr;
}

// True only when that local codec has a remote mapping and some payloads entry's type, looked up
// as a key of local_to_remote_pt, maps to the local type. When both sides use the same number,
// e.g. 96 to 96, the entry of type 96 satisfies this.
bool SdpProcess::HasNegotiatedCodec(const std::string& encoding_name, uint32_t clock_rate) const {
    const RtpMap* codec = FindLocalCodec(encoding_name, clock_rate);
    if (!codec) {
        return false;
    }
    uint32_t local_pt = static_cast<uint32_t>(codec->payload_type);
    if (local_to_remote_pt.count(local_pt) == 0) {
        return false;
    }
    for (const auto& entry : payloads) {
        auto mapped = local_to_remote_pt.find(static_cast<uint32_t>(entry.payload_type));
        if (mapped != local_to_remote_pt.end() && mapped->second == local_pt) {
            return true;
        }
    }
    return false;
}

}  // namespace rtcpeer
