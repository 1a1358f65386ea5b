/*
 * Updates the receive statistics of one remote SSRC with each packet and turns them into
 * per-interval figures on request. HandleRevRtpPacket keeps running totals: packets, payload
 * bytes, extended highest sequence, retransmissions and jitter. GetStat subtracts the totals saved
 * at its last call to get one interval, then saves the new totals.
 */
#include "rtp/stat.h"

#include <cstdlib>

#include "base/log.h"
#include "rtp/rtp_header.h"

namespace rtcpeer {

bool IsNewerSeq(uint16_t a, uint16_t b) {
    const int d = static_cast<int>(b) - static_cast<int>(a);
    // Differences are taken modulo 65536: a=65530, b=3 gives d=-65527, so 3 is newer; a=3, b=65530
    // gives 65527, so it is not.
    return (d >= 1 && d <= 32767) || (d >= -65535 && d <= -32769);
}

int32_t RtpChnRecvState::HandleRevRtpPacket(const uint8_t* packet, int32_t length,
                                            uint64_t send_time, uint64_t arrival_time,
                                            uint8_t retransmitted) {
    if (packet == nullptr || length <= kRtpHeaderSize) {
        RTC_LOG(kLogDebug, "message: len:%d err", length);
        return -1;
    }
    const uint32_t ssrc = RtpSsrc(packet);
    if (ssrc != ssrc_) {
        RTC_LOG(kLogDebug, "message: ssrc not found, ssrc: %u", ssrc);
        return -2;
    }
    // A header longer than the packet would make the byte count wrap.
    const int extra = RtpHeaderExtraLength(packet, length);
    if (extra < 0) {
        RTC_LOG(kLogDebug, "message: ssrc: %u len:%d header past the packet", ssrc, length);
        return -1;
    }
    ++received_;
    payload_bytes_ += static_cast<uint64_t>(length - kRtpHeaderSize - extra);
    const uint16_t seq = RtpSequence(packet);
    // Zero means unset, so the first packet counted sets the base.
    if (base_ == 0) {
        RTC_LOG(kLogDebug, "ssrc: %u, set base_seq_: %d", ssrc_, 0);
        base_ = seq;
    }
    // 65536 marks highest_ unset. After that it moves only when seq is not older than it, so
    // reordered older packets leave it and the cycle count alone.
    if (highest_ == 65536) {
        highest_ = seq;
    } else if (!IsNewerSeq(seq, static_cast<uint16_t>(highest_))) {
        // A smaller number that is not older means the counter wrapped: highest 65535, cycles 0
        // and seq 2 give cycles 1 and extended 65538.
        if (seq < highest_) {
            ++cycles_;
        }
        highest_ = seq;
    }
    extended_highest_ = static_cast<uint32_t>(cycles_) << 16 | highest_;
    if (retransmitted != 0) {
        ++retransmitted_;
    }
    const uint32_t timestamp = RtpTimestamp(packet);
    // Jitter uses the RFC 3550 gain of 1/16. It skips retransmissions, repeated timestamps, the
    // first sample and jumps of 1500 or more: jitter 10 and d 26 give 11.
    if (timestamp != last_timestamp_ && retransmitted == 0) {
        const auto transit = static_cast<int32_t>(static_cast<uint32_t>(arrival_time - send_time));
        const int32_t d = std::abs(transit - last_transit_);
        if (last_transit_ != 0 && d < 1500) {
            jitter_ += (d - jitter_) * 0.0625;
        }
        last_transit_ = transit;
    }
    cumulative_lost_ = static_cast<int32_t>(extended_highest_ - base_ - received_ + 1);
    last_timestamp_ = timestamp;
    // Starting the interval clock at the first packet lets the first report compute a bit rate.
    if (interval_.last_report_time == 0) {
        interval_.last_report_time = arrival_time;
    }
    return 0;
}

void RtpChnRecvState::GetStatResult(Interval* iv, uint64_t now) {
    const uint32_t expected = extended_highest_ - base_ + 1;
    iv->expected = expected - iv->expected_prior;
    iv->expected_prior = expected;
    iv->received = received_ - iv->received_prior;
    iv->received_prior = received_;
    iv->retransmitted = retransmitted_ - iv->retransmitted_prior;
    iv->retransmitted_prior = retransmitted_;
    // Duplicates and retransmissions can push received above expected; the loss is then clamped to
    // zero.
    iv->lost = iv->received < iv->expected ? iv->expected - iv->received : 0;
    if (iv->expected != 0) {
        const auto q = static_cast<uint64_t>(iv->lost * 10000.0 / iv->expected);
        // Loss is kept in hundredths of a percent and smoothed 3:7, so 5 lost of 100 gives q=500
        // and, from 0, a smoothed value of 150.
        iv->smoothed_loss = q * 3 / 10 + iv->smoothed_loss * 7 / 10;
    } else {
        iv->smoothed_loss = 0;
    }
    iv->bytes = payload_bytes_ - iv->bytes_prior;
    iv->bytes_prior = payload_bytes_;
    if (iv->last_report_time != 0 && iv->last_report_time != now) {
        // bytes*8000 over milliseconds gives bits per second: 12500 bytes over 1000 ms is 100000.
        // With no elapsed time the previous rate stays.
        iv->bit_rate = static_cast<uint32_t>(iv->bytes * 8000 / (now - iv->last_report_time));
    }
    RTC_LOG(kLogDebug,
            "ssrc:%u lost_interval_:%u expected_interval_:%u received_interval_:%u base_seq_:%u "
            "max_seq_:%u packets_received_:%u",
            ssrc_, iv->lost, iv->expected, iv->received, base_, highest_, received_);
    iv->last_report_time = now;
}

void RtpChnRecvState::GetStat(RtpRecvStat* out, uint64_t now) {
    GetStatResult(&interval_, now);
    out->extended_highest_seq = extended_highest_;
    out->cycles = cycles_;
    out->lost_interval = interval_.lost;
    // Rescales to 1/256 units, so a smoothed 150 gives 3.
    out->fraction_lost = static_cast<uint8_t>(interval_.smoothed_loss * 255 / 10000);
    out->jitter = jitter_;
    out->received_interval = interval_.received;
    out->reserved = 0;
    out->payload_bytes = payload_bytes_;
    out->bit_rate = interval_.bit_rate;
}

}  // namespace rtcpeer
