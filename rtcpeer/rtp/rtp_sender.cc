/*
 * Keeps, per outgoing SSRC, a ring of copies of sent RTP packets and replays them on NACK.
 * RtpSender::FeedRtp stores a copy through the channel's StoreRtp, then hands the original to the
 * observer. HandleRemoteNack finds each requested sequence number in that SSRC's ring and sends
 * the copy again through the same observer. With an RTX payload type given, copies are stored
 * already wrapped, so a resend only needs a fresh RTX sequence number.
 */
#include "rtp/rtp_sender.h"

#include <cstring>
#include <new>

#include "base/log.h"
#include "base/wrap_distance.h"
#include "rtp/rtp_header.h"

namespace rtcpeer {

RtpSendChannel::RtpSendChannel(const SendChnParam& param, RtpSendChannelObserver* observer)
    : ssrc_(param.ssrc),
      rtx_ssrc_(param.rtx_ssrc),
      media_kind_(param.media_kind),
      creation_time_(param.creation_time),
      history_(new RtpSendData[static_cast<size_t>(param.history_length)]),
      last_store_time_(param.creation_time),
      history_length_(param.history_length),
      observer_(observer) {}

void RtpSendChannel::StoreRtp(const uint8_t* packet, int32_t length, uint64_t time,
                              int32_t rtx_payload_type) {
    // Negative when the CSRCs or header extension claim more bytes than the packet has; such a
    // packet is still sent by FeedRtp but never stored.
    const int extra = RtpHeaderExtraLength(packet, length);
    if (extra < 0) {
        RTC_LOG(kLogDebug, "store rtp ssrc:%u len:%d: header past the packet", ssrc_, length);
        return;
    }
    const uint16_t seq = RtpSequence(packet);
    // Wrapping applies only when an RTX payload type is set and differs from the packet's own; a
    // packet already carrying it is stored as it is.
    const bool wrap = rtx_payload_type != 0 && rtx_payload_type != RtpPayloadType(packet);
    // The two extra bytes hold the original sequence number ahead of the payload, as RFC 4588 lays
    // it out.
    const int32_t stored_length = wrap ? length + 2 : length;
    if (stored_length > RtpSendData::kBytes) {
        // It is still sent; a NACK for it counts as a miss.
        RTC_LOG(kLogDebug, "store rtp ssrc:%u seq:%d len:%d too long for the history", ssrc_, seq,
                stored_length);
        return;
    }
    last_store_time_ = time;
    if (first_store_time_ == 0) {
        first_store_time_ = time;
    }
    // The slot is the sequence number modulo the ring length, e.g. seq 1234 with 1000 slots lands
    // in slot 234; a NACK looks it up the same way.
    RtpSendData& slot = history_[seq % history_length_];
    // Overwriting the slot that holds the oldest sequence number moves the oldest mark one step
    // on.
    if (oldest_seq_ >= 0 && slot.seq == oldest_seq_) {
        oldest_seq_ = (oldest_seq_ + 1) & 0xFFFF;
    }
    if (wrap) {
        const int header = kRtpHeaderSize + extra;
        std::memcpy(slot.bytes, packet, static_cast<size_t>(header));
        SetRtpSsrc(slot.bytes, rtx_ssrc_);
        // Keeps the marker bit and puts the RTX payload type in the low seven bits.
        slot.bytes[1] = static_cast<uint8_t>((slot.bytes[1] & 0x80) | (rtx_payload_type & 0x7F));
        WriteBe16(slot.bytes + header, seq);
        std::memcpy(slot.bytes + header + 2, packet + header, static_cast<size_t>(length - header));
        // From here on every resend of this channel takes an RTX sequence number, even for packets
        // that were stored unwrapped.
        use_rtx_ = 1;
    } else {
        std::memcpy(slot.bytes, packet, static_cast<size_t>(length));
    }
    slot.stored_length = stored_length;
    slot.payload_type = RtpPayloadType(packet);
    slot.seq = seq;
    // Read from the original packet, so slot.ssrc stays the media SSRC while a wrapped copy's
    // bytes carry rtx_ssrc_.
    slot.ssrc = RtpSsrc(packet);
    slot.timestamp = RtpTimestamp(packet);
    slot.store_time = time;
    ++stored_total_;
    if (newest_seq_ < 0 || SeqNewerThan(seq, static_cast<uint16_t>(newest_seq_))) {
        newest_seq_ = seq;
    }
    if (oldest_seq_ < 0 || !SeqNewerThan(seq, static_cast<uint16_t>(oldest_seq_))) {
        oldest_seq_ = seq;
    }
}

void RtpSendChannel::HandleRemoteNack(const std::vector<uint16_t>& seqs) {
    for (uint16_t q : seqs) {
        const RtpSendData& slot = history_[q % history_length_];
        // A slot whose seq differs was overwritten or never filled; that case, or a missing
        // observer, counts as a miss.
        if (slot.seq == q && observer_ != nullptr) {
            ++resends_;
            std::unique_ptr<uint8_t[]> bytes(new uint8_t[RtpSendData::kBytes]);
            std::memcpy(bytes.get(), slot.bytes, static_cast<size_t>(slot.stored_length));
            if (use_rtx_ != 0) {
                // The RTX stream has its own sequence space, counted up per resend and wrapping at
                // 16 bits; the original number stays in the two bytes after the header.
                SetRtpSequence(bytes.get(), rtx_seq_);
                ++rtx_seq_;
            }
            auto packet = std::make_unique<RtpPacketHeap>(std::move(bytes), slot.stored_length,
                                                          slot.timestamp);
            RTC_LOG(kLogDebug, "nack find ssrc:%u seq:%d use_rtx_:%d", ssrc_, q, use_rtx_);
            observer_->OnSendOutRtp(slot.ssrc, std::move(packet));
        } else {
            ++nack_misses_;
            RTC_LOG(kLogDebug, "nack not find ssrc:%u seq:%d use_rtx_:%d", ssrc_, q, use_rtx_);
        }
    }
}

void RtpSendChannel::GetSendStat(RtpSendStat* out) const {
    out->nack_misses = nack_misses_;
    out->resends = resends_;
    // With nothing stored yet both spans are zero, since no slot holds a packet to measure.
    if (newest_seq_ < 0) {
        out->history_span = 0;
        out->timestamp_span = 0;
        return;
    }
    out->history_span = static_cast<uint32_t>(GetSeqDistance(static_cast<uint16_t>(newest_seq_),
                                                             static_cast<uint16_t>(oldest_seq_))) +
                        1;
    const RtpSendData& newest = history_[newest_seq_ % history_length_];
    const RtpSendData& oldest = history_[oldest_seq_ % history_length_];
    out->timestamp_span = GetU32Distance(newest.timestamp, oldest.timestamp);
}

int32_t RtpSender::AddSendChn(const SendChnParam& param) {
    if (param.history_length < 1 || param.history_length > 16383) {
        return -1;
    }
    std::unique_ptr<RtpSendChannel> chn(new (std::nothrow) RtpSendChannel(param, observer_));
    if (chn == nullptr) {
        return -2;
    }
    channels_[param.ssrc] = std::move(chn);
    return 0;
}

void RtpSender::DelSendChn(uint32_t ssrc) {
    channels_.erase(ssrc);
}

void RtpSender::FeedRtp(std::unique_ptr<RtpPacketHeap> packet, uint64_t time, uint32_t ssrc,
                        int32_t rtx_payload_type) {
    if (packet == nullptr || packet->data == nullptr) {
        return;
    }
    // Without a channel for this SSRC the packet is not stored but is still sent, and a NACK for
    // it finds no channel.
    auto it = channels_.find(ssrc);
    if (it != channels_.end()) {
        it->second->StoreRtp(packet->data, packet->length, time, rtx_payload_type);
    } else if (packet->length >= kRtpHeaderSize) {
        RTC_LOG(kLogDebug, "err recv rtp ssrc:%d pt:%d seq:%d rtp_send_chn not find",
                static_cast<int>(ssrc), RtpPayloadType(packet->data), RtpSequence(packet->data));
    }
    if (observer_ != nullptr) {
        observer_->OnSendOutRtp(ssrc, std::move(packet));
    }
}

void RtpSender::HandleRemoteNack(const std::vector<uint16_t>& seqs, uint32_t ssrc) {
    auto it = channels_.find(ssrc);
    if (it != channels_.end()) {
        it->second->HandleRemoteNack(seqs);
    }
}

int32_t RtpSender::GetSendStat(uint32_t ssrc, RtpSendStat* out) const {
    auto it = channels_.find(ssrc);
    if (it == channels_.end()) {
        return -1;
    }
    it->second->GetSendStat(out);
    return 0;
}

}  // namespace rtcpeer
