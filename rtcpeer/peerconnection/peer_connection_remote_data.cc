// What a session does with each received datagram, its periodic work, the
// send path of local media and the observer operations of its RTP channels,
// RTCP handler and H.264 packetiser.
#include <arpa/inet.h>

#include <cinttypes>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "peerconnection/peer_connection.h"
#include "rtp/rtp_header.h"

namespace rtcpeer {

namespace {

// libsrtp's status for a packet it has seen before.
constexpr int kSrtpReplayFail = 9;
// The bit rate a REMB stream is registered with until an estimate exists.
constexpr uint64_t kInitialRembBitrate = 1024000000;
// Size of the buffer each outgoing audio packet is built in; PackAudio writes the 12-byte header
// plus up to kMaxAudioUnitLength payload bytes into it, so the two limits must stay consistent.
constexpr int kAudioPacketBytes = 2048;

// Tests only the second byte of a datagram whose first byte is already in the RTP range; for
// example 200 returns true (RTCP), while 96 returns false, so the datagram is taken as RTP.
bool IsRtcpPacketType(uint8_t b1) {
    return b1 == 192 || b1 == 193 || b1 == 195 || (b1 >= 200 && b1 <= 207);
}

// An "apt" value: an unsigned decimal number that fits 32 bits.
bool ParseApt(const std::string& text, uint32_t* value) {
    // Ten digits is the most a 32-bit value can have, and the cap also keeps v far from 64-bit
    // overflow in the loop; a ten-digit text such as 4294967296 passes this test and is caught by
    // the range check below.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        // Any sign, space or other non-digit anywhere rejects the whole text, so " 96" or "+96"
        // fail.
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// The kinds a stranger's datagram is dropped as.
const char* DatagramKindName(int32_t kind) {
    // STUN is never passed here, because only non-STUN kinds are dropped as strangers; an
    // unclassifiable datagram prints the default name.
    switch (kind) {
        case kDatagramDtls:
            return "DTLS";
        case kDatagramRtp:
            return "RTP";
        case kDatagramRtcp:
            return "RTCP";
        default:
            return "unknown datagram";
    }
}

// The receive queue keeps packets that own their bytes: a datagram that owns
// its buffer hands it over, any other is copied.
std::unique_ptr<RtpPacketHeap> ToRtpPacketHeap(std::unique_ptr<Packet> packet) {
    const int32_t length = packet->length;
    std::unique_ptr<uint8_t[]> bytes(packet->ReleaseData());
    // A null from ReleaseData means the packet did not own its buffer; the copy leaves the
    // original bytes with the packet, which is destroyed when this function returns.
    if (!bytes) {
        bytes.reset(new uint8_t[length]);
        std::memcpy(bytes.get(), packet->data, static_cast<size_t>(length));
    }
    // Read from the bytes that stay with the heap packet, so it is valid on either path;
    // ProcessRtp has already made sure the length exceeds the RTP header.
    const uint32_t rtp_timestamp = RtpTimestamp(bytes.get());
    auto heap = std::make_unique<RtpPacketHeap>(bytes.get(), length, rtp_timestamp);
    // Released only after make_unique returned, so if the construction throws, the unique_ptr
    // still frees the bytes.
    bytes.release();  // the heap packet owns them now
    return heap;
}

}  // namespace

// Sorts a datagram by its first byte, and by its second byte inside the RTP range. First byte 0 or
// 1 gives STUN, 20 to 64 gives DTLS, and 128 to 191 gives RTP or RTCP when at least four bytes
// exist; anything else is unknown. Example: bytes 0x80 then 200 give RTCP, while 0x80 then 111
// give RTP.
int32_t ClassifyDatagram(const uint8_t* data, int32_t length) {
    if (data == nullptr || length < 1) {
        return kDatagramUnknown;
    }
    const uint8_t b0 = data[0];
    if (b0 == 0 || b0 == 1) {
        return kDatagramStun;
    }
    if (b0 >= 20 && b0 <= 64) {
        return kDatagramDtls;
    }
    if (b0 >= 128 && b0 <= 191 && length >= 4) {
        return IsRtcpPacketType(data[1]) ? kDatagramRtcp : kDatagramRtp;
    }
    return kDatagramUnknown;
}

// Forwards bytes only when the mask is nonzero and contains either the all bit or this kind's own
// bit; with a mask of just kDumpRtp, RTCP, DTLS and STUN are not dumped.
void PeerConnection::Dump(uint32_t kind_bit, const uint8_t* data, int32_t length) {
    if (observer_ != nullptr && dump_mask_ != 0 && (dump_mask_ & (kDumpAll | kind_bit)) != 0) {
        observer_->OnDumpData(data, length);
    }
}

// False while no ICE object exists, so until one is created every non-STUN datagram is treated as
// coming from a stranger.
bool PeerConnection::FromCheckedPeer(const NetAddr& sender) const {
    return ice_ && ice_->IsCheckedAddress(sender);
}

// The socket takes datagrams from anyone. Only STUN goes further from an
// address ICE has not checked (it is how an address gets checked); DTLS,
// RTP and RTCP of a stranger are counted and dropped here, before OpenSSL
// or libsrtp see them: one forged alert would end the handshake, forged
// ClientHellos would take the peer's place in it. Only what the checked
// peer sends keeps the session alive.
int32_t PeerConnection::ProcessRemoteData(std::unique_ptr<Packet> packet, const NetAddr& sender) {
    if (!IsReadableDatagram(packet.get(), sender)) {
        return -1;
    }
    const int32_t kind = ClassifyDatagram(packet->data, packet->length);
    if (kind != kDatagramStun && !FromCheckedPeer(sender)) {
        DropFromStranger(kind, *packet, sender);
        return 0;
    }
    // Counting comes after the source check, so stranger traffic never refreshes last_recv_time_,
    // the received totals or received_bits_.
    CountReceived(kind, *packet);
    switch (kind) {
        case kDatagramRtp:
            // Only RTP hands over ownership, because the receive queue keeps the packet; the other
            // kinds are read in place and freed when packet goes out of scope.
            ReceiveRtp(std::move(packet));
            break;
        case kDatagramRtcp:
            ReceiveRtcp(*packet);
            break;
        case kDatagramDtls:
            ReceiveDtls(*packet);
            break;
        case kDatagramStun:
            ReceiveStun(*packet, sender);
            break;
        default:
            // An unknown kind from a checked peer is counted and dropped, but it has already
            // refreshed the receive time in CountReceived.
            ++counters_.unknown;
            break;
    }
    // Drops, including drops of stranger traffic, still return 0; only an unreadable datagram
    // gives -1.
    return 0;
}

// A datagram needs bytes, two of them to be classified, and a sender.
bool PeerConnection::IsReadableDatagram(const Packet* packet, const NetAddr& sender) {
    if (packet != nullptr && packet->data != nullptr && packet->length >= 2 && !sender.ip.empty()) {
        return true;
    }
    RTC_LOG(kLogDebug, "err recv Remote Data len_:%d remote_addr.ip.empty:%d",
            packet != nullptr ? packet->length : 0, sender.ip.empty() ? 1 : 0);
    // Null packets, null bytes, one-byte datagrams and senders with an empty IP string all count
    // as illegal.
    ++counters_.illegal;
    return false;
}

void PeerConnection::DropFromStranger(int32_t kind, const Packet& packet, const NetAddr& sender) {
    ++counters_.unchecked_source;
    RTC_LOG_REMOTE(kLogWarning, "%s %s of %d bytes from %s:%u dropped: not an address ICE checked",
                   stream_id_.c_str(), DatagramKindName(kind), packet.length, sender.ip.c_str(),
                   ntohs(static_cast<uint16_t>(sender.port)));
}

// STUN alone does not prove the peer alive: only a binding ICE accepts does.
void PeerConnection::CountReceived(int32_t kind, const Packet& packet) {
    if (kind != kDatagramStun) {
        last_recv_time_ = now_;
    }
    ++counters_.total_received;
    // Every passing datagram adds its bytes times 8, STUN included, even though STUN does not
    // refresh the receive time.
    received_bits_ += static_cast<uint64_t>(packet.length) * 8;
}

void PeerConnection::ReceiveRtp(std::unique_ptr<Packet> packet) {
    // Even an RTP packet too short to read marks the session as running.
    SetState(kSessionRunning);
    // Too short to hold an SSRC: nothing of it can be read.
    if (packet->length < kRtpHeaderSize) {
        ++counters_.illegal;
        RTC_LOG(kLogDebug, "err recv rtp len_:%d", packet->length);
        return;
    }
    CountTrackBits(*packet);
    // With use_avpf_ set, no unprotect is tried and the bytes go on as received. A failed
    // unprotect stops the packet here, after its bits were already counted for the track.
    if (!use_avpf_ && !Unprotect(*packet, false)) {
        return;
    }
    // The dump sees the decrypted bytes.
    Dump(kDumpRtp, packet->data, packet->length);
    ProcessRtp(std::move(packet));
}

// Bits count for the track before decryption: they are what the network
// carried.
void PeerConnection::CountTrackBits(const Packet& packet) {
    const uint32_t ssrc = RtpSsrc(packet.data);
    if (TrackInfo* track = GetRemoteTrack(ssrc)) {
        track->network_bits += static_cast<uint64_t>(packet.length) * 8;
        return;
    }
    // An unknown SSRC is only counted here; the packet still goes on, and ProcessRtp rejects it
    // with -2.
    ++counters_.unknown_ssrc;
    RTC_LOG(kLogDebug, "unknow ssrc len_:%d ssrc:%u", packet.length, ssrc);
}

// A replayed packet is dropped without counting as an error: retransmission
// paths send the same packet twice by design.
bool PeerConnection::Unprotect(Packet& packet, bool rtcp) {
    // Starting from -1 makes a missing srtp_ count as an unprotect error rather than pass.
    int result = -1;
    int32_t length = packet.length;
    if (srtp_) {
        result = rtcp ? srtp_->UnprotectRtcp(packet.data, &length)
                      : srtp_->UnprotectRtp(packet.data, &length);
    }
    // The shortened length from libsrtp is written back only on success, so a failed packet keeps
    // its original length for the log.
    if (result == 0) {
        packet.length = length;
        return true;
    }
    if (result != kSrtpReplayFail) {
        ++(rtcp ? counters_.rtcp_unprotect_errors : counters_.rtp_unprotect_errors);
        RTC_LOG(kLogDebug, "%s err len_:%d ret:%d", rtcp ? "UnprotectRtcp" : "UnprotectRtp",
                packet.length, result);
    }
    return false;
}

void PeerConnection::ReceiveRtcp(Packet& packet) {
    if (!use_avpf_ && !Unprotect(packet, true)) {
        return;
    }
    // Called before rtcp_ is used on every RTCP packet.
    CreateRtcp();
    rtcp_->HandleRtcpPkg(packet.data, packet.length);
    // Dumped after the handler ran, with the decrypted bytes.
    Dump(kDumpRtcp, packet.data, packet.length);
}

void PeerConnection::ReceiveDtls(const Packet& packet) {
    // DTLS arriving before the DTLS object exists is counted as unknown and dropped.
    if (!dtls_) {
        ++counters_.unknown;
        return;
    }
    dtls_->ReceiveDtlsPacket(packet.data, packet.length);
    Dump(kDumpDtls, packet.data, packet.length);
}

void PeerConnection::ReceiveStun(const Packet& packet, const NetAddr& sender) {
    if (!ice_) {
        ++counters_.unknown;
        return;
    }
    // Only a binding ICE accepts, shown by a result of 0, refreshes the receive time, matching the
    // rule in CountReceived; the datagram is dumped whether it was accepted or not.
    if (ice_->HandleIcePacket(packet.data, packet.length, sender) == 0) {
        last_recv_time_ = now_;
    }
    Dump(kDumpStun, packet.data, packet.length);
}

int32_t PeerConnection::ProcessRtp(std::unique_ptr<Packet> packet) {
    // Returns 0 when the packet is fed, or when there is no receiver; -1 for a short or malformed
    // header; -2 for an unknown SSRC. A bare header with no payload counts as short.
    if (packet->data == nullptr || packet->length <= kRtpHeaderSize) {
        return -1;
    }
    const uint8_t* data = packet->data;
    // A CSRC list or header extension that runs past the packet would make
    // every later stage read beyond it.
    if (RtpHeaderExtraLength(data, packet->length) < 0) {
        ++counters_.illegal;
        RTC_LOG(kLogDebug, "err recv rtp header past its end len_:%d", packet->length);
        return -1;
    }
    const uint32_t ssrc = RtpSsrc(data);
    const int payload_type = RtpPayloadType(data);
    TrackInfo* track = GetRemoteTrack(ssrc);
    if (track == nullptr) {
        RTC_LOG(kLogDebug, "err recv rtp ssrc:%d pt:%d seq:%d media_track not find",
                static_cast<int>(ssrc), payload_type, RtpSequence(data));
        return -2;
    }
    // Learns the track's payload type, clock and feedback from the first packet whose type is in
    // the track's codecs.
    FixPayloadType(*track, payload_type);
    if (!receiver_) {
        return 0;
    }
    // rtx is 1 only when the track has a nonzero RTX SSRC and this packet carries it; the track's
    // origin_ssrc goes with it either way.
    const int32_t rtx = track->remote_rtx_ssrc != 0 && track->remote_rtx_ssrc == ssrc ? 1 : 0;
    receiver_->FeedRtp(ToRtpPacketHeap(std::move(packet)), Now(), rtx, track->origin_ssrc);
    return 0;
}

// Runs once per track: a nonzero payload_type marks it as done, and a type missing from the
// track's codecs leaves it unset so the next packet tries again. Example: codecs 96 H264 at 90000
// with nack and 97 rtx with apt=96, first type 96, gives clock 90, nack 1, payload_type 96 and
// rtx_payload_type 97.
void PeerConnection::FixPayloadType(TrackInfo& track, int32_t payload_type) {
    if (track.payload_type != 0) {
        return;
    }
    auto found = track.codecs.find(static_cast<uint32_t>(payload_type));
    if (found == track.codecs.end()) {
        return;
    }
    const RtpMap& codec = found->second;
    // A zero clock rate skips the clock and the feedback, but the payload type is still fixed
    // below, so later calls return early and the clock stays zero.
    if (codec.clock_rate != 0) {
        // Integer division to kHz truncates: 48000 gives 48, 90000 gives 90, 44100 gives 44.
        track.clock = codec.clock_rate / 1000;
        for (const auto& fb : codec.feedback) {
            // Feedback names are compared exactly, case included, unlike the case-insensitive rtx
            // name test below.
            if (fb == "goog-remb") {
                track.remb = 1;
                if (rtcp_) {
                    rtcp_->UpdateRembReportInfo(track.ssrc, track.origin_ssrc, kInitialRembBitrate);
                }
            } else if (fb == "nack") {
                track.nack = 1;
            } else if (fb == "transport-cc") {
                track.transport_cc = 1;
            }
        }
    }
    track.payload_type = payload_type;
    // Defaults to the media type itself, so a track with no rtx entry pointing at it sends
    // retransmissions under its own payload type.
    track.rtx_payload_type = payload_type;
    for (const auto& [pt, entry] : track.codecs) {
        if (!EqualsIgnoreCase(entry.encoding_name, "rtx")) {
            continue;
        }
        auto apt = entry.format_params.find("apt");
        uint32_t value = 0;
        // A missing, malformed or out-of-range apt is skipped; if several rtx entries point at
        // this type, the last one iterated wins.
        if (apt != entry.format_params.end() && ParseApt(apt->second, &value) &&
            value == static_cast<uint32_t>(payload_type)) {
            track.rtx_payload_type = entry.payload_type;
        }
    }
    RTC_LOG(kLogNotice, "ssrc: loc:%u rem:%u pt=%d rtxpt:%d", track.ssrc, track.origin_ssrc,
            track.payload_type, track.rtx_payload_type);
}

int32_t PeerConnection::OnTime(uint64_t now) {
    // Stores the time for the other paths, then runs two cadences, each when more than its period
    // has passed since it last ran. With calls every 5 starting from 0, the 10 step first runs at
    // 15 (15 > 10), then every third call after that. The method always returns 0.
    now_ = now;
    if (now - last_second_step_ > 1000) {
        if (ice_) {
            ice_->RunPerSecond(now);
        }
        // The count of held-back lines is written even when the flood that
        // caused them is over.
        ReportHeldBackRemoteLogs(RemoteLogNow());
        last_second_step_ = now;
    }
    if (now - last_10ms_step_ > 10) {
        if (dtls_) {
            dtls_->OnTime(now);
        }
        if (rtcp_) {
            rtcp_->OnTime(now);
        }
        last_10ms_step_ = now;
    }
    LogState();
    // A zero time or a never-set receive time skips the timeout; otherwise both failure notices
    // are raised once more than ice_timeout_ms_ has passed since the last counted receipt.
    if (now != 0 && last_recv_time_ != 0) {
        // The signed cast makes a receive time later than now give a negative elapsed, which is
        // ignored instead of wrapping to a huge value.
        const auto elapsed = static_cast<int64_t>(now - last_recv_time_);
        if (elapsed > 0 && static_cast<uint64_t>(elapsed) > ice_timeout_ms_) {
            OnIceConnectionChange(kIceFailed);
            OnConnectionChange(kConnectionFailed);
            RTC_LOG(kLogError, "Change State to ICE FAIL TimePass:%llu",
                    static_cast<unsigned long long>(elapsed));
        }
    }
    return 0;
}

void PeerConnection::TrackMediaTime(TrackInfo& track, const char* kind, uint32_t ssrc,
                                    uint64_t time, uint32_t rtp_timestamp) {
    ++track.frames;
    // The difference is unsigned, so a time going backwards wraps to a huge value and is logged
    // too, then counted as a reversal. For example, 5000 after 3000 is logged; 2990 after 3000 is
    // logged and counted; and the first call after 0 logs for any time above 1000.
    if (time - track.last_media_time > 1000) {
        RTC_LOG_REMOTE(kLogError, "ts_jump %s[%u] rtpts:%u Ts:%llu->%llu diff:%lld", kind, ssrc,
                       rtp_timestamp, static_cast<unsigned long long>(track.last_media_time),
                       static_cast<unsigned long long>(time),
                       static_cast<long long>(time - track.last_media_time));
        if (time < track.last_media_time) {
            ++track.timestamp_reversals;
        }
    }
    track.last_media_time = time;
}

int32_t PeerConnection::FeedMediaData(std::unique_ptr<MeidaData> unit) {
    // Returns -1 for a null unit or an unknown SSRC and -2 before the session is connected.
    // Otherwise it returns 0, even when the kind matched neither track table.
    if (unit == nullptr) {
        return -1;
    }
    if (state_ < kSessionConnected) {
        RTC_LOG(kLogError, "track not find ssrc_[%u] current_state_ not ready", unit->ssrc);
        return -2;
    }
    TrackInfo* track = GetLocalTrack(unit->ssrc);
    if (track == nullptr) {
        RTC_LOG(kLogError, "track not find ssrc_[%u]", unit->ssrc);
        return -1;
    }
    // Local tracks learn their payload type from the first unit fed, the same way remote tracks
    // learn it from the first packet.
    FixPayloadType(*track, unit->payload_type);
    const bool video = unit->media_kind == kMediaVideo;
    TrackMediaTime(*track, video ? "Video" : "Audio", unit->ssrc, unit->timestamp,
                   static_cast<uint32_t>(unit->timestamp));
    track->media_bits += static_cast<uint64_t>(unit->length) * 8;
    // The unit's kind must match the table the track came from.
    VideoTrackInfo* video_track = video ? GetLocalVideoTrack(unit->ssrc) : nullptr;
    AudioTrackInfo* audio_track =
        unit->media_kind == kMediaAudio ? GetLocalAudioTrack(unit->ssrc) : nullptr;
    if (video_track != nullptr) {
        PackVideo(*video_track, *unit);
    } else if (audio_track != nullptr) {
        PackAudio(*audio_track, *unit);
    } else {
        RTC_LOG(kLogError, "unknow  media_type_[%d]", unit->media_kind);
    }
    return 0;
}

void PeerConnection::PackVideo(VideoTrackInfo& track, const MeidaData& unit) {
    // The packetiser is made lazily on the first video unit and takes the track's payload type as
    // it stands at that moment; FixPayloadType ran just before, so it is set whenever the unit's
    // type is among the track's codecs.
    if (!track.packetiser) {
        track.packetiser = std::make_shared<VideoRfc3984>();
        // Packed packets come back through OnH264RtpPacked with the channel id set below, which is
        // the track's SSRC.
        track.packetiser->SetPackObserver(this);
        VideoChnParam param;
        param.chn_id = track.ssrc;
        param.chn_type = kChnTypePack;
        param.input_kind = kInputRawNalu;
        param.max_pack_size = 1400;
        param.payload_type = track.payload_type;
        param.pack_mode = kPackModeNonInterleaved;
        const uint8_t* ids = ext_processor_->GetRecvExtIdMap(&param.ext_flags);
        std::copy(ids, ids + kRtpExtIdCount, param.ext_ids);
        track.packetiser->InitChn(&param);
    }
    RTC_LOG(kLogDebug, "video raw len[%d]", unit.length);
    // The clock in kHz times the unit's timestamp, computed in 32 bits: clock 90 and timestamp
    // 1000 give 90000, and a large product wraps modulo 2^32.
    const uint32_t rtp_timestamp = track.clock * static_cast<uint32_t>(unit.timestamp);
    if (rtcp_) {
        rtcp_->UpdateLocSendReportInfo(track.ssrc, rtp_timestamp, unit.timestamp);
    }
    track.packetiser->VideoPackH264RawStm(unit.data, unit.length, rtp_timestamp, track.ssrc,
                                          unit.extra);
}

void PeerConnection::PackAudio(AudioTrackInfo& track, const MeidaData& unit) {
    // A zero clock, left when FixPayloadType found no codec with a clock rate, drops the unit
    // without a log.
    if (track.clock == 0) {
        return;
    }
    // A negative or oversized length, or a nonzero length with null data, is refused; a zero
    // length still sends a header-only packet.
    if (unit.length < 0 || unit.length > kMaxAudioUnitLength || (unit.length > 0 && !unit.data)) {
        RTC_LOG(kLogError, "audio unit of %d bytes dropped: at most %d fit a packet", unit.length,
                kMaxAudioUnitLength);
        return;
    }
    const uint64_t candidate = static_cast<uint64_t>(track.clock) * unit.timestamp;
    const uint64_t previous = track.last_rtp_timestamp;
    const uint64_t ahead = candidate + unit.frame_length;
    // A deviation below zero or beyond 32 bits counts as large: a reset.
    const bool large = ahead < previous || ahead - previous > UINT32_MAX;
    const uint32_t deviation = large ? UINT32_MAX : static_cast<uint32_t>(ahead - previous);
    uint64_t rtp_timestamp;
    // Continues from the previous timestamp unless the clock-derived value deviates by 200 ms'
    // worth of ticks or more. Example at clock 48: previous 47040, frame 960, timestamp 1000 gives
    // candidate 48000, deviation 1920 < 9600, so the packet gets 48000. A timestamp of 2000 gives
    // deviation 49920, which resets to 96000. The first unit, with previous 0, always takes the
    // candidate.
    if (previous != 0 && unit.frame_length != 0 && !large &&
        deviation < static_cast<uint64_t>(track.clock) * 200) {
        rtp_timestamp = previous + unit.frame_length;
    } else {
        RTC_LOG(kLogInfo, "Reset audio ts:%llu-%llums frame_len:%u sample:%dkhz time_dev:%u",
                static_cast<unsigned long long>(candidate),
                static_cast<unsigned long long>(previous), unit.frame_length,
                static_cast<int>(track.clock), deviation);
        rtp_timestamp = candidate;
    }
    // Kept in 64 bits for the next comparison, while the wire and the report get the low 32 bits.
    track.last_rtp_timestamp = rtp_timestamp;
    const auto rtp_timestamp32 = static_cast<uint32_t>(rtp_timestamp);
    if (rtcp_) {
        rtcp_->UpdateLocSendReportInfo(track.ssrc, rtp_timestamp32, unit.timestamp);
    }
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[kAudioPacketBytes]);
    // Version 2 with no padding, extension or CSRC; the marker bit in the next byte is never set,
    // because the payload type is masked to 7 bits.
    bytes[0] = 0x80;
    bytes[1] = static_cast<uint8_t>(track.payload_type & 0x7F);
    WriteBe16(bytes.get() + 2, track.next_sequence_number++);
    WriteBe32(bytes.get() + 4, rtp_timestamp32);
    WriteBe32(bytes.get() + 8, track.ssrc);
    if (unit.length > 0) {
        std::memcpy(bytes.get() + kRtpHeaderSize, unit.data, static_cast<size_t>(unit.length));
    }
    auto packet = std::make_unique<RtpPacketHeap>(std::move(bytes), unit.length + kRtpHeaderSize,
                                                  rtp_timestamp32);
    if (sender_) {
        // The send channel gets the RTX payload type chosen in FixPayloadType for retransmissions
        // of this track.
        sender_->FeedRtp(std::move(packet), now_, track.ssrc, track.rtx_payload_type);
    }
}

// ------------------------------------------------ receive channel observer

void PeerConnection::OnRequestIdr(uint64_t ssrc) {
    // The channel reports a remote SSRC; the request is queued with the track's own ssrc and
    // origin_ssrc, and dropped when there is no such track or no RTCP handler. RequestIdr takes
    // the same remote SSRC.
    const auto remote = static_cast<uint32_t>(ssrc);
    TrackInfo* track = GetRemoteTrack(remote);
    if (rtcp_ && track != nullptr) {
        rtcp_->AddIdrReq(track->ssrc, track->origin_ssrc);
    }
}

void PeerConnection::RequestIdr(uint32_t ssrc) {
    OnRequestIdr(ssrc);
}

void PeerConnection::OnSendOutRawData(uint64_t, std::unique_ptr<PcMeidaData> unit) {
    if (observer_ == nullptr) {
        return;
    }
    // The unit reaches the owner even for an unknown track. When the track and the RTCP handler
    // exist, the RTP timestamp is replaced by the time GetTimeStamps maps it to; otherwise the
    // unit goes out with its timestamp unchanged.
    TrackInfo* track = GetRemoteTrack(unit->ssrc);
    if (rtcp_ && track != nullptr) {
        track->media_bits += static_cast<uint64_t>(unit->length) * 8;
        const auto rtp_timestamp = static_cast<uint32_t>(unit->timestamp);
        const uint64_t time = rtcp_->GetTimeStamps(track->ssrc, unit->ssrc, rtp_timestamp);
        RTC_LOG(kLogDebug, "%s[%u] Ts:%llu Len =%d",
                unit->media_kind == kMediaVideo ? "Video" : "Audio", unit->ssrc,
                static_cast<unsigned long long>(time), unit->length);
        TrackMediaTime(*track, unit->media_kind == kMediaVideo ? "Video" : "Audio", unit->ssrc,
                       time, rtp_timestamp);
        unit->timestamp = time;
    }
    observer_->OnRecvMediaData(std::move(unit));
}

void PeerConnection::OnSendNack(uint64_t ssrc, const std::vector<uint16_t>& seqs) {
    const auto remote = static_cast<uint32_t>(ssrc);
    TrackInfo* track = GetRemoteTrack(remote);
    if (rtcp_ && track != nullptr) {
        std::vector<uint16_t> list = seqs;
        // Sent with the track's ssrc and the remote SSRC, only for known tracks when an RTCP
        // handler exists; the copy is what is handed over.
        rtcp_->SendNack(list, track->ssrc, remote);
    }
}

int32_t PeerConnection::UpdateRtt() {
    // Without a handler, 0 is returned and rtt_ keeps its last value.
    if (!rtcp_) {
        return 0;
    }
    rtt_ = rtcp_->GetRtt();
    return rtt_;
}

void PeerConnection::OnDumpRtp(std::unique_ptr<Packet> packet) {
    if (observer_ != nullptr && packet != nullptr) {
        observer_->OnDumpData(packet->data, packet->length);
    }
}

void PeerConnection::OnRembBitrateChange(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) {
    // Ignored unless the estimator is on, and a zero rate or the same rate as last time changes
    // nothing. last_remb_bitrate_ is stored before any track matches, so a list with no REMB track
    // still suppresses the same rate next time.
    if (ssrcs.empty() || use_bit_rate_estimator_ == 0 || bitrate == 0 ||
        bitrate == last_remb_bitrate_) {
        return;
    }
    last_remb_bitrate_ = bitrate;
    for (uint32_t ssrc : ssrcs) {
        TrackInfo* track = GetRemoteTrack(ssrc);
        // Only tracks whose codec offered goog-remb, marked in FixPayloadType, get the new rate.
        if (track != nullptr && track->remb != 0 && rtcp_) {
            rtcp_->UpdateRembReportInfo(track->ssrc, track->origin_ssrc, bitrate);
        }
    }
}

// --------------------------------------------------- send channel observer

void PeerConnection::OnSendOutRtp(uint64_t ssrc, std::unique_ptr<RtpPacketHeap> packet) {
    // With use_avpf_ set, packets go out unprotected; a failed protect drops the packet before it
    // is counted.
    if (!use_avpf_ && !ProtectRtp(*packet)) {
        return;
    }
    RTC_LOG(kLogDebug, "Send Video[%llu] Len =%d", static_cast<unsigned long long>(ssrc),
            packet->length);
    // Counts the protected length; GetSendReportStat reports sent_bits divided by 8 as the octets
    // sent.
    if (TrackInfo* track = GetLocalTrack(static_cast<uint32_t>(ssrc))) {
        ++track->delivered_packets;
        track->sent_bits += static_cast<uint64_t>(packet->length) * 8;
        track->network_bits += static_cast<uint64_t>(packet->length) * 8;
    }
    SendToObserver(std::move(packet));
}

bool PeerConnection::ProtectRtp(Packet& packet) {
    // Without an SRTP object nothing can be protected, so the packet is refused.
    if (!srtp_) {
        RTC_LOG(kLogError, "srtp_channel_ not set");
        return false;
    }
    int32_t length = packet.length;
    const int result = srtp_->ProtectRtp(packet.data, &length);
    if (result != 0) {
        RTC_LOG(kLogError, "ProtectRtp err ret[%d]", result);
        return false;
    }
    packet.length = length;
    return true;
}

void PeerConnection::OnH264RtpPacked(uint64_t chn_id, std::unique_ptr<RtpPacketHeap> packet) {
    // The packetiser's channel id is the track SSRC set in PackVideo, so it is narrowed back to
    // find the track; units for a track removed since then are dropped.
    const auto ssrc = static_cast<uint32_t>(chn_id);
    TrackInfo* track = GetLocalTrack(ssrc);
    if (sender_ && track != nullptr) {
        sender_->FeedRtp(std::move(packet), now_, ssrc, track->rtx_payload_type);
    }
}

// ------------------------------------------------------- RTCP observer

int PeerConnection::OnSendOutRtcp(const uint8_t* buffer, int length, uint32_t, uint32_t) {
    // The handler's buffer is const and protection writes in place, so the bytes are copied to
    // rtcp_out_ first; lengths above RtcpHandler::kBufferSize are refused with -1.
    if (buffer == nullptr || length <= 0 || length > RtcpHandler::kBufferSize) {
        return -1;
    }
    std::memcpy(rtcp_out_, buffer, static_cast<size_t>(length));
    int32_t out_length = length;
    if (!use_avpf_) {
        if (!srtp_) {
            // With no SRTP and no AVPF the packet is not sent, yet 0 is returned; a protect
            // failure returns libsrtp's status instead.
            return 0;
        }
        const int result = srtp_->ProtectRtcp(rtcp_out_, &out_length);
        if (result != 0) {
            return result;
        }
    }
    SendPacket(rtcp_out_, out_length);
    return 0;
}

void PeerConnection::OnRemoteNack(const std::vector<uint16_t>& seqs, uint32_t media_ssrc) {
    if (sender_) {
        sender_->HandleRemoteNack(seqs, media_ssrc);
    }
}

void PeerConnection::OnRemoteIdrReq(uint32_t media_ssrc) {
    if (observer_ != nullptr) {
        observer_->OnRemoteKeyFrameRequest(media_ssrc);
    }
}

int PeerConnection::GetClockRateKhz(uint32_t remote_ssrc) {
    TrackInfo* track = GetRemoteTrack(remote_ssrc);
    // Unknown SSRCs give a clock of 0.
    return track != nullptr ? static_cast<int>(track->clock) : 0;
}

int PeerConnection::GetSendReportStat(SendReportStat* stat, uint32_t local_ssrc) {
    // Leaves stat untouched for an unknown SSRC, and returns 0 either way.
    if (TrackInfo* track = GetLocalTrack(local_ssrc)) {
        stat->packets_sent = track->delivered_packets;
        stat->octets_sent = track->sent_bits / 8;
    }
    return 0;
}

int PeerConnection::GetRecvReportStat(RtpRecvStat* stat, uint32_t remote_ssrc) {
    // Fills stat from the receive channel, then copies its figures into the remote track and
    // zeroes the track's network bits, so the next report measures a fresh interval.
    if (!receiver_) {
        return 0;
    }
    H264ChnStat h264;
    uint8_t loss_before = 0;
    uint32_t estimate = 0;
    int32_t estimate_state = 0;
    const int32_t result =
        receiver_->GetRecvStat(stat, &h264, remote_ssrc, &loss_before, &estimate, &estimate_state);
    // A zero estimate keeps the previous rate, while the estimator state is always overwritten.
    if (estimate != 0) {
        last_remb_bitrate_ = estimate;
    }
    bw_state_ = estimate_state;
    TrackInfo* track = GetRemoteTrack(remote_ssrc);
    if (track == nullptr) {
        return result;
    }
    track->frame_rate &= ~0xFFu;
    // fraction_lost is out of 256 and is scaled to parts per 10000: 64 gives 2500, that is 25.00%.
    track->report_loss = static_cast<uint32_t>(stat->fraction_lost) * 10000 >> 8;
    track->receive_loss = static_cast<uint32_t>(loss_before) * 10000 >> 8;
    track->queue_length = static_cast<uint16_t>(stat->queue_depth);
    track->nack_count = static_cast<uint16_t>(stat->nacks);
    track->delay = static_cast<uint16_t>(stat->delivery_delay);
    // Lost packets accumulate across reports in 16 bits, wrapping past 65535.
    track->lost = static_cast<uint16_t>(track->lost + stat->lost_interval);
    track->received_packets = stat->packets_received;
    track->delivered_packets = stat->packets_delivered;
    const uint64_t now = Now();
    // Rate per 1000 units of Now() since the last report: 900000 bits over 3000 elapsed gives
    // 300000. On the first report, or when no time has passed, the raw bit count is used.
    if (track->last_report_time != 0 && now > track->last_report_time) {
        track->report_bit_rate = track->network_bits * 1000 / (now - track->last_report_time);
    } else {
        track->report_bit_rate = track->network_bits;
    }
    track->last_report_time = now;
    track->network_bits = 0;
    // Only video tracks get the H.264 counters and the count of key frame requests from the RTCP
    // handler.
    if (VideoTrackInfo* video = GetRemoteVideoTrack(remote_ssrc)) {
        video->second_lost = h264.word[H264ChnStat::kLostTotal];
        video->sps_count = h264.word[H264ChnStat::kSpsReceived];
        video->idr_count = h264.word[H264ChnStat::kIdrReceived];
        video->dropped_frames = h264.word[H264ChnStat::kDroppedWaiting];
        video->frozen_count = h264.word[H264ChnStat::kWaitStarts];
        if (rtcp_) {
            video->key_frame_requests =
                static_cast<uint32_t>(rtcp_->CheckIdrReq(track->ssrc, track->origin_ssrc));
        }
    }
    return result;
}

}  // namespace rtcpeer
