/*
 * Turns the negotiated RTP maps of a track into the codec descriptions the host is given, naming
 * each codec type by a case-insensitive match of its encoding name. The audio map keeps every
 * entry, and any name other than opus becomes kAudioCodecOther. The video map leaves out names the
 * table does not list, so kVideoCodecUnknown never reaches the host.
 */
#include "peerconnection/track_info.h"

#include "base/text.h"

namespace rtcpeer {

namespace {

struct VideoCodecName {
    const char* name;
    int32_t type;
};

// Searched in order and the names all differ, so at most one entry can match a given name.
const VideoCodecName kVideoCodecNames[] = {
    {"H264", kVideoCodecH264}, {"HEVC", kVideoCodecHevc}, {"VP8", kVideoCodecVp8},
    {"VP9", kVideoCodecVp9},   {"AV1", kVideoCodecAv1},
};

}  // namespace

int32_t AudioCodecTypeFromName(const std::string& encoding_name) {
    return EqualsIgnoreCase(encoding_name, "opus") ? kAudioCodecOpus : kAudioCodecOther;
}

int32_t VideoCodecTypeFromName(const std::string& encoding_name) {
    for (const auto& codec : kVideoCodecNames) {
        if (EqualsIgnoreCase(encoding_name, codec.name)) {
            return codec.type;
        }
    }
    return kVideoCodecUnknown;
}

std::map<uint32_t, AudioCodeInfo> MakeAudioCodeInfoMap(const std::map<uint32_t, RtpMap>& codecs) {
    std::map<uint32_t, AudioCodeInfo> out;
    // The output is keyed by the input map's key, while the payload_type field is copied from the
    // RtpMap itself; the two are separate values.
    for (const auto& [payload_type, codec] : codecs) {
        AudioCodeInfo info;
        info.codec_type = AudioCodecTypeFromName(codec.encoding_name);
        info.payload_type = codec.payload_type;
        info.sample_rate = static_cast<int32_t>(codec.clock_rate);
        info.channels = codec.channels;
        out[payload_type] = info;
    }
    return out;
}

std::map<uint32_t, VideoCodeInfo> MakeVideoCodeInfoMap(const std::map<uint32_t, RtpMap>& codecs) {
    std::map<uint32_t, VideoCodeInfo> out;
    for (const auto& [payload_type, codec] : codecs) {
        int32_t type = VideoCodecTypeFromName(codec.encoding_name);
        // A name with no table entry, such as "rtx", is skipped here rather than stored as
        // unknown.
        if (type == kVideoCodecUnknown) {
            continue;
        }
        VideoCodeInfo info;
        info.codec_type = type;
        info.payload_type = codec.payload_type;
        // Only the profile-level-id format parameter is carried over; without it the field stays
        // empty.
        auto plid = codec.format_params.find("profile-level-id");
        if (plid != codec.format_params.end()) {
            info.profile_level_id = plid->second;
        }
        out[payload_type] = info;
    }
    return out;
}

}  // namespace rtcpeer
