/*
 * Receives RTP packets per SSRC, puts them back into sequence order in a ring of slots, asks for
 * missing ones by NACK and hands them on: audio and other media as raw payload, video through an
 * H.264 unpack channel. RtpReceiver routes each packet by the given SSRC to its RtpRecvChannel,
 * first feeding an optional bitrate estimator. A channel's FeedRtp drops late packets, strips the
 * RTX prefix from retransmissions and stores the packet at its sequence number modulo the queue
 * length. PopRtp then delivers from head_seq_ while slots are filled or given up, and CheckNack
 * lists the gaps for the observer. Loss is tracked before retransmission (arrival_stat_, originals
 * only) and after it (delivered_stat_).
 */
#include "rtp/rtp_receiver.h"

#include <cstring>
#include <new>

#include "base/log.h"
#include "base/wrap_distance.h"
#include "rtp/rtp_header.h"

namespace rtcpeer {

namespace {

// AddRecvChn accepts ring lengths from 1 to this many slots only.
constexpr int32_t kMaxQueueLength = 16383;

// Signed difference of two millisecond times; negative when now is earlier than then.
int64_t Elapsed(uint64_t now, uint64_t then) {
    return static_cast<int64_t>(now) - static_cast<int64_t>(then);
}

}  // namespace

// Empties a slot and frees its packet; seq -1 means the slot holds no sequence number, so no real
// number matches it.
void RtpData::Reset() {
    packet.reset();
    stored_length = 0;
    payload_length = 0;
    payload_type = 0;
    seq = -1;
    ssrc = 0;
    timestamp = 0;
    nack_count = 0;
    last_nack_time = 0;
    last_nack_time_copy = 0;
    arrival_time = 0;
}

RtpRecvChannel::RtpRecvChannel(const RecvChnParam& param, RtpRecvChannelObserver* observer)
    : ssrc_(param.ssrc),
      media_kind_(param.media_kind),
      creation_time_(param.creation_time),
      ring_(new RtpData[static_cast<size_t>(param.queue_length)]),
      last_arrival_(param.creation_time),
      queue_length_(param.queue_length),
      max_wait_(param.max_wait_ms),
      max_nack_(param.max_nack),
      observer_(observer),
      delivered_stat_(param.ssrc),
      arrival_stat_(param.ssrc) {
    // Only video channels get an unpack channel, fed whole RTP packets and reporting back here
    // through OnUnpackRequestIdr and OnUnpackFrame; for other kinds unpack_ stays empty and
    // DoPopRtp delivers the raw payload.
    if (IsVideo()) {
        unpack_.reset(new VideoRfc3984());
        VideoChnParam p;
        p.chn_id = ssrc_;
        p.chn_type = kChnTypeUnpack;
        p.input_kind = kInputRtpPacket;
        p.max_pack_size = 1400;
        p.payload_type = 0;
        p.pack_mode = kPackModeNonInterleaved;
        p.ext_flags = param.ext_flags;
        std::memcpy(p.ext_ids, param.ext_ids, sizeof(p.ext_ids));
        unpack_->SetUnpackObserver(this);
        unpack_->InitChn(&p);
    }
}

RtpRecvChannel::~RtpRecvChannel() = default;

// Turns an RTX retransmission back into the original packet. The two bytes after the header hold
// the original sequence number, which replaces the header's; the SSRC becomes the channel's, and
// the rest moves down over those two bytes. Example: a 100-byte packet with a bare 12-byte header
// reads bytes 12-13, moves bytes 14-99 to 12-97 and ends at 98 bytes.
bool RtpRecvChannel::RtpPreprocessor(RtpPacketHeap& packet) {
    uint8_t* p = packet.data;
    const int header = kRtpHeaderSize + RtpHeaderExtraLength(p, packet.length);
    const uint16_t osn = ReadBe16(p + header);
    RTC_LOG(kLogDebug, "Preprocessor rtp headlen:%d ssrc:%u->%u seq:%d->%d", header, RtpSsrc(p),
            ssrc_, RtpSequence(p), osn);
    SetRtpSsrc(p, ssrc_);
    SetRtpSequence(p, osn);
    std::memmove(p + header, p + header + 2, static_cast<size_t>(packet.length - header - 2));
    packet.length -= 2;
    return true;
}

void RtpRecvChannel::FeedRtp(std::unique_ptr<RtpPacketHeap> packet, uint64_t arrival_ms,
                             int32_t rtx) {
    // Lengths come from the packet's own header: check them against it
    // before anything moves or counts bytes.
    const int extra = RtpHeaderExtraLength(packet->data, packet->length);
    // An RTX packet needs two payload bytes for the original sequence number; with fewer,
    // RtpPreprocessor would read and move past the packet.
    if (extra < 0 || (rtx != 0 && packet->length - kRtpHeaderSize - extra < 2)) {
        RTC_LOG(kLogDebug, "drop rtp ssrc:%u len:%d: header past the packet", ssrc_,
                packet->length);
        return;
    }
    if (rtx != 0) {
        RtpPreprocessor(*packet);
    }
    const uint16_t seq = RtpSequence(packet->data);
    const int index = seq % queue_length_;
    last_arrival_ = arrival_ms;
    if (first_arrival_ == 0) {
        first_arrival_ = arrival_ms;
    }
    // Anything not newer than the last delivered number, including a copy of it, comes after its
    // place was passed and can't be delivered in order.
    if (last_delivered_seq_ >= 0 &&
        !SeqNewerThan(seq, static_cast<uint16_t>(last_delivered_seq_))) {
        if (IsVideo()) {
            RTC_LOG(kLogDebug, "drop rtp ssrc:%u seq:%d ts:%u pop_seq_:%d pkg_num_:%d", ssrc_, seq,
                    RtpTimestamp(packet->data), last_delivered_seq_, stored_count_);
        }
        ++late_drops_;
        return;
    }
    // Retransmissions stay out of arrival_stat_, so its loss figure is the loss before recovery.
    if (rtx == 0) {
        arrival_stat_.HandleRevRtpPacket(packet->data, packet->length, arrival_ms, arrival_ms, 0);
    }
    // How far the packet is ahead of what the ring waits for: the last
    // delivered one; before the first delivery the oldest stored one (the
    // head), so that packets held at start-up are not forced out by a fixed
    // reference that the stream's numbers may be anywhere from.
    int distance = 0;
    if (last_delivered_seq_ >= 0) {
        distance = GetSeqDistance(seq, static_cast<uint16_t>(last_delivered_seq_));
    } else if (head_seq_ >= 0 && SeqNewerThan(seq, static_cast<uint16_t>(head_seq_))) {
        distance = GetSeqDistance(seq, static_cast<uint16_t>(head_seq_ - 1));
    }
    RtpData& slot = ring_[index];
    const bool collision = slot.packet != nullptr && slot.seq != seq;
    // A slot held by another number, or a packet too far ahead, forces the ring out: PopRtp(true)
    // delivers what is stored and walks over gaps until the ring is empty or one full length has
    // been walked.
    if (collision || distance >= queue_length_) {
        RTC_LOG(kLogDebug,
                "que overflow ssrc:%d seq:%d pkg_num_:%u head_seq_:%u lod seq:%d dev:%d quelen:%d",
                static_cast<int>(ssrc_), seq, stored_count_, head_seq_, last_delivered_seq_,
                distance, queue_length_);
        PopRtp(true);
        if (stored_count_ == 0 && distance >= queue_length_) {
            // Everything before it is past the ring: the wait starts here.
            head_seq_ = seq;
        }
    }
    // While the key-unit flags are incomplete, each video packet adds its SPS, PPS and IDR flags,
    // and a packet that leaves them incomplete asks for an IDR.
    if (IsVideo() && !KeyFlagsComplete()) {
        uint8_t flags = 0;
        unpack_->H264AnalyseKeyNal(packet->data, packet->length, &flags);
        key_flags_ |= flags;
        if (!KeyFlagsComplete() && observer_ != nullptr) {
            observer_->OnRequestIdr(ssrc_);
        }
    }
    // Store first, then deliver what is now in order, then scan for gaps from the head PopRtp
    // left.
    WriteRtp(std::move(packet), seq, index);
    PopRtp(false);
    CheckNack();
}

void RtpRecvChannel::WriteRtp(std::unique_ptr<RtpPacketHeap> packet, uint16_t seq, int index) {
    RtpData& slot = ring_[index];
    const uint32_t ts = RtpTimestamp(packet->data);
    // A copy with the same number and timestamp is dropped; any other occupant of the slot is
    // replaced, keeping stored_count_ right.
    if (slot.packet != nullptr && slot.seq == seq && slot.timestamp == ts) {
        return;
    }
    if (slot.packet != nullptr) {
        slot.Reset();
        --stored_count_;
    }
    slot.seq = seq;
    slot.timestamp = ts;
    slot.ssrc = RtpSsrc(packet->data);
    slot.payload_type = RtpPayloadType(packet->data);
    slot.stored_length = packet->length;
    // Padding stays inside payload_length.
    slot.payload_length =
        packet->length - kRtpHeaderSize - RtpHeaderExtraLength(packet->data, packet->length);
    slot.packet = std::move(packet);
    slot.arrival_time = last_arrival_;
    ++stored_count_;
    ++received_total_;
    // The head moves back to an older number. Example: 10 delivered, gap 11 given up, head at 12;
    // when 11 arrives it is newer than 10, the head returns to 11 and PopRtp delivers it.
    if (head_seq_ < 0 || !SeqNewerThan(seq, static_cast<uint16_t>(head_seq_))) {
        head_seq_ = seq;
    }
    // Wrap-aware: ts counts as newer when it is ahead by less than 2^31, so 0x100 after 0xFFFFFF00
    // is newer.
    if (!have_newest_timestamp_ ||
        (ts != newest_timestamp_ && ts - newest_timestamp_ < 0x80000000u)) {
        newest_timestamp_ = ts;
        have_newest_timestamp_ = true;
    }
    if (newest_seq_ < 0 || SeqNewerThan(seq, static_cast<uint16_t>(newest_seq_))) {
        newest_seq_ = seq;
    }
    if (IsVideo()) {
        RTC_LOG(kLogDebug, "recv rtp ssrc:%d seq:%d ts:%u idx:%d pkg_num_:%u head_seq_:%u",
                static_cast<int>(ssrc_), seq, ts, index, stored_count_, head_seq_);
    }
}

void RtpRecvChannel::PopRtp(bool force) {
    if (stored_count_ == 0) {
        return;
    }
    // A video channel lacking key units delivers only when forced, and once 1000 ms have passed
    // since the first arrival each call asks for an IDR again.
    if (IsVideo() && !KeyFlagsComplete()) {
        if (Elapsed(last_arrival_, first_arrival_) >= 1000) {
            OnUnpackRequestIdr(ssrc_);
        }
        if (!force) {
            return;
        }
    }
    // A stored packet is delivered, a gap IsPkgTimeOut gives up on is skipped, any other gap stops
    // an unforced walk and is passed by a forced one.
    for (int step = 0; step < queue_length_ && stored_count_ > 0; ++step) {
        const auto seq = static_cast<uint16_t>(head_seq_);
        // The slot follows from the sequence number reached, so that every
        // queue length keeps sequence order across the wrap.
        RtpData& slot = ring_[seq % queue_length_];
        if (slot.packet != nullptr && slot.seq == seq) {
            DoPopRtp(slot);
            slot.Reset();
            --stored_count_;
        } else if (slot.packet == nullptr && IsPkgTimeOut(slot, seq)) {
            slot.Reset();
        } else if (!force) {
            break;
        } else if (slot.packet == nullptr) {
            slot.Reset();  // passed by force
        }
        // The head wraps at 65536 like the sequence numbers.
        head_seq_ = (head_seq_ + 1) & 0xFFFF;
    }
}

void RtpRecvChannel::DoPopRtp(RtpData& slot) {
    const RtpPacketHeap* packet = slot.packet.get();
    delivered_stat_.HandleRevRtpPacket(packet->data, packet->length, last_arrival_, last_arrival_,
                                       0);
    ++delivered_total_;
    last_delivered_timestamp_ = static_cast<int32_t>(slot.timestamp);
    last_delivered_seq_ = slot.seq;
    // Measured against last_arrival_, the arrival time of the packet whose feed caused this
    // delivery.
    last_delivery_delay_ = static_cast<int32_t>(Elapsed(last_arrival_, slot.arrival_time));
    if (!IsVideo()) {
        const int header = slot.stored_length - slot.payload_length;
        // Only a non-empty payload is handed on; a header-only packet is counted but produces no
        // data.
        if (header < slot.stored_length) {
            std::unique_ptr<uint8_t[]> bytes(new uint8_t[slot.payload_length]);
            std::memcpy(bytes.get(), packet->data + header,
                        static_cast<size_t>(slot.payload_length));
            auto unit = std::make_unique<PcMeidaData>(std::move(bytes), slot.payload_length);
            unit->media_kind = 1;
            unit->timestamp = slot.timestamp;
            unit->ssrc = ssrc_;
            unit->payload_type = slot.payload_type;
            unit->extra = 0;
            if (observer_ != nullptr) {
                observer_->OnSendOutRawData(ssrc_, std::move(unit));
            }
        }
        return;
    }
    RTC_LOG(kLogDebug,
            "pop rtp ssrc:%d seq:%d ts:%u pkg_num_:%u idx:%d head_seq_:%u delay_time_:%d",
            static_cast<int>(ssrc_), slot.seq, slot.timestamp, stored_count_,
            slot.seq % queue_length_, head_seq_, last_delivery_delay_);
    // Assembled access units come back through OnUnpackFrame.
    unpack_->VideoUnPackRtp(packet->data, packet->length);
}

// A gap is given up once it has been NACKed and the time since the last NACK plus rtt_ exceeds
// max_wait_, or once it reaches max_nack_ NACKs. Example: rtt_ 50 and max_wait_ 300 give up 260 ms
// after the last NACK. A gap never NACKed, with max_nack_ above 0, is only passed by a forced pop.
bool RtpRecvChannel::IsPkgTimeOut(RtpData& slot, uint16_t seq) {
    if (slot.nack_count > 0) {
        const int64_t stay = std::llabs(Elapsed(last_arrival_, slot.last_nack_time));
        if (stay + rtt_ > max_wait_) {
            RTC_LOG(kLogDebug,
                    "timeout rtp ssrc:%d pkg_num_:%d seq:%d nack_times:%d rtt_:%d stay_time:%d",
                    static_cast<int>(ssrc_), stored_count_, seq, slot.nack_count, rtt_,
                    static_cast<int>(stay));
            ++timeouts_;
            return true;
        }
    }
    if (slot.nack_count >= max_nack_) {
        RTC_LOG(kLogDebug, "timeout rtp ssrc:%d pkg_num_:%d seq:%d nack_times:%d rtt_:%d",
                static_cast<int>(ssrc_), stored_count_, seq, slot.nack_count, rtt_);
        ++timeouts_;
        return true;
    }
    return false;
}

void RtpRecvChannel::CheckNack() {
    // Once per 1000 ms of arrival time the round trip is refreshed and clamped: 0 becomes 50, 8
    // becomes 20, 900 becomes 500.
    if (Elapsed(last_arrival_, last_rtt_update_) >= 1000 && observer_ != nullptr) {
        int32_t rtt = observer_->UpdateRtt();
        if (rtt == 0) {
            rtt = 50;
        } else if (rtt > 500) {
            rtt = 500;
        } else if (rtt < 20) {
            rtt = 20;
        }
        rtt_ = rtt;
        last_rtt_update_ = last_arrival_;
    }
    // Gap scans run at most once per 10 ms of arrival time.
    if (stored_count_ == 0 || Elapsed(last_arrival_, last_nack_scan_) < 10) {
        return;
    }
    last_nack_scan_ = last_arrival_;
    std::vector<uint16_t> list;
    int passed = 0;
    auto seq = static_cast<uint16_t>(head_seq_);
    // The scan ends once every stored packet has been passed, so gaps after the newest stored one
    // aren't listed; a slot holding another number is neither counted nor NACKed.
    for (int step = 0; step < queue_length_ && passed < stored_count_; ++step, ++seq) {
        RtpData& slot = ring_[seq % queue_length_];
        if (slot.packet != nullptr) {
            passed += slot.seq == seq;
        } else {
            CheckPkgNack(slot, seq, list);
        }
    }
    if (!list.empty() && observer_ != nullptr) {
        observer_->OnSendNack(ssrc_, list);
    }
}

// A gap is NACKed when first seen, and again only after 1.5 x rtt_ since the last NACK, when that
// wait plus the time since stays within max_wait_ and nack_count is at most max_nack_. Example:
// rtt_ 40 gives a 60 ms wait; 30 ms after a NACK it is skipped, while 70 ms after, with max_wait_
// 300, 130 fits and it is NACKed again.
void RtpRecvChannel::CheckPkgNack(RtpData& slot, uint16_t seq, std::vector<uint16_t>& list) {
    const int64_t wait = rtt_ * 3 / 2;
    const int64_t since = Elapsed(last_arrival_, slot.last_nack_time);
    if (slot.nack_count > 0 && std::llabs(since) + wait > max_wait_) {
        return;
    }
    if (slot.nack_count > 0 && since < wait) {
        return;
    }
    if (slot.nack_count > max_nack_) {
        return;
    }
    slot.last_nack_time = last_arrival_;
    slot.last_nack_time_copy = last_arrival_;
    list.push_back(seq);
    ++nack_total_;
    if (IsVideo()) {
        RTC_LOG(kLogDebug,
                "nack rtp ssrc:%d seq:%d pkg_num_:%u head_seq_:%u rtt_:%d timepass:%d "
                "nack_times:%d",
                static_cast<int>(ssrc_), seq, stored_count_, head_seq_, rtt_,
                static_cast<int>(since), slot.nack_count);
    }
    ++slot.nack_count;
}

int32_t RtpRecvChannel::GetRecvStat(RtpRecvStat* out, H264ChnStat* h264, uint8_t* loss_before) {
    delivered_stat_.GetStat(out, last_arrival_);
    out->queue_depth = GetSeqDistance(static_cast<uint16_t>(newest_seq_),
                                      static_cast<uint16_t>(last_delivered_seq_));
    out->nacks = nack_total_;
    out->packets_received = received_total_;
    out->packets_delivered = delivered_total_;
    out->delivery_delay = last_delivery_delay_;
    RtpRecvStat scratch;
    arrival_stat_.GetStat(&scratch, last_arrival_);
    // loss_before comes from arrival_stat_, which saw originals only, while out carries the loss
    // left after retransmission.
    if (loss_before != nullptr) {
        *loss_before = scratch.fraction_lost;
    }
    if (h264 != nullptr && unpack_ != nullptr) {
        unpack_->GetStatistics(h264);
    }
    RTC_LOG(kLogDebug,
            "ssrc:%u loss_bf:%d-%d lost_af:%d-%d packets_received_:%u bytes_received_:%u "
            "bit_rate_:%ukbpsu",
            ssrc_, scratch.fraction_lost, scratch.lost_interval, out->fraction_lost,
            out->lost_interval, received_total_, static_cast<uint32_t>(out->payload_bytes),
            out->bit_rate / 1000);
    return 0;
}

// Reached from the unpack channel and from PopRtp's one-second wait for key units.
void RtpRecvChannel::OnUnpackRequestIdr(uint64_t) {
    if (observer_ != nullptr) {
        observer_->OnRequestIdr(ssrc_);
    }
}

void RtpRecvChannel::OnUnpackFrame(uint64_t, std::unique_ptr<PcMeidaData> unit) {
    if (observer_ != nullptr) {
        observer_->OnSendOutRawData(ssrc_, std::move(unit));
    }
}

RtpReceiver::RtpReceiver(RtpRecvChannelObserver* observer)
    : observer_(observer), estimator_(new RemoteBitrateEstimatorSingleStream(this)) {}

RtpReceiver::~RtpReceiver() = default;

// -1 for a queue length outside 1..kMaxQueueLength, -2 when the channel object can't be allocated.
// A channel already under the same SSRC is replaced and destroyed.
int32_t RtpReceiver::AddRecvChn(const RecvChnParam& param) {
    if (param.queue_length < 1 || param.queue_length > kMaxQueueLength) {
        return -1;
    }
    std::unique_ptr<RtpRecvChannel> chn(new (std::nothrow) RtpRecvChannel(param, observer_));
    if (chn == nullptr) {
        return -2;
    }
    channels_[param.ssrc] = std::move(chn);
    return 0;
}

void RtpReceiver::DelRecvChn(uint32_t ssrc) {
    channels_.erase(ssrc);
}

void RtpReceiver::FeedRtp(std::unique_ptr<RtpPacketHeap> packet, uint64_t arrival_ms, int32_t rtx,
                          uint32_t ssrc) {
    // Channels read header fields without checking for the 12 fixed bytes, so shorter packets stop
    // here.
    if (packet == nullptr || packet->data == nullptr || packet->length < kRtpHeaderSize) {
        return;
    }
    // Routed by the ssrc argument, not the header, so an RTX packet reaches its media channel
    // before its SSRC is rewritten.
    auto it = channels_.find(ssrc);
    if (it == channels_.end()) {
        RTC_LOG(kLogDebug, "err recv rtp ssrc:%d pt:%d seq:%d rtp_recv_chn not find",
                static_cast<int>(ssrc), RtpPayloadType(packet->data), RtpSequence(packet->data));
        return;
    }
    // Only original packets feed the estimator, after its round trip is refreshed; RunPeriodic
    // runs when it is due.
    if (use_estimator_ != 0 && estimator_ != nullptr && rtx == 0 && it->second->depacketiser()) {
        if (observer_ != nullptr) {
            estimator_->UpdateRoundTripTime(observer_->UpdateRtt());
        }
        const auto now = static_cast<int64_t>(arrival_ms);
        estimator_->IncomingPacket(now, now, packet->length, RtpSsrc(packet->data),
                                   RtpTimestamp(packet->data));
        if (estimator_->MsUntilPeriodic(now) <= 0) {
            estimator_->RunPeriodic(now);
        }
    }
    it->second->FeedRtp(std::move(packet), arrival_ms, rtx);
}

// Returns -1 for an unknown SSRC, else 0. The estimate and state are added to what the caller
// passes, so callers start them at zero and may sum over channels.
int32_t RtpReceiver::GetRecvStat(RtpRecvStat* out, H264ChnStat* h264, uint32_t ssrc,
                                 uint8_t* loss_before, uint32_t* estimate_bitrate,
                                 int32_t* estimate_state) {
    RtpRecvChannel* chn = channel(ssrc);
    if (chn == nullptr) {
        return -1;
    }
    chn->GetRecvStat(out, h264, loss_before);
    if (use_estimator_ != 0 && estimator_ != nullptr) {
        std::vector<uint32_t> ssrcs;
        uint32_t bitrate = 0;
        OveruseState state = kBwNormal;
        if (estimator_->LatestEstimate(&ssrcs, &bitrate, &state)) {
            if (estimate_bitrate != nullptr) {
                *estimate_bitrate += bitrate;
            }
            if (estimate_state != nullptr) {
                *estimate_state += state;
            }
        }
    }
    return 0;
}

void RtpReceiver::OnRembBitrateChange(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) {
    if (observer_ != nullptr) {
        observer_->OnRembBitrateChange(ssrcs, bitrate);
    }
}

}  // namespace rtcpeer
