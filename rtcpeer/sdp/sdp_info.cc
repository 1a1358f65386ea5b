// The description model and the reader. The reader is line-oriented and
// keyword-driven: every line is offered to every handler in a fixed order, a
// handler acts when its keyword occurs anywhere in the line, and no line is
// rejected. A handler ignores a line with fewer fields than it reads.
#include "sdp/sdp_info.h"

#include "base/log.h"
#include "base/text.h"
#include "sdp/sdp_util.h"

namespace rtcpeer {

namespace {

// A plain substring test, so a keyword counts wherever it appears in a line, including inside
// values.
bool Contains(const std::string& line, SdpKeyword keyword) {
    return line.find(kSdpKeywords[keyword]) != std::string::npos;
}

bool Contains(const std::string& line, const char* text) {
    return line.find(text) != std::string::npos;
}

// The field without its last character (the carriage return of a CRLF line).
std::string DropLastChar(const std::string& field) {
    // Drops the last character whatever it is; an empty field stays empty.
    return field.empty() ? field : field.substr(0, field.size() - 1);
}

}  // namespace

SdpProcess::SdpProcess(std::vector<ExtMap> ext_maps_arg, std::vector<RtpMap> codecs)
    : ext_maps(ext_maps_arg),
      local_codecs(std::move(codecs)),
      supported_ext_maps(std::move(ext_maps_arg)) {}

// Any kind but audio reads the video credentials.
std::string SdpProcess::GetUserName(int32_t kind) const {
    return kind == kMediaAudio ? audio_ufrag : video_ufrag;
}

std::string SdpProcess::GetPwd(int32_t kind) const {
    return kind == kMediaAudio ? audio_pwd : video_pwd;
}

// Audio sets only the audio pair, video only the video pair, and any other kind sets both.
void SdpProcess::SetUserNameAndPwd(const std::string& ufrag, const std::string& pwd, int32_t kind) {
    if (kind != kMediaAudio) {
        video_ufrag = ufrag;
        video_pwd = pwd;
    }
    if (kind != kMediaVideo) {
        audio_ufrag = ufrag;
        audio_pwd = pwd;
    }
}

// Returns the stored copy, which the caller may change in place.
std::vector<ExtMap>& SdpProcess::SetExtMaps(const std::vector<ExtMap>& maps) {
    ext_maps = maps;
    return ext_maps;
}

std::vector<ExtMap>& SdpProcess::SetSupportedExtMaps(const std::vector<ExtMap>& maps) {
    supported_ext_maps = maps;
    return supported_ext_maps;
}

bool SdpProcess::InitWithSdp(const std::string& text, const std::string& media_name) {
    return ProcessSdp(text, media_name);
}

bool SdpProcess::ProcessSdp(const std::string& text, const std::string& media_name) {
    // media_name sets the section type for lines before the first m= line; any name other than
    // audio or video leaves it none.
    int32_t media_type = kMediaNone;
    if (EqualsIgnoreCase(media_name, "audio")) {
        media_type = kMediaAudio;
    } else if (EqualsIgnoreCase(media_name, "video")) {
        media_type = kMediaVideo;
    }
    // Starts at -1 so the first m= line gets index 0.
    int32_t mline_counter = -1;

    // Lines end at line feeds only; a carriage return ending a line stays.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line needs no line feed, and an empty line between two feeds is still offered
        // to every handler.
        std::string line =
            text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;

        RTC_LOG(kLogDebug, "ProcessSdp current line -> %s", line.c_str());
        // Handlers before ReadSdpLineGetMidLineType see the section type of the lines before.
        // Handlers after it see the type that an m= line on this same line opens.
        ReadSdpLineSetOrigin(line);
        // Set once and never cleared by a later line.
        if (Contains(line, kSdpRtcpMux)) {
            rtcp_mux_flag = 1;
        }
        ReadSdpLineSetMediaDirection(line, media_type);
        ReadSdpLineSetProfile(line);
        ReadSdpLineSetFingerprint(line);
        ReadSdpLineSetDtlsRole(line);
        ReadSdpLineSetBundle(line);
        ReadSdpLineGetMidLineType(line, &mline_counter, &media_type);
        if (Contains(line, kSdpCandidate)) {
            ProcessCandidate(Split(line, " :", 0), media_type, line);
        }
        ReadSdpLineSetCrypto(line, media_type);
        ReadSdpLineSetUserNameAndPwd(line, media_type);
        ReadSdpLineSetNewMidLine(line, media_type);
        ReadSdpLineSetSimulcastRid(line, media_type);
        ReadSdpLineSetRtpMapBase(line, media_type);
        ReadSdpLineSetExtMap(line, media_type);
        ReadSdpLineSetRtcpFb(line);
        // A line without the fmtp keyword always reaches the bandwidth and ssrc readers. An fmtp
        // line that is read only in part skips them.
        if (ReadSdpLineSetFmtMap(line)) {
            ReadSdpLineSetBandwidth(line, media_type);
            ReadSdpLineSetSsrc(line);
        }
    }
    return PostProcessInfo();
}

void SdpProcess::ReadSdpLineSetOrigin(const std::string& line) {
    if (!Contains(line, kSdpOrigin)) {
        return;
    }
    // "stereo=1" in an a=fmtp line also holds the keyword; such lines are
    // too short to carry an address type.
    auto fields = Split(line, " ", 6);
    if (fields.size() < 5) {
        return;
    }
    if (EqualsIgnoreCase(fields[4], kSdpKeywords[kSdpIp4])) {
        // Other address types leave network_type as it was.
        network_type = 0;
    } else if (EqualsIgnoreCase(fields[4], kSdpKeywords[kSdpIp6])) {
        network_type = 1;
    }
}

void SdpProcess::ReadSdpLineSetMediaDirection(const std::string& line, int32_t media_type) {
    int32_t direction;
    // Checked in this order, so a line holding more than one direction keeps the first one found.
    // A section that is not audio, including none, writes the video direction.
    if (Contains(line, kSdpRecvOnly)) {
        direction = kRecvOnly;
        RTC_LOG(kLogDebug, "RecvOnly sdp");
    } else if (Contains(line, kSdpSendOnly)) {
        direction = kSendOnly;
        RTC_LOG(kLogDebug, "SendOnly sdp");
    } else if (Contains(line, kSdpSendRecv)) {
        direction = kSendRecv;
        RTC_LOG(kLogDebug, "SendRecv sdp");
    } else {
        return;
    }
    if (media_type == kMediaAudio) {
        audio_direction = direction;
    } else {
        video_direction = direction;
    }
}

void SdpProcess::ReadSdpLineSetProfile(const std::string& line) {
    // Tested before the other profile so a line holding both counts as secure; a line with neither
    // leaves secure_profile unchanged.
    size_t savpf = line.find(kSdpKeywords[kSdpSavpf]);
    if (savpf != std::string::npos) {
        secure_profile = 1;
        RTC_LOG(kLogNotice, "PROFILE %s (SAVPF)", line.substr(savpf).c_str());
    } else if (Contains(line, kSdpAvpf)) {
        secure_profile = 0;
        RTC_LOG(kLogNotice, "PROFILE (avpf)");
    }
}

void SdpProcess::ReadSdpLineSetFingerprint(const std::string& line) {
    if (!Contains(line, kSdpFingerprint)) {
        return;
    }
    auto fields = Split(line, ":", 1);
    if (fields.size() < 2) {
        return;
    }
    // parts[0] is the hash name and parts[1] the value; a fingerprint with fewer than two
    // blank-separated parts is ignored.
    auto parts = Split(fields[1], " ", 0);
    if (parts.size() < 2) {
        return;
    }
    fingerprint_hash = parts[0];
    fingerprint = parts[1];
    fingerprint_flag = 1;
    RTC_LOG(kLogDebug, "Fingerprint %s ", fingerprint.c_str());
}

void SdpProcess::ReadSdpLineSetDtlsRole(const std::string& line) {
    if (!Contains(line, kSdpSetup)) {
        return;
    }
    auto fields = Split(line, ":", 1);
    if (fields.size() < 2) {
        return;
    }
    // "passive" is tested first because it contains "active"; any other value, actpass included,
    // becomes actpass.
    if (Contains(fields[1], "passive")) {
        dtls_role = kSetupPassive;
        RTC_LOG(kLogDebug, "Dtls passive");
    } else if (Contains(fields[1], "active")) {
        dtls_role = kSetupActive;
        RTC_LOG(kLogDebug, "Dtls active");
    } else {
        dtls_role = kSetupActpass;
        RTC_LOG(kLogDebug, "Dtls actpass");
    }
}

void SdpProcess::ReadSdpLineSetBundle(const std::string& line) {
    if (!Contains(line, kSdpGroup)) {
        return;
    }
    // In "a=group:BUNDLE 0 1" fields[1] is BUNDLE and the tags are 0 and 1; the carriage return is
    // a separator, so it never sticks to the last tag.
    auto fields = Split(line, ":  \r\n", 10);
    if (fields.size() < 2) {
        return;
    }
    if (fields[1] == "BUNDLE") {
        bundle_flag = 1;
        RTC_LOG(kLogDebug, "BUNDLE sdp");
    }
    // Other semantics (LS) add their tags too, without the bundle flag.
    for (size_t i = 2; i < fields.size(); ++i) {
        // Tags start with no media type; a later a=mid line with the same tag fills it in.
        bundle_tags.emplace_back(fields[i], kMediaNone);
        RTC_LOG(kLogDebug, "Adding %s to bundle vector", fields[i].c_str());
    }
}

void SdpProcess::ReadSdpLineGetMidLineType(const std::string& line, int32_t* mline_counter,
                                           int32_t* media_type) {
    // Each audio or video m= line advances the counter, and a later section of the same type
    // overwrites the stored index.
    if (Contains(line, kSdpMediaVideo)) {
        ++*mline_counter;
        video_mline_index = *mline_counter;
        RTC_LOG(kLogDebug, "sdp has video, mline = %d", video_mline_index);
        has_video = 1;
        *media_type = kMediaVideo;
        media_order.push_back(kMediaVideo);
    }
    if (Contains(line, kSdpMediaAudio)) {
        ++*mline_counter;
        audio_mline_index = *mline_counter;
        RTC_LOG(kLogDebug, "sdp has audio, mline = %d", audio_mline_index);
        *media_type = kMediaAudio;
        has_audio = 1;
        media_order.push_back(kMediaAudio);
    }
    // Any other m= line (m=application) changes nothing: its attribute lines
    // count for the section before it.
}

void SdpProcess::ProcessCandidate(const std::vector<std::string>& fields, int32_t media_type,
                                  const std::string& line) {
    // An IPv6 address is cut at its colons, so its line fails the "typ" test
    // below: the library's socket is IPv4 only.
    if (fields.size() < 9) {
        return;
    }
    CandidateInfo candidate;
    candidate.media_index = media_type;
    candidate.foundation = fields[1];
    candidate.component = SdpReadU32(fields[2]);
    candidate.transport = fields[3];
    RTC_LOG(kLogDebug, "candidate.netProtocol=%s", candidate.transport.c_str());
    // Any transport other than UDP, such as TCP, drops the candidate.
    if (candidate.transport != "UDP" && candidate.transport != "udp") {
        return;
    }
    candidate.priority = SdpReadU32(fields[4]);
    candidate.host_address = fields[5];
    candidate.host_port = static_cast<int32_t>(SdpReadU32(fields[6]));
    if (fields[7] != "typ") {
        return;
    }
    // A type that ends a CRLF line carries the carriage return and stays host.
    candidate.type = kCandidateHost;
    for (int32_t i = 0; i < 4; ++i) {
        if (fields[8] == kCandidateTypeNames[i]) {
            candidate.type = i;
            break;
        }
    }
    RTC_LOG(kLogDebug,
            "Candidate Info: foundation=%s, componentId=%u, netProtocol=%s, priority=%u, "
            "hostAddress=%s, hostPort=%u, hostType=%u",
            candidate.foundation.c_str(), candidate.component, candidate.transport.c_str(),
            candidate.priority, candidate.host_address.c_str(),
            static_cast<uint32_t>(candidate.host_port), static_cast<uint32_t>(candidate.type));
    // A srflx or relay candidate without its related address and port is dropped entirely; host
    // and other types are kept without them.
    if (candidate.type == kCandidateSrflx || candidate.type == kCandidateRelay) {
        if (fields.size() < 13) {
            return;
        }
        candidate.related_address = fields[10];
        candidate.related_port = static_cast<int32_t>(SdpReadU32(fields[12]));
        // Only srflx and relay candidates copy the bundle flag as read so far.
        candidate.bundle_flag = bundle_flag;
        RTC_LOG(kLogDebug, "Parsing raddr srlfx or relay %s, %u ",
                candidate.related_address.c_str(), static_cast<uint32_t>(candidate.related_port));
    }
    // Keeps the whole line, carriage return included.
    candidate.attribute_text = line;
    candidates.push_back(std::move(candidate));
}

void SdpProcess::ReadSdpLineSetCrypto(const std::string& line, int32_t media_type) {
    if (!Contains(line, kSdpCrypto)) {
        return;
    }
    // "a=crypto:1 <suite> inline:<key>" splits into a=crypto, 1, the suite, inline and the key
    // text at fields[4].
    auto fields = Split(line, " :", 0);
    if (fields.size() < 5) {
        return;
    }
    CryptoInfo crypto;
    crypto.cipher_suite = fields[2];
    crypto.key_params = fields[4];
    // Tagged with the section type it appeared in.
    crypto.media_index = media_type;
    RTC_LOG(kLogDebug, "Crypto Info: %s %s %d", crypto.cipher_suite.c_str(),
            crypto.key_params.c_str(), media_type);
    crypto_keys.push_back(std::move(crypto));
}

void SdpProcess::ReadSdpLineSetUserNameAndPwd(const std::string& line, int32_t media_type) {
    auto value_of = [](const std::string& text, std::string* value) {
        auto fields = Split(text, ":", 1);
        if (fields.size() < 2) {
            return false;
        }
        // Cutting at the first carriage return or line feed leaves the value without the CRLF
        // ending.
        auto cut = Split(fields[1], "\r\n", 1);
        *value = cut.empty() ? std::string() : cut[0];
        return true;
    };
    std::string value;
    // Credentials outside any audio or video section go to video.
    if (Contains(line, kSdpIceUfrag) && value_of(line, &value)) {
        if (media_type == kMediaVideo) {
            video_ufrag = value;
            RTC_LOG(kLogDebug, "ICE Video username: %s", value.c_str());
        } else if (media_type == kMediaAudio) {
            audio_ufrag = value;
            RTC_LOG(kLogDebug, "ICE Audio username: %s", value.c_str());
        } else {
            RTC_LOG(kLogDebug, "Unknown media type for ICE credentials, looks like Firefox");
            video_ufrag = value;
        }
    }
    if (Contains(line, kSdpIcePwd) && value_of(line, &value)) {
        if (media_type == kMediaVideo) {
            video_pwd = value;
            RTC_LOG(kLogDebug, "ICE Video password: %s", value.c_str());
        } else if (media_type == kMediaAudio) {
            audio_pwd = value;
            RTC_LOG(kLogDebug, "ICE Audio password: %s", value.c_str());
        } else {
            RTC_LOG(kLogDebug, "Unknown media type for ICE credentials, looks like Firefox");
            video_pwd = value;
        }
    }
}

void SdpProcess::ReadSdpLineSetNewMidLine(const std::string& line, int32_t media_type) {
    if (!Contains(line, kSdpMid)) {
        return;
    }
    auto fields = Split(line, ": \r\n", 4);
    // An a=mid line is ignored until a BUNDLE group has been seen.
    if (fields.size() < 2 || !bundle_flag) {
        RTC_LOG(kLogWarning, "Unexpected size of a=mid element");
        return;
    }
    for (auto& tag : bundle_tags) {
        // Exact string match; every tag with that name gets the section's type.
        if (tag.tag == fields[1]) {
            tag.media_type = media_type;
            RTC_LOG(kLogDebug, "Setting tag %s to mediaType %d", tag.tag.c_str(), media_type);
        }
    }
}

void SdpProcess::ReadSdpLineSetSimulcastRid(const std::string& line, int32_t media_type) {
    if (!Contains(line, kSdpRid)) {
        return;
    }
    // Only video sections record rids; a rid outside any section is dropped without a log.
    if (media_type == kMediaAudio) {
        RTC_LOG(kLogDebug, "audio shouldn't have simulcast rid! - ignoring this sdp line");
        return;
    }
    if (media_type != kMediaVideo) {
        return;
    }
    auto fields = Split(line, ":", 2);
    if (fields.size() < 2) {
        return;
    }
    size_t blank = fields[1].find(' ');
    if (blank == std::string::npos) {
        RTC_LOG(kLogDebug, "invalid rid syntax: missing delimiter");
        return;
    }
    std::string id = fields[1].substr(0, blank);
    // Takes up to four characters after the first blank and compares them case-insensitively:
    // "a=rid:h send" gives id h and direction send.
    std::string word = fields[1].substr(blank + 1, 4);
    if (EqualsIgnoreCase(word, "send")) {
        rids.emplace_back(id, kRidSend);
        RTC_LOG(kLogDebug, "message: added simulcast rid send, id: %s", id.c_str());
    } else if (EqualsIgnoreCase(word, "recv")) {
        rids.emplace_back(id, kRidRecv);
        RTC_LOG(kLogDebug, "message: added simulcast rid recv, id: %s", id.c_str());
    } else {
        RTC_LOG(kLogDebug, "message: invalid rid syntax: unknown direction %s length: %d",
                word.c_str(), static_cast<int>(word.size()));
    }
}

void SdpProcess::ReadSdpLineSetRtpMapBase(const std::string& line, int32_t media_type) {
    if (!Contains(line, kSdpRtpMap)) {
        return;
    }
    // "a=rtpmap:111 opus/48000/2" gives five fields with 2 channels; "a=rtpmap:96 VP8/90000" gives
    // four, and channels default to 2.
    auto fields = Split(line, " :/\r\n", 5);
    if (fields.size() < 4) {
        return;
    }
    uint32_t pt = SdpReadU32(fields[1]);
    const std::string& name = fields[2];
    uint32_t clock = SdpReadU32(fields[3]);
    int32_t channels = fields.size() == 5 ? SdpReadI32(fields[4]) : 2;
    auto found = parsed_payloads.find(pt);
    // An entry made earlier by an rtcp-fb or fmtp line keeps its feedback and format parameters;
    // only its identity fields are filled in.
    if (found != parsed_payloads.end()) {
        RtpMap& entry = found->second;
        entry.payload_type = static_cast<int32_t>(pt);
        entry.encoding_name = name;
        entry.clock_rate = clock;
        entry.media_kind = media_type;
        entry.channels = channels;
        RTC_LOG(kLogDebug, "message: updating parsed ptmap to vector, pt: %u, name %s, clock %u",
                pt, name.c_str(), clock);
    } else {
        RTC_LOG(kLogDebug,
                "message: adding parsed ptmap to vector, pt: %u, name %s, clock %u chn_num:%u "
                "size:%d",
                pt, name.c_str(), clock, static_cast<uint32_t>(channels),
                static_cast<int>(fields.size()));
        parsed_payloads[pt] = RtpMap(static_cast<int32_t>(pt), name, clock, media_type, channels);
    }
}

void SdpProcess::ReadSdpLineSetExtMap(const std::string& line, int32_t media_type) {
    if (!Contains(line, kSdpExtMap)) {
        return;
    }
    // fields[2] is the id and fields[3] the URI, appended with the section type even when an equal
    // entry is already present.
    auto fields = Split(line, " :=", 3);
    if (fields.size() < 4) {
        return;
    }
    // "a=extmap:2/recvonly uri" reads as id 2.
    ext_maps.emplace_back(static_cast<int32_t>(SdpReadU32(fields[2])), DropLastChar(fields[3]),
                          media_type);
}

void SdpProcess::ReadSdpLineSetRtcpFb(const std::string& line) {
    if (!Contains(line, kSdpRtcpFb)) {
        return;
    }
    // fields[1] is the payload type and fields[2] the feedback value.
    auto fields = Split(line, " :", 2);
    if (fields.size() < 3) {
        return;
    }
    // The wildcard "*" reads as payload type 0.
    uint32_t pt = SdpReadU32(fields[1]);
    std::string value = DropLastChar(fields[2]);
    auto found = parsed_payloads.find(pt);
    if (found == parsed_payloads.end()) {
        // A placeholder with no name, clock rate 0 and no media kind. An rtpmap line for the same
        // payload type fills it in; otherwise its kind stays none.
        found = parsed_payloads.emplace(pt, RtpMap(static_cast<int32_t>(pt), "", 0, kMediaNone, 2))
                    .first;
    }
    // Values are appended, so a repeated line adds a duplicate.
    found->second.feedback.push_back(value);
}

bool SdpProcess::ReadSdpLineSetFmtMap(const std::string& line) {
    if (!Contains(line, kSdpFmtp)) {
        // A line without the keyword counts as read.
        return true;
    }
    // "a=fmtp:111 minptime=10;useinbandfec=1" gives payload type 111 and the parameters minptime
    // and useinbandfec.
    auto fields = Split(line, " :;", 40);
    if (fields.size() < 3) {
        return false;
    }
    uint32_t pt = SdpReadU32(fields[1]);
    for (size_t i = 2; i < fields.size(); ++i) {
        // Only the last field carries the line ending, so only it is trimmed.
        std::string field = i + 1 == fields.size() ? DropLastChar(fields[i]) : fields[i];
        auto parts = Split(field, "=", 40);
        std::string name;
        std::string value;
        if (parts.size() == 1) {
            // A field without "=" is stored under the name "none".
            name = "none";
            value = parts[0];
        } else if (parts.size() == 2) {
            name = parts[0];
            value = parts[1];
        } else {
            // An empty parameter, or a value that itself holds "=": the rest
            // of the line is left, the parameters before it stay.
            return false;
        }
        RTC_LOG(kLogDebug, "message: Parsing format parameter, option: %s, value: %s, pt: %u",
                name.c_str(), value.c_str(), pt);
        auto found = parsed_payloads.find(pt);
        if (found == parsed_payloads.end()) {
            found =
                parsed_payloads.emplace(pt, RtpMap(static_cast<int32_t>(pt), "", 0, kMediaNone, 2))
                    .first;
        }
        // A repeated name overwrites the earlier value.
        found->second.format_params[name] = value;
    }
    return true;
}

void SdpProcess::ReadSdpLineSetBandwidth(const std::string& line, int32_t media_type) {
    // Only read inside a video section, from the field after the colon of a line such as
    // "b=AS:2000".
    if (media_type != kMediaVideo || !Contains(line, kSdpBandwidth)) {
        return;
    }
    auto fields = Split(line, ":", 2);
    if (fields.size() < 2) {
        return;
    }
    video_bandwidth = SdpReadU32(fields[1]);
    RTC_LOG(kLogDebug, "Bandwidth for video detected %u", video_bandwidth);
}

void SdpProcess::ReadSdpLineSetSsrc(const std::string& line) {
    if (!Contains(line, kSdpSsrc)) {
        return;
    }
    // Only "a=ssrc:<ssrc> <attribute>:<value>"; cname, msid and lines with a
    // stream and a track are not used.
    auto fields = Split(line, " :", 5);
    // Needs exactly four fields: "a=ssrc:1234 label:cam" splits into a=ssrc, 1234, label and cam.
    // Four-field lines such as cname reach the check below but match neither attribute.
    if (fields.size() != 4) {
        return;
    }
    if (EqualsIgnoreCase(fields[2], "mslabel")) {
        media_stream_label = fields[3];
    } else if (EqualsIgnoreCase(fields[2], "label")) {
        uint32_t ssrc = SdpReadU32(fields[1]);
        // Label lines before the m=video line count as audio.
        if (has_video) {
            video_labels[fields[3]].push_back(ssrc);
            RTC_LOG(kLogDebug, "ms %s add video ssrc %u label %s", media_stream_label.c_str(), ssrc,
                    fields[3].c_str());
        } else {
            audio_labels[fields[3]] = ssrc;
            RTC_LOG(kLogDebug, "ms %s add audio ssrc %u label %s", media_stream_label.c_str(), ssrc,
                    fields[3].c_str());
        }
    }
}

}  // namespace rtcpeer
