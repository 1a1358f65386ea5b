// Status queries about the session's tracks, its network figures and the
// state report it writes to the log every two seconds.
#include <cstdarg>
#include <cstdio>

#include "base/log.h"
#include "base/sock_addr.h"
#include "peerconnection/peer_connection.h"

namespace rtcpeer {

namespace {

// The state report's window: rates are per second over this many ms.
constexpr uint64_t kStateWindowMs = 2000;

// Fills per-track status records for the query methods, returns the session's network figures, and
// writes a multi-line state report to the log. LogState runs at most once per kStateWindowMs.
// Through LogTrackWindow it turns each track's counters into per-second rates, and the status
// queries read those rates, so a query returns the figures from the latest report. Report text
// builds up in state_log_ through StateLogAppend, which flushes to the log whenever the next line
// would not fit, and LogState flushes the rest at its end. QueryNetStat refreshes rtt_ from rtcp_
// and returns the send and receive rates that LogStateGeneral last computed.
const char* StateName(int32_t state) {
    static const char* const kNames[] = {"Init",     "SDP",       "Candidate", "ICE",
                                         "ICE_DONE", "Connected", "Running",   "ExitRoom"};
    return state >= 0 && state <= kSessionExitRoom ? kNames[state] : "ERR";
}

// Only 0 and 1 are known network types; any other value prints as "ERR".
const char* NetTypeName(int32_t type) {
    return type == 0 ? "IPV4" : type == 1 ? "IPV6" : "ERR";
}

// The range check keeps an unknown state from indexing past the three names; such a state prints
// as "ERR".
const char* BwStateName(int32_t state) {
    static const char* const kNames[] = {"BwNormal", "BwUnderusing", "BwOverusing"};
    return state >= 0 && state <= 2 ? kNames[state] : "ERR";
}

const char* Flag(uint8_t value) {
    return value != 0 ? "Y" : "N";
}

// The cast makes each 64-bit value match the %llu conversions in the report, whichever type
// uint64_t is on the platform.
unsigned long long Ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// Looks up the track's current payload_type in its own codec map. It returns nullptr when that
// payload type is not in the map, and callers then fall back to defaults.
const RtpMap* CodecInUse(const TrackInfo& track) {
    auto found = track.codecs.find(static_cast<uint32_t>(track.payload_type));
    return found == track.codecs.end() ? nullptr : &found->second;
}

// With no codec in use the report shows an empty name, as "<>".
const char* CodecName(const TrackInfo& track) {
    const RtpMap* codec = CodecInUse(track);
    return codec != nullptr ? codec->encoding_name.c_str() : "";
}

// Fields both status records share.
template <typename Status>
void FillCommon(const TrackInfo& track, int32_t rtt, bool local, Status* out) {
    // Status is AudioTrackStatus or VideoTrackStatus. Both branches below compile for each of
    // them, so both types need every field written here. The branch that is not taken leaves its
    // fields as the caller had them.
    out->origin_ssrc = track.origin_ssrc;
    out->label = track.label;
    out->payload_type = track.payload_type;
    out->rtt = rtt;
    out->window_bit_rate = track.window_bit_rate;
    out->report_bit_rate = track.report_bit_rate;
    // Only the low 8 bits are kept: a computed rate of 300 fps would read as 44.
    out->frame_rate = static_cast<uint8_t>(track.frame_rate & 0xFF);
    out->frames = static_cast<uint32_t>(track.frames);
    if (local) {
        out->packets_sent = static_cast<uint32_t>(track.delivered_packets);
    } else {
        out->receive_loss = track.receive_loss;
        out->report_loss = track.report_loss;
        out->received_packets = static_cast<uint32_t>(track.received_packets);
        out->lost_packets = track.lost;
    }
}

}  // namespace

// ------------------------------------------------------------ status queries

void PeerConnection::FillStatus(const TrackInfo& track, AudioTrackStatus* out, bool local) const {
    // When the payload type is not in the codec map, the codec type becomes kAudioCodecOther and
    // the sample rate and channels become 0.
    FillCommon(track, rtt_, local, out);
    const RtpMap* codec = CodecInUse(track);
    out->codec_type = codec != nullptr ? AudioCodecTypeFromName(codec->encoding_name)
                                       : static_cast<int32_t>(kAudioCodecOther);
    // The sample rate is the rtpmap clock rate, taken as given.
    out->sample_rate = codec != nullptr ? static_cast<int32_t>(codec->clock_rate) : 0;
    out->channels = codec != nullptr ? codec->channels : 0;
}

void PeerConnection::FillStatus(const TrackInfo& track, VideoTrackStatus* out, bool local) const {
    FillCommon(track, rtt_, local, out);
    const RtpMap* codec = CodecInUse(track);
    out->codec_type = codec != nullptr ? VideoCodecTypeFromName(codec->encoding_name)
                                       : static_cast<int32_t>(kVideoCodecUnknown);
    // Cleared first, so a reused record keeps no old profile when the codec has no
    // profile-level-id.
    out->profile_level_id.clear();
    if (codec != nullptr) {
        auto profile = codec->format_params.find("profile-level-id");
        if (profile != codec->format_params.end()) {
            out->profile_level_id = profile->second;
        }
    }
    // The downcast is guarded by media_kind, because GetRemoteTrack can return an audio track
    // here. Local video tracks do not fill these three counters.
    if (!local && track.media_kind == kMediaVideo) {
        const auto& video = static_cast<const VideoTrackInfo&>(track);
        out->idr_count = video.idr_count;
        out->key_frame_requests = video.key_frame_requests;
        out->frozen_count = video.frozen_count;
    }
}

// The kind of record names what is filled, not the table searched: remote
// video first (also by a retransmission SSRC), then remote audio.
int32_t PeerConnection::GetRemoteVideoTrackStatus(uint32_t ssrc, VideoTrackStatus* out) {
    // When the SSRC finds an audio track, the media_kind check in FillStatus skips the video-only
    // counters.
    TrackInfo* track = GetRemoteTrack(ssrc);
    // Returns -1 for an unknown SSRC or a null record, and writes nothing.
    if (track == nullptr || out == nullptr) {
        return -1;
    }
    FillStatus(*track, out, false);
    return 0;
}

// The lookup tries video first, so an SSRC present in both remote tables fills from the video
// track.
int32_t PeerConnection::GetRemoteAudioTrackStatus(uint32_t ssrc, AudioTrackStatus* out) {
    TrackInfo* track = GetRemoteTrack(ssrc);
    if (track == nullptr || out == nullptr) {
        return -1;
    }
    FillStatus(*track, out, false);
    return 0;
}

// Local lookup tries audio first, then video.
int32_t PeerConnection::GetLocalVideoTrackStatus(uint32_t ssrc, VideoTrackStatus* out) {
    TrackInfo* track = GetLocalTrack(ssrc);
    if (track == nullptr || out == nullptr) {
        return -1;
    }
    FillStatus(*track, out, true);
    return 0;
}

int32_t PeerConnection::GetLocalAudioTrackStatus(uint32_t ssrc, AudioTrackStatus* out) {
    TrackInfo* track = GetLocalTrack(ssrc);
    if (track == nullptr || out == nullptr) {
        return -1;
    }
    FillStatus(*track, out, true);
    return 0;
}

// rtt_ is refreshed here, so later FillStatus calls report this value. Without rtcp_ the previous
// value stays.
int32_t PeerConnection::QueryNetStat(NetStat* out) {
    if (out == nullptr) {
        return -1;
    }
    if (rtcp_) {
        rtt_ = rtcp_->GetRtt();
    }
    // Hands out a pointer to the member string, which is valid only while this PeerConnection
    // lives.
    out->stream_id = &stream_id_;
    out->rtt = rtt_;
    out->send_rate = send_rate_;
    out->receive_rate = receive_rate_;
    return 0;
}

// ---------------------------------------------------------------- state log

void PeerConnection::StateLogFlush() {
    // Emits the buffer only if it holds text, then always resets it to empty.
    if (state_log_length_ > 0) {
        RTC_LOG(kLogNotice, "%s", state_log_);
    }
    state_log_length_ = 0;
    state_log_[0] = '\0';
}

// A line that does not fit the report's buffer any more starts the next
// record, so that no text is cut.
void PeerConnection::StateLogAppend(const char* format, ...) {
    // There are at most two tries. The first writes into the remaining room. If the line does not
    // fit and the buffer already holds text, the partial write is dropped, the buffer is flushed,
    // and the second try writes into the empty buffer. For example, with 100 bytes of room and a
    // 150-character line, vsnprintf returns 150, the report so far is logged, and the line starts
    // the next record.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const size_t room = kStateLogBytes - state_log_length_;
        va_list args;
        // Started anew on each try, because the first vsnprintf consumes the argument list.
        va_start(args, format);
        const int n = std::vsnprintf(state_log_ + state_log_length_, room, format, args);
        va_end(args);
        // On an encoding error, whatever was partly written is cut off by restoring the
        // terminator.
        if (n < 0) {
            state_log_[state_log_length_] = '\0';
            return;
        }
        // n excludes the terminator, so n equal to room means the line is one byte short of
        // fitting.
        if (static_cast<size_t>(n) < room) {
            state_log_length_ += static_cast<size_t>(n);
            return;
        }
        if (state_log_length_ == 0) {
            // Longer than the whole buffer: logged cut (vsnprintf wrote
            // what fits).
            state_log_length_ = room - 1;
            StateLogFlush();
            return;
        }
        // Removes the cut text vsnprintf left after the old end, so the flushed record ends on a
        // whole line.
        state_log_[state_log_length_] = '\0';
        StateLogFlush();
    }
}

void PeerConnection::LogStateGeneral() {
    char address[64] = "0.0.0.0";
    const auto* remote = reinterpret_cast<const sockaddr*>(&remote_sockaddr_);
    // A nonzero result counts as failure; the buffer may hold partial text, so it is rewritten.
    if (SockAddrToString(remote, address, sizeof(address)) != 0) {
        std::snprintf(address, sizeof(address), "0.0.0.0");
    }
    const unsigned port = GetSockAddrPort(remote);
    // Bits counted since the last report become bits per second. For example, 4,096,000 bits gives
    // 2,048,000, which prints as 2000 kbps after dividing by 1024. The counters are reset so the
    // next window starts at zero.
    receive_rate_ = received_bits_ * 1000 / kStateWindowMs;
    received_bits_ = 0;
    send_rate_ = sent_bits_ * 1000 / kStateWindowMs;
    sent_bits_ = 0;
    StateLogAppend("\r\n stream[%s]\r\n", stream_id_.c_str());
    StateLogAppend(" state:%s SDES:%s AVPF:%s heart[enter:%llu ice:%llu]ms\r\n", StateName(state_),
                   Flag(use_sdes_), Flag(use_avpf_), Ull(init_time_), Ull(last_ice_time_));
    StateLogAppend(
        " remote[%s-%s:%u] rtt:%ums realbitrate:[R:%ukbps S:%ukbps]rbe:%ukbps bw_state:%s\r\n",
        NetTypeName(remote_addr_.net_type), address, port, static_cast<unsigned>(rtt_),
        static_cast<unsigned>(receive_rate_ / 1024), static_cast<unsigned>(send_rate_ / 1024),
        last_remb_bitrate_ / 1024, BwStateName(bw_state_));
    StateLogAppend(
        " total_recv:%u illegal:%u illegal_ssrc:%u unprotect_err[rtp:%u|rtcp:%u] unknow:%u "
        "unchecked_source:%u\r\n",
        counters_.total_received, counters_.illegal, counters_.unknown_ssrc,
        counters_.rtp_unprotect_errors, counters_.rtcp_unprotect_errors, counters_.unknown,
        counters_.unchecked_source);
}

// Frame rate is frames since the last window per second: 120 new frames gives 120*1000/2000 = 60.
// Only local tracks derive report_bit_rate here from network_bits.
void PeerConnection::LogTrackWindow(TrackInfo& track, bool local) {
    track.frame_rate =
        static_cast<uint32_t>((track.frames - track.frames_at_last_window) * 1000 / kStateWindowMs);
    track.frames_at_last_window = track.frames;
    track.window_bit_rate = track.media_bits * 1000 / kStateWindowMs;
    track.media_bits = 0;
    if (local) {
        track.report_bit_rate = track.network_bits * 1000 / kStateWindowMs;
        track.network_bits = 0;
    }
}

// A non-null video selects the video layout with RTX fields. LogState passes the same object as
// track.
void PeerConnection::LogLocalTrack(TrackInfo& track, const VideoTrackInfo* video) {
    LogTrackWindow(track, true);
    if (video != nullptr) {
        StateLogAppend(" <%s> ts:%llums roll[%u] origin[ssrc:%u pt:%u] rtx[ssrc:%u pt:%u] \r\n",
                       CodecName(track), Ull(track.last_media_time), track.timestamp_reversals,
                       track.ssrc, static_cast<unsigned>(track.payload_type), track.local_rtx_ssrc,
                       static_cast<unsigned>(track.rtx_payload_type));
    } else {
        StateLogAppend(" <%s> ts:%llums roll[%u] origin[ssrc :%u pt:%u]\r\n", CodecName(track),
                       Ull(track.last_media_time), track.timestamp_reversals, track.ssrc,
                       static_cast<unsigned>(track.payload_type));
    }
    // The two formats differ only in a line break between the feedback and network parts.
    StateLogAppend(video != nullptr ? " feedback [remb:%s transcc:%s nack:%s]\r\n network  "
                                      "[fr:%u bitrate:%llu->%llukbps loss:%.2f%%]\r\n"
                                    : " feedback [remb:%s transcc:%s nack:%s] network  "
                                      "[fr:%u bitrate:%llu->%llukbps loss:%.2f%%]\r\n",
                   Flag(track.remb), Flag(track.transport_cc), Flag(track.nack), track.frame_rate,
                   Ull(track.window_bit_rate / 1024), Ull(track.report_bit_rate / 1024),
                   track.report_loss / 100.0);
    StateLogAppend(" flow     [rtp:%llu pop_frame:%llu]\r\n", Ull(track.delivered_packets),
                   Ull(track.frames));
    // Without sender_, the figures printed are those send holds from construction.
    RtpSendStat send;
    if (sender_) {
        sender_->GetSendStat(track.ssrc, &send);
    }
    // The history span in RTP ticks is divided by ticks per millisecond. For example, 180000 ticks
    // on the 90-tick video clock is 2000 ms. A zero clock gives 0 instead of dividing.
    const uint32_t hold_ms = track.clock != 0 ? send.timestamp_span / track.clock : 0;
    StateLogAppend(" nack     [ok:%u bad:%u len:%u hold:%ums]\r\n", send.resends, send.nack_misses,
                   send.history_span, hold_ms);
}

// Remote tracks print origin_ssrc, the SSRC the remote sends, where local tracks print their own
// ssrc.
void PeerConnection::LogRemoteTrack(TrackInfo& track, const VideoTrackInfo* video) {
    LogTrackWindow(track, false);
    if (video != nullptr) {
        StateLogAppend(" <%s> ts:%llums roll[%u] origin[ssrc:%u pt:%u] rtx[ssrc:%u pt:%u] \r\n",
                       CodecName(track), Ull(track.last_media_time), track.timestamp_reversals,
                       track.origin_ssrc, static_cast<unsigned>(track.payload_type),
                       track.remote_rtx_ssrc, static_cast<unsigned>(track.rtx_payload_type));
        // Only video has second_lost, so the nack queue line differs from the audio one.
        StateLogAppend(
            " feedback [remb:%s transcc:%s nack:%s]\r\n network  [fr:%u "
            "bitrate:%llu->%llukbps loss:%.2f%%->%.2f%%]\r\n nackque  [Len:%u delay:%ums "
            "nack:%u lost:%u-%u]\r\n",
            Flag(track.remb), Flag(track.transport_cc), Flag(track.nack), track.frame_rate,
            Ull(track.window_bit_rate / 1024), Ull(track.report_bit_rate / 1024),
            track.receive_loss / 100.0, track.report_loss / 100.0, track.queue_length, track.delay,
            track.nack_count, track.lost, video->second_lost);
        StateLogAppend(
            " flow     [recv:%llu pop:%llu drop:%u pli:%u sps:%u idr:%u frozen:%u "
            "pop_frame:%llu]\r\n",
            Ull(track.received_packets), Ull(track.delivered_packets), video->dropped_frames,
            video->key_frame_requests, video->sps_count, video->idr_count, video->frozen_count,
            Ull(track.frames));
        return;
    }
    StateLogAppend(" <%s> ts:%llums roll[%u] origin[ssrc :%u pt:%u]\r\n", CodecName(track),
                   Ull(track.last_media_time), track.timestamp_reversals, track.origin_ssrc,
                   static_cast<unsigned>(track.payload_type));
    StateLogAppend(
        " feedback [remb:%s transcc:%s nack:%s] network  [fr:%u bitrate:%llu->%llukbps "
        "loss:%.2f%%->%.2f%%]\r\n nackque  [Len:%u delay:%ums nack:%u lost:%u]\r\n",
        Flag(track.remb), Flag(track.transport_cc), Flag(track.nack), track.frame_rate,
        Ull(track.window_bit_rate / 1024), Ull(track.report_bit_rate / 1024),
        track.receive_loss / 100.0, track.report_loss / 100.0, track.queue_length, track.delay,
        track.nack_count, track.lost);
    StateLogAppend(" flow     [recv:%llu pop:%llu pop_frame:%llu]\r\n", Ull(track.received_packets),
                   Ull(track.delivered_packets), Ull(track.frames));
}

// The first call, with last_state_log_ still 0, always runs. After that, a call runs only once
// 2000 ms have passed: last 10000 and now 11999 is skipped, now 12000 runs.
void PeerConnection::LogState() {
    if (last_state_log_ != 0 && now_ - last_state_log_ < kStateWindowMs) {
        return;
    }
    last_state_log_ = now_;
    state_log_length_ = 0;
    state_log_[0] = '\0';
    LogStateGeneral();
    if (!local_video_.empty()) {
        StateLogAppend("------Local Video-----\r\n");
        for (auto& [ssrc, track] : local_video_) {
            // Passing the track also as its VideoTrackInfo selects the video layout.
            LogLocalTrack(track, &track);
        }
    }
    if (!local_audio_.empty()) {
        StateLogAppend("------Local Audio-----\r\n");
        for (auto& [ssrc, track] : local_audio_) {
            LogLocalTrack(track, nullptr);
        }
    }
    if (!remote_video_.empty()) {
        StateLogAppend("------Remote Video-----\r\n");
        for (auto& [ssrc, track] : remote_video_) {
            LogRemoteTrack(track, &track);
        }
    }
    if (!remote_audio_.empty()) {
        StateLogAppend("------Remote Audio-----\r\n");
        for (auto& [ssrc, track] : remote_audio_) {
            LogRemoteTrack(track, nullptr);
        }
    }
    // Logs the last record, which did not trigger a flush by overflowing.
    StateLogFlush();
}

}  // namespace rtcpeer
