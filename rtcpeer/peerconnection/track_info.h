// Codec descriptions reported to the host, and the record of one local or
// remote track with the figures the session keeps for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/session_records.h"

namespace rtcpeer {

class VideoRfc3984;

enum AudioCodecType : int32_t {
    kAudioCodecOpus = 0,
    kAudioCodecOther = 1,
};

enum VideoCodecType : int32_t {
    kVideoCodecH264 = 0,
    kVideoCodecHevc = 1,
    kVideoCodecVp8 = 2,
    kVideoCodecVp9 = 3,
    kVideoCodecAv1 = 4,
    kVideoCodecUnknown = 5,  // never enters a map of VideoCodeInfo
};

struct AudioCodeInfo {
    int32_t codec_type = 0;
    int32_t payload_type = 0;
    int32_t sample_rate = 0;  // the clock rate
    int32_t channels = 0;
};

struct VideoCodeInfo {
    int32_t codec_type = 0;
    int32_t payload_type = 0;
    std::string profile_level_id;  // empty when the codec has none
};

// Names compare without regard to case.
int32_t AudioCodecTypeFromName(const std::string& encoding_name);
int32_t VideoCodecTypeFromName(const std::string& encoding_name);

// Per payload type; codecs of an unknown video type are left out.
std::map<uint32_t, AudioCodeInfo> MakeAudioCodeInfoMap(const std::map<uint32_t, RtpMap>& codecs);
std::map<uint32_t, VideoCodeInfo> MakeVideoCodeInfoMap(const std::map<uint32_t, RtpMap>& codecs);

// Fields both track records begin with.
struct TrackInfo {
    uint32_t ssrc = 0;
    uint32_t origin_ssrc = 0;
    uint32_t local_rtx_ssrc = 0;
    uint32_t remote_rtx_ssrc = 0;
    std::string label;
    int32_t media_kind = 0;
    uint64_t window_bit_rate = 0;  // bits per second over the last state window
    uint32_t frame_rate = 0;
    uint32_t report_loss = 0;  // hundredths of a percent
    uint16_t queue_length = 0;
    uint16_t delay = 0;
    uint16_t nack_count = 0;
    uint16_t lost = 0;
    uint64_t last_media_time = 0;
    uint64_t received_packets = 0;
    uint64_t delivered_packets = 0;
    uint64_t frames_at_last_window = 0;
    uint64_t frames = 0;
    uint32_t video_receive_figures[2] = {0, 0};
    std::map<uint32_t, RtpMap> codecs;  // negotiated payload types of this media
    int32_t payload_type = 0;
    int32_t rtx_payload_type = 0;
    uint32_t clock = 0;  // RTP ticks per ms
    uint64_t sent_bits = 0;
    uint64_t report_bit_rate = 0;
    uint64_t network_bits = 0;
    uint64_t media_bits = 0;
    uint32_t receive_loss = 0;
    uint64_t last_report_time = 0;
    uint8_t remb = 0;
    uint8_t transport_cc = 0;
    uint8_t nack = 0;
    uint16_t next_sequence_number = 0;
    uint16_t timestamp_reversals = 0;
};

struct AudioTrackInfo : TrackInfo {
    uint64_t last_rtp_timestamp = 0;
};

struct VideoTrackInfo : TrackInfo {
    uint32_t second_lost = 0;
    uint32_t sps_count = 0;
    uint32_t idr_count = 0;
    uint32_t further_counters[2] = {0, 0};
    uint32_t unused_word = 0;
    uint32_t dropped_frames = 0;
    uint32_t frozen_count = 0;
    uint32_t key_frame_requests = 0;
    // Local video only: created on the first unit sent; shared by copies.
    std::shared_ptr<VideoRfc3984> packetiser;
};

}  // namespace rtcpeer
