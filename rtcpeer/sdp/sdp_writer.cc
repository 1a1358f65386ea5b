// Turns a description into SDP text (every line ends with CR LF), and
// prepares the local description for an offer or for an answer.
#include <string>

#include "base/log.h"
#include "sdp/sdp_info.h"
#include "sdp/sdp_util.h"

namespace rtcpeer {

namespace {

const char kCrlf[] = "\r\n";

std::string U32(uint32_t value) {
    return std::to_string(value);
}

std::string I32(int32_t value) {
    return std::to_string(value);
}

// Only the value 1 selects the secure profile. The surrounding blanks let the text sit between
// "m=audio 1" and the payload list.
const char* ProfileText(int32_t secure_profile) {
    return secure_profile == 1 ? " UDP/TLS/RTP/SAVPF " : " RTP/AVPF ";
}

// A role outside the three known values gives nullptr, and WriteDtlsLines then writes no setup
// line.
const char* SetupLine(int32_t role) {
    switch (role) {
        case kSetupActpass:
            return "a=setup:actpass";
        case kSetupActive:
            return "a=setup:active";
        case kSetupPassive:
            return "a=setup:passive";
        default:
            return nullptr;
    }
}

const char* DirectionLine(int32_t direction) {
    switch (direction) {
        case kSendRecv:
            return "a=sendrecv";
        case kSendOnly:
            return "a=sendonly";
        case kRecvOnly:
            return "a=recvonly";
        default:
            return nullptr;
    }
}

// An unknown direction gives an empty name, which leaves "a=rid:<id> " with a trailing blank.
const char* RidDirectionName(int32_t direction) {
    switch (direction) {
        case kRidSend:
            return "send";
        case kRidRecv:
            return "recv";
        default:
            return "";
    }
}

// name=value joined by ";" in name order; a parameter named "none" is its
// value alone.
std::string FormatParameterText(const std::map<std::string, std::string>& params) {
    std::string text;
    for (const auto& [name, value] : params) {
        if (!text.empty()) {
            text += ";";
        }
        // std::map iterates in name order, so {"apt":"102","none":"x"} becomes "apt=102;x".
        text += name == "none" ? value : name + "=" + value;
    }
    return text;
}

}  // namespace

std::string SdpProcess::CandidateLine(const CandidateInfo& c) {
    // Any type outside kCandidateSrflx..kCandidateRelay is written as kCandidateHost before it is
    // used to index kCandidateTypeNames.
    int32_t type = c.type >= kCandidateSrflx && c.type <= kCandidateRelay ? c.type : kCandidateHost;
    std::string line = kSdpKeywords[kSdpCandidate];
    line += c.foundation + " " + U32(c.component) + " " + c.transport + " " + U32(c.priority) +
            " " + c.host_address + " " + I32(c.host_port) + " typ " + kCandidateTypeNames[type];
    // The raddr and rport fields are added only for srflx and relay, not for prflx or host. The
    // line carries no CR LF; callers append it.
    if (type == kCandidateSrflx || type == kCandidateRelay) {
        line += " raddr " + c.related_address + " rport " + I32(c.related_port);
    }
    line += " generation 0";
    return line;
}

// The candidate is stored for later GetSdp calls, and its line is returned without a line ending.
std::string SdpProcess::AddCandidate(const CandidateInfo& candidate) {
    candidates.push_back(candidate);
    return CandidateLine(candidate);
}

// Matching is by URI alone; the ids of the two entries are not compared.
bool SdpProcess::IsSupportedExtension(const ExtMap& ext) const {
    for (const auto& supported : supported_ext_maps) {
        if (supported.uri == ext.uri) {
            return true;
        }
    }
    return false;
}

// Keeps the order of ext_maps and each entry's own id, so the result is filtered but not
// renumbered.
std::vector<ExtMap> SdpProcess::GetExtMaps(int32_t media_kind) const {
    std::vector<ExtMap> out;
    for (const auto& ext : ext_maps) {
        if (ext.media_kind == media_kind && IsSupportedExtension(ext)) {
            out.push_back(ext);
        }
    }
    return out;
}

std::string SdpProcess::GetSdp(std::string stream_id_arg) {
    // stream_id is kept on the object because the msid-semantic line and every ssrc line read it.
    stream_id = std::move(stream_id_arg);
    RTC_LOG(kLogDebug, "Getting SDP");
    std::string out = "v=0\r\n";
    // A network_type of 1 selects IPv6; any other value gives the IPv4 origin.
    out += network_type == 1 ? "o=- 0 0 IN IP6 ::1\r\n" : "o=- 0 0 IN IP4 127.0.0.1\r\n";
    out += std::string("s=") + kSdpKeywords[kSdpSessionName] + kCrlf;
    out += "t=0 0\r\n";
    if (ice_lite_flag) {
        out += "a=ice-lite\r\n";
    }
    if (bundle_flag) {
        out += "a=group:BUNDLE";
        for (const auto& tag : bundle_tags) {
            out += " " + tag.tag;
        }
        out += kCrlf;
        out += "a=msid-semantic: WMS " + stream_id + kCrlf;
    }
    // Sections are written in media_order, once per appearance, and only for kinds that are
    // flagged as present. A kind missing from media_order is never written.
    for (int32_t kind : media_order) {
        if (kind == kMediaVideo && has_video) {
            WriteVideoSection(out);
        } else if (kind == kMediaAudio && has_audio) {
            WriteAudioSection(out);
        }
    }
    return out;
}

void SdpProcess::WriteMediaLine(std::string& out, const char* media, int32_t kind,
                                int32_t payload_count) const {
    out += media;
    out += ProfileText(secure_profile);
    // A number is followed by a blank while fewer numbers than the section's
    // payload count are written. A list longer than its count still gets a
    // blank between two numbers, so they never run together.
    int32_t written = 0;
    bool blank_pending = false;
    // The m= line is not ended here; WriteTransportLines starts with CR LF and closes it. Example:
    // with a count of 2 and entries 96 and 97, the output is "96 97". With a count of 3 it is "96
    // 97 " with a trailing blank.
    for (const auto& entry : payloads) {
        if (entry.media_kind != kind) {
            continue;
        }
        if (written > 0 && !blank_pending) {
            out += " ";
        }
        out += U32(static_cast<uint32_t>(entry.payload_type));
        ++written;
        blank_pending = written < payload_count;
        if (blank_pending) {
            out += " ";
        }
    }
}

void SdpProcess::WriteTransportLines(std::string& out, int32_t media_index) const {
    bool v6 = network_type == 1;
    out += kCrlf;
    out += v6 ? "c=IN IP6 ::" : "c=IN IP4 0.0.0.0";
    out += kCrlf;
    if (rtcp_mux_flag) {
        out += v6 ? "a=rtcp:1 IN IP6 ::" : "a=rtcp:1 IN IP4 0.0.0.0";
        out += kCrlf;
    }
    for (const auto& candidate : candidates) {
        // With bundling on, every stored candidate goes into every section. Otherwise media_index
        // is compared with the kind constant that callers pass in.
        if (bundle_flag || candidate.media_index == media_index) {
            out += CandidateLine(candidate) + kCrlf;
        }
    }
}

void SdpProcess::WriteDtlsLines(std::string& out) const {
    if (fingerprint_flag) {
        out += "a=fingerprint:sha-256 " + fingerprint + kCrlf;
    }
    if (const char* setup = SetupLine(dtls_role)) {
        out += std::string(setup) + kCrlf;
    }
}

void SdpProcess::WriteExtMapLines(std::string& out, int32_t kind) const {
    for (const auto& ext : ext_maps) {
        if (ext.media_kind == kind && IsSupportedExtension(ext)) {
            out += "a=extmap:" + U32(static_cast<uint32_t>(ext.id)) + " " + ext.uri + kCrlf;
        }
    }
}

// Keys are matched on media_index against the kind constant, so a key appears only in the section
// of its own kind.
void SdpProcess::WriteCryptoLines(std::string& out, int32_t media_index) const {
    for (const auto& crypto : crypto_keys) {
        if (crypto.media_index == media_index) {
            out += "a=crypto:" + I32(crypto.tag) + " " + crypto.cipher_suite +
                   " inline:" + crypto.key_params + kCrlf;
        }
    }
}

void SdpProcess::WritePayloadLines(std::string& out, bool audio) const {
    for (const auto& entry : payloads) {
        // The video section also takes entries of kMediaNone, while the audio section takes only
        // kMediaAudio entries.
        bool wanted = audio ? entry.media_kind == kMediaAudio
                            : entry.media_kind == kMediaVideo || entry.media_kind == kMediaNone;
        if (!wanted) {
            continue;
        }
        std::string pt = I32(entry.payload_type);
        out += "a=rtpmap:" + pt + " " + entry.encoding_name + "/" + U32(entry.clock_rate);
        // A channel count is written only for audio and only above 1, so mono Opus is written as
        // "opus/48000".
        if (audio && entry.channels > 1) {
            out += "/" + U32(static_cast<uint32_t>(entry.channels));
        }
        out += kCrlf;
        for (const auto& fb : entry.feedback) {
            out += "a=rtcp-fb:" + pt + " " + fb + kCrlf;
        }
        if (!entry.format_params.empty()) {
            out += "a=fmtp:" + pt + " " + FormatParameterText(entry.format_params) + kCrlf;
        }
    }
}

// Four lines per SSRC share one prefix; the msid and mslabel lines take stream_id as set by the
// last GetSdp call.
void SdpProcess::WriteSsrcLines(std::string& out, uint32_t ssrc, const std::string& label) const {
    std::string prefix = "a=ssrc:" + U32(ssrc) + " ";
    out += prefix + "cname:rtcpeer" + kCrlf;
    out += prefix + "msid:" + stream_id + " " + label + kCrlf;
    out += prefix + "mslabel:" + stream_id + kCrlf;
    out += prefix + "label:" + label + kCrlf;
}

void SdpProcess::WriteAudioSection(std::string& out) const {
    WriteMediaLine(out, "m=audio 1", kMediaAudio, audio_payload_count);
    WriteTransportLines(out, kMediaAudio);
    // A bundled section may carry its credentials only in the video fields.
    bool own = !audio_ufrag.empty();
    out += "a=ice-ufrag:" + (own ? audio_ufrag : video_ufrag) + kCrlf;
    out += "a=ice-pwd:" + (own ? audio_pwd : video_pwd) + kCrlf;
    WriteDtlsLines(out);
    if (const char* direction = DirectionLine(audio_direction)) {
        out += std::string(direction) + kCrlf;
    }
    RTC_LOG(kLogDebug, "Writing Extmap for AUDIO %zu", ext_maps.size());
    WriteExtMapLines(out, kMediaAudio);
    // The warning does not stop the loop below; every audio-tagged entry still adds its own mid
    // line.
    if (bundle_tags.size() > 2) {
        RTC_LOG(kLogWarning, "More bundleTags than supported, expect unexpected behaviour");
    }
    for (const auto& tag : bundle_tags) {
        if (tag.media_type == kMediaAudio) {
            out += "a=mid:" + tag.tag + kCrlf;
        }
    }
    if (rtcp_mux_flag) {
        out += "a=rtcp-mux\r\n";
    }
    WriteCryptoLines(out, kMediaAudio);
    WritePayloadLines(out, true);
    // Audio has one SSRC per label; the video section has a list of SSRCs per label.
    for (const auto& [label, ssrc] : audio_labels) {
        WriteSsrcLines(out, ssrc, label);
    }
}

// Its line order differs from the audio section: extmap lines come before the DTLS lines, and
// a=rtcp-rsize is always added.
void SdpProcess::WriteVideoSection(std::string& out) const {
    WriteMediaLine(out, "m=video 1", kMediaVideo, video_payload_count);
    WriteTransportLines(out, kMediaVideo);
    out += "a=ice-ufrag:" + video_ufrag + kCrlf;
    out += "a=ice-pwd:" + video_pwd + kCrlf;
    RTC_LOG(kLogDebug, "Writing Extmap for VIDEO %zu", ext_maps.size());
    WriteExtMapLines(out, kMediaVideo);
    WriteDtlsLines(out);
    if (const char* direction = DirectionLine(video_direction)) {
        out += std::string(direction) + kCrlf;
    }
    for (const auto& tag : bundle_tags) {
        if (tag.media_type == kMediaVideo) {
            out += "a=mid:" + tag.tag + kCrlf;
        }
    }
    if (rtcp_mux_flag) {
        out += "a=rtcp-mux\r\n";
    }
    out += "a=rtcp-rsize\r\n";
    WriteCryptoLines(out, kMediaVideo);
    for (const auto& rid : rids) {
        out += "a=rid:" + rid.id + " " + RidDirectionName(rid.direction) + kCrlf;
    }
    WritePayloadLines(out, false);
    // The simulcast direction is taken from the first rid only; ids are joined by ";", so rids "h"
    // and "l" give "rid=h;l".
    if (!rids.empty()) {
        out += std::string("a=simulcast: ") + RidDirectionName(rids.front().direction) + " rid=";
        for (size_t i = 0; i < rids.size(); ++i) {
            out += (i ? ";" : "") + rids[i].id;
        }
        out += kCrlf;
    }
    size_t ssrc_total = 0;
    for (const auto& [label, ssrcs] : video_labels) {
        ssrc_total += ssrcs.size();
    }
    // The FID group is written only when more than one SSRC exists in total. It lists the SSRCs of
    // every label in map order, in one line.
    if (ssrc_total > 1) {
        out += "a=ssrc-group:FID";
        for (const auto& [label, ssrcs] : video_labels) {
            for (uint32_t ssrc : ssrcs) {
                out += " " + U32(ssrc);
            }
        }
        out += kCrlf;
    }
    for (const auto& [label, ssrcs] : video_labels) {
        for (uint32_t ssrc : ssrcs) {
            WriteSsrcLines(out, ssrc, label);
        }
    }
}

void SdpProcess::CreateOfferSdp(uint8_t has_video_arg, uint8_t has_audio_arg, uint8_t bundle,
                                uint8_t ice_lite, uint8_t plain_rtp) {
    RTC_LOG(kLogDebug,
            "Creating offerSDP: video %d, audio %d, bundle %d, payloadVector: %zu, extSize: %zu",
            has_video_arg, has_audio_arg, bundle, payloads.size(), ext_maps.size());
    // Existing payloads are kept, so after SetOfferSdp or CopyInfoFromSdp the offer reuses the
    // copied codecs instead of local_codecs.
    if (payloads.empty()) {
        payloads = local_codecs;
    }
    ice_lite_flag = ice_lite;
    bundle_flag = bundle;
    // rtcp-mux is always switched on for an offer, and a nonzero plain_rtp selects RTP/AVPF.
    secure_profile = plain_rtp ? 0 : 1;
    rtcp_mux_flag = 1;
    // Both get 0: the indexes mark presence, not position.
    if (has_video_arg) {
        video_mline_index = 0;
    }
    if (has_audio_arg) {
        audio_mline_index = 0;
    }
    // The counts are rebuilt from payloads each time; entries of any other kind are counted in
    // neither.
    video_payload_count = 0;
    audio_payload_count = 0;
    for (const auto& entry : payloads) {
        if (entry.media_kind == kMediaVideo) {
            ++video_payload_count;
        } else if (entry.media_kind == kMediaAudio) {
            ++audio_payload_count;
        }
    }
    has_video = has_video_arg;
    has_audio = has_audio_arg;
    RTC_LOG(kLogDebug, "Setting Offer SDP");
}

// A null remote leaves this object unchanged. Candidates, ICE credentials, fingerprint and DTLS
// role are not copied and stay local.
void SdpProcess::SetOfferSdp(std::shared_ptr<SdpProcess> remote) {
    if (!remote) {
        return;
    }
    video_payload_count = remote->video_payload_count;
    audio_payload_count = remote->audio_payload_count;
    payloads = remote->payloads;
    bundle_flag = remote->bundle_flag;
    secure_profile = remote->secure_profile;
    rtcp_mux_flag = remote->rtcp_mux_flag;
    video_mline_index = remote->video_mline_index;
    audio_mline_index = remote->audio_mline_index;
    local_to_remote_pt = remote->local_to_remote_pt;
    remote_to_local_pt = remote->remote_to_local_pt;
    has_video = remote->has_video;
    has_audio = remote->has_audio;
    bundle_tags = remote->bundle_tags;
    ext_maps = remote->ext_maps;
    rids = remote->rids;
    media_order = remote->media_order;
    // rids are mirrored because the remote's send streams are this side's receive streams; any
    // other direction value is left as is.
    for (auto& rid : rids) {
        if (rid.direction == kRidSend) {
            rid.direction = kRidRecv;
        } else if (rid.direction == kRidRecv) {
            rid.direction = kRidSend;
        }
    }
    // sendonly and recvonly swap; every other value, sendrecv included, becomes sendrecv.
    auto mirror = [](int32_t direction) {
        return direction == kSendOnly ? kRecvOnly : direction == kRecvOnly ? kSendOnly : kSendRecv;
    };
    video_direction = mirror(remote->video_direction);
    audio_direction = mirror(remote->audio_direction);
    RTC_LOG(kLogDebug, "Offer SDP successfully set");
}

// Copies only the codec, payload-type map and extmap state, leaving flags, directions, rids and
// bundle tags as they were.
void SdpProcess::CopyInfoFromSdp(const std::shared_ptr<SdpProcess>& other) {
    if (!other) {
        return;
    }
    payloads = other->payloads;
    video_payload_count = other->video_payload_count;
    audio_payload_count = other->audio_payload_count;
    local_to_remote_pt = other->local_to_remote_pt;
    remote_to_local_pt = other->remote_to_local_pt;
    ext_maps = other->ext_maps;
    RTC_LOG(kLogDebug,
            "Offer SDP successfully copied, extSize: %zu, payloadSize: %zu, videoCodecs: %d, "
            "audioCodecs: %d",
            ext_maps.size(), payloads.size(), video_payload_count, audio_payload_count);
}

}  // namespace rtcpeer
