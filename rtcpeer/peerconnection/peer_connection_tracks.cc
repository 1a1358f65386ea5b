// The session's tracks: local ones declared by the owner and completed once
// the payload types are known, remote ones from the remote description, the
// RTP channel of each, and the lookups by SSRC.
#include <cstdlib>

#include "base/log.h"
#include "peerconnection/peer_connection.h"

namespace rtcpeer {

namespace {

// Keeps the session's local and remote tracks and their RTP channels. Local tracks are declared by
// AddLocal*Track with an SSRC and label. After negotiation, ProcessAddTrack calls DoAddLocal*Track
// for each local SDP label, which sets codecs, clock and a random origin SSRC, opens the send
// channel and tells observer_. Remote tracks are added in one step, keyed by the remote SSRC,
// stored as origin_ssrc, and given a random ssrc of their own; their receive channel is keyed on
// origin_ssrc. rtx_to_video_ maps a remote retransmission SSRC to its video track so lookups by
// either reach it. sender_ and receiver_ are created by the first channel that needs them.
uint32_t RandomSsrc() {
    return static_cast<uint32_t>(std::rand()) & 0xFFFFFF;
}

// Audio SSRCs of the session carry this bit, so they never meet a video one.
uint32_t RandomAudioSsrc() {
    // The random part is 24 bits, so audio values fall in 0x1000000..0x1FFFFFF and RandomSsrc
    // values in 0..0xFFFFFF.
    return RandomSsrc() | 0x1000000;
}

}  // namespace

// ------------------------------------------------------------ local tracks

int32_t PeerConnection::AddLocalAudioTrack(uint32_t ssrc, const std::string& label) {
    // Set before the checks, so it stays set even when this call returns -1.
    has_audio_ = 1;
    if (ssrc == 0) {
        RTC_LOG(kLogError, "AddLocalAudioTrack ssrc %u", ssrc);
        return -1;
    }
    if (label.empty()) {
        RTC_LOG(kLogError, "AddLocalAudioTrack label %s", label.c_str());
        return -1;
    }
    // A repeated SSRC keeps the existing track, label included, and still returns 0.
    if (local_audio_.count(ssrc) == 0) {
        AudioTrackInfo track;
        track.ssrc = ssrc;
        // origin_ssrc stays 1 until DoAddLocalAudioTrack replaces it with a random audio SSRC.
        track.origin_ssrc = 1;
        track.label = label;
        track.media_kind = kMediaAudio;
        local_audio_.emplace(ssrc, std::move(track));
    }
    return 0;
}

int32_t PeerConnection::AddLocalVideoTrack(uint32_t ssrc, const std::string& label) {
    RTC_LOG(kLogDebug, "AddLocalVideoTrack ssrc %u label %s", ssrc, label.c_str());
    has_video_ = 1;
    if (ssrc == 0) {
        RTC_LOG(kLogError, "AddLocalVideoTrack ssrc %u", ssrc);
        return -1;
    }
    if (label.empty()) {
        RTC_LOG(kLogError, "AddLocalVideoTrack label %s", label.c_str());
        return -1;
    }
    if (local_video_.count(ssrc) == 0) {
        VideoTrackInfo track;
        track.ssrc = ssrc;
        // Chosen at declaration; AddRtpSendChn hands it to the sender as the retransmission SSRC.
        track.local_rtx_ssrc = RandomSsrc();
        track.label = label;
        track.media_kind = kMediaVideo;
        track.clock = 90;
        local_video_.emplace(ssrc, std::move(track));
    }
    return 0;
}

// An unknown SSRC is ignored and still returns 0. For a known one, the send channel goes before
// the track.
int32_t PeerConnection::DelLocalAudioTrack(uint32_t ssrc) {
    if (local_audio_.count(ssrc) != 0) {
        if (sender_) {
            sender_->DelSendChn(ssrc);
        }
        local_audio_.erase(ssrc);
    }
    return 0;
}

int32_t PeerConnection::DelLocalVideoTrack(uint32_t ssrc) {
    if (local_video_.count(ssrc) != 0) {
        if (sender_) {
            sender_->DelSendChn(ssrc);
        }
        local_video_.erase(ssrc);
    }
    return 0;
}

// Needs a prior AddLocalAudioTrack for this SSRC, or it returns -2. Clock 48 is ticks per
// millisecond, which the report's hold time divides by.
int32_t PeerConnection::DoAddLocalAudioTrack(uint32_t ssrc,
                                             const std::map<uint32_t, RtpMap>& codecs) {
    RTC_LOG(kLogNotice, "DoAddLocalAudioTrack  ssrc %u ", ssrc);
    if (ssrc == 0) {
        RTC_LOG(kLogError, "DoAddLocalAudioTrack ssrc %u", ssrc);
        return -1;
    }
    AudioTrackInfo* track = GetLocalAudioTrack(ssrc);
    if (track == nullptr) {
        RTC_LOG(kLogError, "GetLocalAudioTrackBySsrc err %u", ssrc);
        return -2;
    }
    track->media_kind = kMediaAudio;
    track->origin_ssrc = RandomAudioSsrc();
    track->codecs = codecs;
    track->clock = 48;
    // Without observer_ the track keeps its codecs but gets no send channel or notice, and the
    // result is still 0.
    if (observer_ == nullptr) {
        return 0;
    }
    auto infos = MakeAudioCodeInfoMap(codecs);
    for (const auto& [pt, info] : infos) {
        RTC_LOG(kLogNotice, "Add local Audio codec_type %d payload_type:%d", info.codec_type,
                info.payload_type);
    }
    // The send channel exists before the observer hears of the track.
    AddRtpSendChn(*track, kMediaAudio);
    observer_->OnAddLocalAudioTrack(ssrc, track->label, infos);
    return 0;
}

int32_t PeerConnection::DoAddLocalVideoTrack(uint32_t ssrc,
                                             const std::map<uint32_t, RtpMap>& codecs) {
    if (ssrc == 0) {
        RTC_LOG(kLogError, "err ssrc is 0");
        return -1;
    }
    VideoTrackInfo* track = GetLocalVideoTrack(ssrc);
    if (track == nullptr) {
        RTC_LOG(kLogError, "GetLocalVideoTrackBySsrc err %u", ssrc);
        return -2;
    }
    track->media_kind = kMediaVideo;
    // Each call draws a new origin SSRC.
    track->origin_ssrc = RandomSsrc();
    track->codecs = codecs;
    track->clock = 90;
    if (observer_ == nullptr) {
        return 0;
    }
    std::map<uint32_t, VideoCodeInfo> infos;
    SetVideoCodecMap(infos, codecs);
    AddRtpSendChn(*track, kMediaVideo);
    observer_->OnAddLocalVideoTrack(ssrc, track->label, infos);
    return 0;
}

// ----------------------------------------------------------- remote tracks

int32_t PeerConnection::AddRemoteAudioTrack(uint32_t ssrc, const std::string& label,
                                            const std::map<uint32_t, RtpMap>& codecs) {
    RTC_LOG(kLogNotice, "AddRemoteAudioTrack  ssrc %u label %s", ssrc, label.c_str());
    has_audio_ = 1;
    if (ssrc == 0) {
        RTC_LOG(kLogError, "AddRemoteAudioTrack ssrc %u", ssrc);
        return -1;
    }
    if (label.empty()) {
        RTC_LOG(kLogError, "AddRemoteAudioTrack label %s", label.c_str());
        return -1;
    }
    // A repeated SSRC logs an error but returns 0, and its codecs are not updated.
    if (remote_audio_.count(ssrc) != 0) {
        RTC_LOG(kLogError, "1 AddRemoteAudioTrack label %s", label.c_str());
        return 0;
    }
    AudioTrackInfo fresh;
    fresh.ssrc = RandomAudioSsrc();
    fresh.origin_ssrc = ssrc;
    fresh.label = label;
    fresh.media_kind = kMediaAudio;
    fresh.codecs = codecs;
    fresh.clock = 48;
    // The SSRC is known to be absent here, so emplace always inserts and its result can be used
    // directly.
    AudioTrackInfo& track = remote_audio_.emplace(ssrc, std::move(fresh)).first->second;
    if (observer_ != nullptr) {
        auto infos = MakeAudioCodeInfoMap(codecs);
        for (const auto& [pt, info] : infos) {
            RTC_LOG(kLogNotice, "codec_type %d payload_type:%d", info.codec_type,
                    info.payload_type);
        }
        observer_->OnAddRemoteAudioTrack(ssrc, label, infos);
    }
    // Unlike local tracks, the observer is told before the receive channel is added.
    AddRtpRecvChn(track, kMediaAudio);
    return 0;
}

int32_t PeerConnection::AddRemoteVideoTrack(uint32_t ssrc, const std::string& label,
                                            const std::map<uint32_t, RtpMap>& codecs,
                                            uint32_t rtx_ssrc) {
    RTC_LOG(kLogNotice, "AddRemoteVideoTrack ssrc %u label %s codec_map:%d", ssrc, label.c_str(),
            static_cast<int>(codecs.size()));
    if (ssrc == 0) {
        RTC_LOG(kLogError, "AddRemoteVideoTrack ssrc %u", ssrc);
        return -1;
    }
    if (label.empty()) {
        RTC_LOG(kLogError, "AddRemoteVideoTrack label %s", label.c_str());
        return -1;
    }
    // A repeated SSRC returns 0 and leaves the stored track unchanged.
    if (remote_video_.count(ssrc) != 0) {
        return 0;
    }
    VideoTrackInfo fresh;
    fresh.ssrc = RandomSsrc();
    fresh.origin_ssrc = ssrc;
    fresh.label = label;
    fresh.media_kind = kMediaVideo;
    fresh.codecs = codecs;
    fresh.remote_rtx_ssrc = rtx_ssrc;
    // Remote tracks have no retransmission SSRC of their own to send with.
    fresh.local_rtx_ssrc = 0;
    fresh.clock = 90;
    VideoTrackInfo& track = remote_video_.emplace(ssrc, std::move(fresh)).first->second;
    // An rtx_ssrc of 0 means none. The mapping lets GetRemoteVideoTrack resolve packets that
    // arrive on the RTX SSRC.
    if (rtx_ssrc != 0) {
        rtx_to_video_[rtx_ssrc] = ssrc;
    }
    if (observer_ != nullptr) {
        std::map<uint32_t, VideoCodeInfo> infos;
        SetVideoCodecMap(infos, codecs);
        observer_->OnAddRemoteVideoTrack(ssrc, label, infos);
    }
    AddRtpRecvChn(track, kMediaVideo);
    return 0;
}

int32_t PeerConnection::DelRemoteAudioTrack(uint32_t ssrc) {
    // The receive channel is removed only when a track was erased; its key is the remote SSRC,
    // matching AddRtpRecvChn.
    if (remote_audio_.erase(ssrc) != 0 && receiver_) {
        receiver_->DelRecvChn(ssrc);
    }
    return 0;
}

int32_t PeerConnection::DelRemoteVideoTrack(uint32_t ssrc) {
    auto it = remote_video_.find(ssrc);
    if (it == remote_video_.end()) {
        return 0;
    }
    // The RTX entry goes first so no lookup resolves to the erased key.
    if (it->second.remote_rtx_ssrc != 0) {
        rtx_to_video_.erase(it->second.remote_rtx_ssrc);
    }
    remote_video_.erase(it);
    if (receiver_) {
        receiver_->DelRecvChn(ssrc);
    }
    return 0;
}

// A failed audio negotiation is logged and video still proceeds. A failed video negotiation ends
// the call. Each negotiated list becomes a map keyed by payload type, shared by local and remote
// tracks of that kind.
void PeerConnection::ProcessAddTrack() {
    std::vector<RtpMap> video;
    std::vector<RtpMap> audio;
    codec_negotiate_->GetNegotiatedRtpMap(video, audio);
    if (audio.empty()) {
        RTC_LOG(kLogNotice, "Negotiate Audio Error!");
    } else {
        const auto map = RtpMapsByPayloadType(audio);
        RTC_LOG(kLogNotice, "-------------audio_ssrc_map_:%d",
                static_cast<int>(local_sdp_->audio_labels.size()));
        for (const auto& [label, ssrc] : local_sdp_->audio_labels) {
            DoAddLocalAudioTrack(ssrc, map);
        }
        for (const auto& [label, ssrc] : remote_sdp_->audio_labels) {
            AddRemoteAudioTrack(ssrc, label, map);
        }
    }
    if (video.empty()) {
        RTC_LOG(kLogNotice, "Negotiate Video Error!");
        return;
    }
    const auto map = RtpMapsByPayloadType(video);
    RTC_LOG(kLogNotice, "-------------video_ssrc_map_:%d",
            static_cast<int>(local_sdp_->video_labels.size()));
    // Only the first SSRC of each local video label becomes a track.
    for (const auto& [label, ssrcs] : local_sdp_->video_labels) {
        if (!ssrcs.empty()) {
            DoAddLocalVideoTrack(ssrcs.front(), map);
        }
    }
    for (const auto& [label, ssrcs] : remote_sdp_->video_labels) {
        if (ssrcs.empty()) {
            continue;
        }
        // A second SSRC is taken as the retransmission SSRC: a label with [1111, 2222] makes track
        // 1111 with RTX 2222.
        AddRemoteVideoTrack(ssrcs[0], label, map, ssrcs.size() >= 2 ? ssrcs[1] : 0);
        // A rejected remote track (zero SSRC or empty label) stops processing of the remaining
        // remote video labels. A repeated one is already stored, so processing continues.
        if (remote_video_.count(ssrcs[0]) == 0) {
            RTC_LOG(kLogDebug, "video_track add error %u label %s", ssrcs[0], label.c_str());
            break;
        }
    }
}

// Codecs with unknown names are skipped. Entries go in under the input's key, overwriting any
// already in out, and leave the others as they were.
void PeerConnection::SetVideoCodecMap(std::map<uint32_t, VideoCodeInfo>& out,
                                      const std::map<uint32_t, RtpMap>& codecs) {
    for (const auto& [pt, codec] : codecs) {
        const int32_t type = VideoCodecTypeFromName(codec.encoding_name);
        if (type == kVideoCodecUnknown) {
            continue;
        }
        auto found = codec.format_params.find("profile-level-id");
        VideoCodeInfo info;
        info.codec_type = type;
        info.payload_type = codec.payload_type;
        info.profile_level_id = found == codec.format_params.end() ? "" : found->second;
        RTC_LOG(kLogNotice, "Add codec_type %d payload_type:%d profile_level_id:%s", type,
                codec.payload_type, info.profile_level_id.c_str());
        out[pt] = info;
    }
}

// ---------------------------------------------------------------- channels

int32_t PeerConnection::AddRtpSendChn(TrackInfo& track, int32_t media_kind) {
    if (!sender_) {
        sender_ = std::make_shared<RtpSender>(this);
    }
    SendChnParam param;
    param.media_kind = media_kind;
    param.ssrc = track.ssrc;
    param.rtx_ssrc = track.local_rtx_ssrc;
    // Video and audio channels get separate history lengths.
    param.history_length =
        static_cast<int32_t>(media_kind == kMediaVideo ? video_nack_len_ : audio_nack_len_);
    param.creation_time = Now();
    const int32_t result = sender_->AddSendChn(param);
    RTC_LOG(kLogNotice, "add RtpSendChn ret:%d media:%d ssrc:%u queueLen:%d ", result, media_kind,
            track.ssrc, param.history_length);
    return result;
}

int32_t PeerConnection::AddRtpRecvChn(TrackInfo& track, int32_t media_kind) {
    if (!receiver_) {
        receiver_ = std::make_shared<RtpReceiver>(this);
    }
    // Applied on each channel addition, so the receiver follows the current setting.
    receiver_->SetUseBitRateEtimator(use_bit_rate_estimator_);
    RecvChnParam param;
    param.media_kind = media_kind;
    // Keyed on origin_ssrc, the SSRC carried by the remote's packets.
    param.ssrc = track.origin_ssrc;
    param.queue_length =
        static_cast<int32_t>(media_kind == kMediaVideo ? video_nack_len_ : audio_nack_len_);
    param.max_wait_ms = static_cast<int32_t>(max_wait_ms_);
    param.max_nack = static_cast<int32_t>(max_nack_);
    param.creation_time = Now();
    // Copies kRtpExtIdCount extension IDs from the processor's table into the parameters.
    const uint8_t* ids = ext_processor_->GetRecvExtIdMap(&param.ext_flags);
    std::copy(ids, ids + kRtpExtIdCount, param.ext_ids);
    const int32_t result = receiver_->AddRecvChn(param);
    RTC_LOG(kLogNotice, "add RtpRecvChn ret:%d media:%d ssrc:%u queueLen:%d ext_flag:0x%x", result,
            media_kind, track.origin_ssrc, param.queue_length, param.ext_flags);
    return result;
}

// ----------------------------------------------------------------- lookups

AudioTrackInfo* PeerConnection::GetLocalAudioTrack(uint32_t ssrc) {
    auto it = local_audio_.find(ssrc);
    return it == local_audio_.end() ? nullptr : &it->second;
}

VideoTrackInfo* PeerConnection::GetLocalVideoTrack(uint32_t ssrc) {
    auto it = local_video_.find(ssrc);
    return it == local_video_.end() ? nullptr : &it->second;
}

// Audio is tried first, so an SSRC present in both local tables returns the audio track.
TrackInfo* PeerConnection::GetLocalTrack(uint32_t ssrc) {
    if (AudioTrackInfo* audio = GetLocalAudioTrack(ssrc)) {
        return audio;
    }
    return GetLocalVideoTrack(ssrc);
}

AudioTrackInfo* PeerConnection::GetRemoteAudioTrack(uint32_t ssrc) {
    auto it = remote_audio_.find(ssrc);
    return it == remote_audio_.end() ? nullptr : &it->second;
}

// An RTX SSRC is translated first: with 2222 mapped to 1111, a lookup of 2222 returns track 1111.
VideoTrackInfo* PeerConnection::GetRemoteVideoTrack(uint32_t ssrc) {
    auto rtx = rtx_to_video_.find(ssrc);
    if (rtx != rtx_to_video_.end()) {
        ssrc = rtx->second;
    }
    auto it = remote_video_.find(ssrc);
    return it == remote_video_.end() ? nullptr : &it->second;
}

// Video, with its RTX translation, is tried before audio.
TrackInfo* PeerConnection::GetRemoteTrack(uint32_t ssrc) {
    if (VideoTrackInfo* video = GetRemoteVideoTrack(ssrc)) {
        return video;
    }
    return GetRemoteAudioTrack(ssrc);
}

}  // namespace rtcpeer
