// What a session reports about one of its tracks, and its network figures.
// Local tracks carry frames and packets sent; remote tracks the receive
// figures. Loss figures are hundredths of a percent, bit rates bit/s.
#pragma once

#include <cstdint>
#include <string>

namespace rtcpeer {

struct AudioTrackStatus {
    uint32_t origin_ssrc = 0;
    std::string label;
    int32_t codec_type = 0;  // 1 when the payload type in use is not among the codecs
    int32_t payload_type = 0;
    int32_t sample_rate = 0;  // 0 when the codec is absent
    int32_t channels = 0;
    int32_t rtt = 0;  // ms
    uint64_t window_bit_rate = 0;
    // Remote: received per second between the last two receiver reports;
    // local: RTP sent per second over the last state window.
    uint64_t report_bit_rate = 0;
    uint8_t frame_rate = 0;
    // Local track.
    uint32_t packets_sent = 0;
    // Remote track.
    uint32_t receive_loss = 0;
    uint32_t report_loss = 0;
    uint32_t received_packets = 0;
    uint32_t lost_packets = 0;
    // Both.
    uint32_t frames = 0;
};

struct VideoTrackStatus {
    uint32_t origin_ssrc = 0;
    std::string label;
    int32_t codec_type = 0;  // 5 when the payload type in use is not among the codecs
    int32_t payload_type = 0;
    std::string profile_level_id;  // empty when the codec has none
    int32_t rtt = 0;
    uint64_t window_bit_rate = 0;
    uint64_t report_bit_rate = 0;
    uint8_t frame_rate = 0;
    // Local track.
    uint32_t packets_sent = 0;
    // Remote track.
    uint32_t receive_loss = 0;
    uint32_t report_loss = 0;
    uint32_t received_packets = 0;
    uint32_t lost_packets = 0;
    uint32_t idr_count = 0;
    uint32_t key_frame_requests = 0;
    uint32_t frozen_count = 0;
    // Both.
    uint32_t frames = 0;
};

struct NetStat {
    const std::string* stream_id = nullptr;  // the session's own string
    int32_t rtt = 0;
    uint64_t send_rate = 0;     // bit/s
    uint64_t receive_rate = 0;  // bit/s
};

}  // namespace rtcpeer
