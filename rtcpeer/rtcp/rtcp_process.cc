/*
 * Parses received RTCP compound datagrams and builds, sends and schedules this peer's outgoing SR,
 * RR, XR, NACK, PLI and REMB packets, all assembled in the single buffer out_ and handed to the
 * observer's OnSendOutRtcp. The current time now_ is refreshed from clock_ by HandleRtcpPkg and
 * taken from the caller by OnTime; every timer, sample age and expiry goes through Elapsed against
 * it. Received SRs (HandleSr) and received media (GetTimeStamps) share one SendReportInfo per
 * remote SSRC, which CalcStreamNetTimeDiff uses to put all remote streams on one local millisecond
 * line. Own SR send times kept in lsr_send_times_ turn RR blocks into RTT samples, XR RRTR/DLRR
 * exchanges give a second sample list, and GetRtt prefers the XR list.
 */
#include "rtcp/rtcp_process.h"

#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "rtp/rtp_header.h"

namespace rtcpeer {

namespace {

// Seconds between the NTP epoch (1900) and the Unix epoch (1970); the Ms constant is the same span
// in milliseconds.
constexpr uint64_t kNtpEpochOffsetS = 2208988800ULL;
constexpr int64_t kNtpEpochOffsetMs = 2208988800000LL;
// Upper bound for the REMB exponent loop in CreatRemb; 63 also fits the 6-bit exponent field
// written there.
constexpr int kMaxSteps64 = 63;

// The high word comes first, so an 8-byte NTP time on the wire is read seconds first, then
// fraction.
uint64_t ReadBe64(const uint8_t* p) {
    return static_cast<uint64_t>(ReadBe32(p)) << 32 | ReadBe32(p + 4);
}

// length_words is the packet size in 32-bit words minus one, e.g. a 28-byte SR is 7 words and is
// written as 6.
void WriteHeader(uint8_t* out, uint8_t first, uint8_t pt, uint16_t length_words) {
    out[0] = first;
    out[1] = pt;
    WriteBe16(out + 2, length_words);
}

// Bounds an RTT sample to 5..1000 ms, e.g. -3 becomes 5 and 2400 becomes 1000.
int ClampRtt(int64_t rtt) {
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(rtt, 5), 1000));
}

}  // namespace

// Seconds are truncated to 32 bits; the sub-second part is scaled to units of 2^-32 s with
// rounding, e.g. ms=1500 gives seconds 1+offset and fraction 0x80000000.
uint64_t NtpFromMs(uint64_t ms) {
    const uint64_t seconds = (ms / 1000 + kNtpEpochOffsetS) & 0xFFFFFFFFULL;
    const auto fraction =
        static_cast<uint32_t>(static_cast<double>(ms % 1000) / 1000.0 * 4294967296.0 + 0.5);
    return seconds << 32 | fraction;
}

// Dividing the fraction by 2^32/1000 turns it into milliseconds with rounding, e.g. fraction
// 0x80000000 gives 500; seconds before 1970 give a negative result.
int64_t UnixMsFromNtp(uint64_t ntp) {
    const uint64_t seconds = ntp >> 32;
    const auto fraction = static_cast<uint32_t>(ntp);
    const auto ms =
        static_cast<int64_t>(seconds * 1000 + static_cast<uint64_t>(fraction / 4294967.296 + 0.5));
    return ms - kNtpEpochOffsetMs;
}

// last==0 counts as no history, so ts is returned with zero wraps. If the last low word is in the
// upper half and ts lies more than 2^31 below it, ts has wrapped forward, e.g. low 0xFFFFFF00 and
// ts 0x10 add one wrap. If the last low word is in the lower half and ts lies more than 2^31 above
// it, ts belongs to the previous cycle.
uint64_t TimestampUnwrap(uint64_t last, uint32_t ts) {
    if (last == 0) {
        return ts;
    }
    uint64_t wraps = last >> 32;
    const auto low = static_cast<uint32_t>(last);
    if (low >= 0x80000000u && ts < low - 0x80000000u) {
        ++wraps;
    } else if (low < 0x80000000u && ts > low && ts - low > 0x80000000u) {
        --wraps;
    }
    return wraps << 32 | ts;
}

// A null clock selects GetTimeMs; now_ is seeded so Elapsed has a meaningful reference before the
// first packet or OnTime call.
RtcpHandler::RtcpHandler(RtcpObserver* observer, Clock clock)
    : observer_(observer), clock_(clock != nullptr ? clock : &GetTimeMs) {
    now_ = static_cast<uint64_t>(clock_());
}

uint64_t RtcpHandler::Elapsed(uint64_t since) const {
    // A clock that steps back makes every timer fire at once.
    return now_ >= since ? now_ - since : UINT64_MAX - (since - now_);
}

// Falls back to 90 ticks per ms when there is no observer or the rate is not positive, so the
// divisions by this value in HandleSr, CalcStreamNetTimeDiff and GetTimeStamps never divide by
// zero.
int RtcpHandler::ClockKhz(uint32_t ssrc) {
    const int clock = observer_ != nullptr ? observer_->GetClockRateKhz(ssrc) : 0;
    return clock > 0 ? clock : 90;
}

// ------------------------------------------------------------- receiving

int RtcpHandler::HandleRtcpPkg(const uint8_t* data, int size) {
    // Taken before parsing so SR receipt times and RR-based RTT use the arrival time of this
    // datagram.
    now_ = static_cast<uint64_t>(clock_());
    // Only the first packet's type is checked against 194..223; later packets in the compound are
    // dispatched by type, and unknown ones are skipped.
    if (data == nullptr || size < 2 || data[1] < 194 || data[1] > 223) {
        RTC_LOG_REMOTE(kLogError, "pkg is not rtcp, pt=%d",
                       data != nullptr && size >= 2 ? data[1] : -1);
        return -1;
    }
    int total = 0;
    // A packet header needs 4 bytes; a length that runs past the datagram
    // ends the walk.
    while (size - total >= 4) {
        const uint8_t* p = data + total;
        // The length field counts words minus one, so a value of 6 means 28 bytes; the smallest
        // result is 4, so the walk always advances.
        const int length = (ReadBe16(p + 2) + 1) * 4;
        RTC_LOG(kLogDebug, "rtcp_len[%u], total_len[%u], size[%u]", length, total + length, size);
        // A truncated trailing packet stops the walk, but the call still returns 0.
        if (total + length > size) {
            break;
        }
        const int fmt = p[0] & 0x1F;
        switch (p[1]) {
            case 200:
                RTC_LOG(kLogDebug, "[RTCP_Sender_PT]");
                // 28 bytes cover the header plus the sender info that HandleSr reads up to offset
                // 27.
                if (length >= 28) {
                    HandleSr(p, length);
                }
                break;
            case 201:
                RTC_LOG(kLogDebug, "[RTCP_Receiver_PT]");
                // HandleRr checks the length itself against the report count.
                HandleRr(p, length);
                break;
            case 205:
                // Format 1 is the generic NACK; 12 bytes cover the header and both SSRCs read by
                // HandleNack.
                if (fmt == 1 && length >= 12) {
                    HandleNack(p, length);
                }
                break;
            case 206:
                // Formats 1, 2 and 4 are each treated as a key-frame request for the media SSRC at
                // offset 8.
                if ((fmt == 1 || fmt == 2 || fmt == 4) && length >= 12 && observer_ != nullptr) {
                    observer_->OnRemoteIdrReq(ReadBe32(p + 8));
                }
                break;
            case 207:
                RTC_LOG(kLogDebug, "[ExtendedReport]");
                // The 8-byte XR header must be present before any block can be walked.
                if (length >= 8) {
                    HandleXr(p, length);
                }
                break;
            default:
                break;
        }
        total += length;
    }
    return 0;
}

// The first SR for an SSRC resets first_sr, latest_sr and the alignment state. A later SR sets
// drift to the wall-clock gap since the previous SR minus the RTP gap in ms. E.g. SRs 1000 ms
// apart whose RTP advanced 89100 ticks at 90 kHz (990 ms) give drift 10. drift is overwritten on
// each SR, not accumulated.
void RtcpHandler::HandleSr(const uint8_t* p, int length) {
    const uint32_t ssrc = ReadBe32(p + 4);
    SrInfo sr;
    sr.receipt_time = now_;
    sr.report_count = p[0] & 0x1F;
    sr.length = static_cast<uint16_t>(length);
    sr.ntp = ReadBe64(p + 8);
    sr.rtp_timestamp = ReadBe32(p + 16);
    sr.packets = ReadBe32(p + 20);
    sr.octets = ReadBe32(p + 24);
    const int64_t sr_ms = UnixMsFromNtp(sr.ntp);
    const int clock = ClockKhz(ssrc);
    auto it = send_reports_.find(ssrc);
    // An entry whose first_sr is empty was created by GetTimeStamps before any SR arrived.
    if (it == send_reports_.end() || it->second.first_sr.length == 0) {
        SendReportInfo& info = send_reports_[ssrc];
        // Only chooses the log wording; it is true for an entry that held packet data but no SR.
        const bool second = it != send_reports_.end();
        // Continues from the count of the previous first_sr, which is 0 for a new entry.
        sr.count = info.first_sr.count + 1;
        info.first_sr = sr;
        info.latest_sr = sr;
        info.drift = 0;
        info.has_net_diff = false;
        info.adjustment = 0;
        info.remote_ssrc = ssrc;
        RTC_LOG(kLogNotice, "%s ssrc:%u ntp_timestamp:%llu ms:%llu rtp_timestamp:%u",
                second ? "second" : "first", ssrc, static_cast<unsigned long long>(sr.ntp),
                static_cast<unsigned long long>(sr_ms), sr.rtp_timestamp);
        // Has effect only once GetTimeStamps has recorded a first packet for this SSRC.
        CalcStreamNetTimeDiff(ssrc, clock);
        return;
    }
    SendReportInfo& info = it->second;
    // The signed 32-bit difference absorbs RTP wrap, e.g. 0x00000100 - 0xFFFFFF00 gives 512.
    const auto d = static_cast<int32_t>(sr.rtp_timestamp - info.latest_sr.rtp_timestamp);
    info.drift = (sr_ms - UnixMsFromNtp(info.latest_sr.ntp)) - d / clock;
    sr.count = info.latest_sr.count + 1;
    info.latest_sr = sr;
    RTC_LOG(kLogInfo, "update ssrc:%u ntp_timestamp:%llu ms:%llu rtp_timestamp:%u", ssrc,
            static_cast<unsigned long long>(sr.ntp), static_cast<unsigned long long>(sr_ms),
            sr.rtp_timestamp);
    // mapped_count is nonzero only after GetTimeStamps has seen a packet; has_net_diff inside
    // makes the computation happen at most once per entry.
    if (info.mapped_count != 0) {
        CalcStreamNetTimeDiff(ssrc, clock);
    }
}

// net_diff is the local arrival time of the first packet minus its sender time, projected from the
// first SR through the RTP gap. E.g. an SR at sender 10000 ms with RTP 0, a first packet with RTP
// 9000 at 90 kHz (sender 10100) received at local 10150 gives 50. net_base_ becomes the largest
// net_diff, and each adjustment is net_diff - net_base_ (at most 0). With A=50 and B=120, A gets
// -70, so GetTimeStamps delays A by 70 ms to match B.
void RtcpHandler::CalcStreamNetTimeDiff(uint32_t ssrc, int clock) {
    auto it = send_reports_.find(ssrc);
    if (it == send_reports_.end() || it->second.packet_flag == 0 || it->second.has_net_diff) {
        return;
    }
    SendReportInfo& info = it->second;
    const auto rtp_diff = static_cast<int32_t>(info.first_rtp - info.first_sr.rtp_timestamp);
    const int64_t first_sender_ms = UnixMsFromNtp(info.first_sr.ntp) + rtp_diff / clock;
    info.net_diff = static_cast<int64_t>(info.first_time) - first_sender_ms;
    info.has_net_diff = true;
    // The first stream sets the base; with a single stream the loop below is skipped and its
    // adjustment stays 0.
    if (!has_net_base_) {
        net_base_ = info.net_diff;
        has_net_base_ = true;
    }
    if (send_reports_.size() > 1) {
        for (const auto& [id, other] : send_reports_) {
            if (other.has_net_diff) {
                net_base_ = std::max(net_base_, other.net_diff);
            }
        }
        for (auto& [id, other] : send_reports_) {
            if (other.has_net_diff) {
                other.adjustment = other.net_diff - net_base_;
                RTC_LOG(kLogNotice, "update sendssrc:%u ssrc:%u adjust_relative_ts:%lld ms size:%d",
                        ssrc, id, static_cast<long long>(other.adjustment),
                        static_cast<int>(send_reports_.size()));
            }
        }
    }
}

// The length must equal exactly 8 + 24 bytes per block, so an RR with zero blocks or with trailing
// data is ignored. DLSR is in 1/65536 s and is converted to ms by *1000>>16. E.g. an SR sent at
// 1000, now 1620 and DLSR 0x8000 (500 ms) give 120 ms.
void RtcpHandler::HandleRr(const uint8_t* p, int length) {
    const int count = p[0] & 0x1F;
    if (count == 0 || length != 8 + 24 * count) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        const uint8_t* block = p + 8 + 24 * i;
        const uint32_t lsr = ReadBe32(block + 16);
        const uint32_t dlsr = ReadBe32(block + 20);
        // The LSR must match the compact NTP of one of our SRs sent in the last 10 s (see
        // SendSenderReports); otherwise the block gives no sample.
        auto sent = lsr_send_times_.find(lsr);
        if (sent == lsr_send_times_.end()) {
            continue;
        }
        const int64_t rtt = static_cast<int64_t>(now_) - static_cast<int64_t>(sent->second) -
                            static_cast<int64_t>((static_cast<uint64_t>(dlsr) * 1000) >> 16);
        rr_samples_.push_back({now_, static_cast<uint32_t>(ClampRtt(rtt))});
    }
}

// Each block's length counts 32-bit words after its 4-byte header; a zero length or a block
// running past the packet ends the walk. Sub-blocks of a DLRR block are not checked against our
// own SSRC.
void RtcpHandler::HandleXr(const uint8_t* p, int length) {
    const uint32_t sender = ReadBe32(p + 4);
    int remaining = length - 8;
    const uint8_t* block = p + 8;
    while (remaining >= 4) {
        const int type = block[0];
        const int words = ReadBe16(block + 2);
        const int size = 4 + 4 * words;
        if (words == 0 || size > remaining) {
            return;
        }
        RTC_LOG(kLogDebug, "HandleXr: BlockType:%d", type);
        if (type == 4 && words >= 2) {
            rrtr_ssrc_ = sender;
            // Keeps the middle 32 bits of the sender's NTP time and the local arrival time;
            // SendSenderReports echoes them back in a DLRR block.
            rrtr_lrr_ = CompactNtp(ReadBe64(block + 4));
            rrtr_time_ = now_;
        } else if (type == 5) {
            // Each DLRR sub-block is 3 words (SSRC, LRR, DLRR), so any other length abandons the
            // rest of the packet.
            if (words % 3 != 0) {
                RTC_LOG(kLogDebug, "HandleXr: block_len:%d", words);
                return;
            }
            for (int at = 4; at < size; at += 12) {
                const uint32_t lrr = ReadBe32(block + at + 4);
                const uint32_t dlrr = ReadBe32(block + at + 8);
                // All three values are compact NTP (1/65536 s), so the subtraction wraps modulo
                // 2^32.
                const uint32_t delay = CompactNtp(NtpFromMs(now_)) - lrr - dlrr;
                int64_t rtt = 1;
                // A delay above 2^31 is treated as negative, giving 1 and then 5 after clamping.
                // Otherwise the conversion rounds, e.g. delay 6554 gives (6554000+32768)>>16 = 100
                // ms.
                if (delay <= 0x80000000u) {
                    rtt = std::max<int64_t>(
                        1,
                        static_cast<int64_t>((static_cast<uint64_t>(delay) * 1000 + 0x8000) >> 16));
                }
                const int sample = ClampRtt(rtt);
                xr_samples_.push_back({now_, static_cast<uint32_t>(sample)});
                RTC_LOG(kLogDebug, "rtt:%d", sample);
            }
        }
        block += size;
        remaining -= size;
    }
}

// Each 4-byte item holds a PID and a bitmask in which bit i marks PID+1+i as lost, e.g. PID 100
// with mask 0x0005 gives 100, 101 and 103. Sums wrap in 16 bits, and trailing bytes short of a
// full item are ignored.
void RtcpHandler::HandleNack(const uint8_t* p, int length) {
    std::vector<uint16_t> seqs;
    const int items = (length - 12) / 4;
    for (int i = 0; i < items; ++i) {
        const uint16_t pid = ReadBe16(p + 12 + 4 * i);
        const uint16_t blp = ReadBe16(p + 14 + 4 * i);
        seqs.push_back(pid);
        for (int bit = 0; bit < 16; ++bit) {
            if (blp & (1u << bit)) {
                seqs.push_back(static_cast<uint16_t>(pid + 1 + bit));
            }
        }
    }
    if (observer_ != nullptr) {
        observer_->OnRemoteNack(seqs, ReadBe32(p + 8));
    }
}

// -------------------------------------------------------------- building

int RtcpHandler::CreatSr(uint8_t* out, int space, uint32_t ssrc, uint64_t ntp,
                         uint32_t rtp_timestamp, uint32_t packets, uint32_t octets) {
    // 0x80 is version 2 with no report blocks; the length field 6 means 28 bytes.
    if (space < 28) {
        return -1;
    }
    WriteHeader(out, 0x80, 200, 6);
    WriteBe32(out + 4, ssrc);
    WriteBe32(out + 8, static_cast<uint32_t>(ntp >> 32));
    WriteBe32(out + 12, static_cast<uint32_t>(ntp));
    WriteBe32(out + 16, rtp_timestamp);
    WriteBe32(out + 20, packets);
    WriteBe32(out + 24, octets);
    return 28;
}

// 0x81 announces one report block; the cumulative loss is cut to its 24-bit field below the 8-bit
// fraction.
int RtcpHandler::CreatRr(uint8_t* out, int space, uint32_t reporter, uint32_t source,
                         uint8_t fraction_lost, uint32_t lost, uint32_t extended_highest,
                         uint32_t jitter, uint32_t lsr, uint32_t dlsr) {
    if (space < 32) {
        return -1;
    }
    WriteHeader(out, 0x81, 201, 7);
    WriteBe32(out + 4, reporter);
    WriteBe32(out + 8, source);
    WriteBe32(out + 12, static_cast<uint32_t>(fraction_lost) << 24 | (lost & 0xFFFFFF));
    WriteBe32(out + 16, extended_highest);
    WriteBe32(out + 20, jitter);
    WriteBe32(out + 24, lsr);
    WriteBe32(out + 28, dlsr);
    return 32;
}

// Takes no space argument and writes 20 bytes unconditionally, so the caller must leave that much
// room. It is one RRTR block (type 4, 2 words of NTP).
int RtcpHandler::CreatXrRrtr(uint8_t* out, uint32_t ssrc, uint64_t ntp) {
    WriteHeader(out, 0x80, 207, 4);
    WriteBe32(out + 4, ssrc);
    out[8] = 4;
    out[9] = 0;
    WriteBe16(out + 10, 2);
    WriteBe32(out + 12, static_cast<uint32_t>(ntp >> 32));
    WriteBe32(out + 16, static_cast<uint32_t>(ntp));
    return 20;
}

// One DLRR block (type 5, 3 words) with a single sub-block, 24 bytes in all.
int RtcpHandler::CreatXrDlrr(uint8_t* out, int space, uint32_t ssrc, uint32_t reporter,
                             uint32_t lrr, uint32_t dlrr) {
    if (space < 24) {
        return -1;
    }
    WriteHeader(out, 0x80, 207, 5);
    WriteBe32(out + 4, ssrc);
    out[8] = 5;
    out[9] = 0;
    WriteBe16(out + 10, 3);
    WriteBe32(out + 12, reporter);
    WriteBe32(out + 16, lrr);
    WriteBe32(out + 20, dlrr);
    return 24;
}

// Sorts the numbers, then opens an item at each number not yet covered and sets bit (seq-pid-1)
// for each following number at most 16 above it. E.g. {5,6,8,30} gives items (5, 0x0005) and (30,
// 0). A copy of the PID is skipped; other copies set the same bit again. Sorting is numeric, so
// 65535 and 0 land in separate items. An empty list gives a 12-byte packet.
int RtcpHandler::CreatNack(uint8_t* out, int space, uint32_t local_ssrc, uint32_t remote_ssrc,
                           std::vector<uint16_t>& seqs) {
    std::sort(seqs.begin(), seqs.end());
    std::vector<std::pair<uint16_t, uint16_t>> items;
    for (size_t i = 0; i < seqs.size();) {
        const uint16_t pid = seqs[i++];
        uint16_t blp = 0;
        while (i < seqs.size() && seqs[i] - pid <= 16) {
            if (seqs[i] != pid) {
                blp = static_cast<uint16_t>(blp | 1u << (seqs[i] - pid - 1));
            }
            ++i;
        }
        items.emplace_back(pid, blp);
    }
    const int length = 12 + 4 * static_cast<int>(items.size());
    if (length > space) {
        RTC_LOG(kLogError, "pkg len > rtcp_out_len");
        return -1;
    }
    // Length in words minus one: 3 header words plus one per item, minus one.
    WriteHeader(out, 0x81, 205, static_cast<uint16_t>(items.size() + 2));
    WriteBe32(out + 4, local_ssrc);
    WriteBe32(out + 8, remote_ssrc);
    for (size_t i = 0; i < items.size(); ++i) {
        WriteBe16(out + 12 + 4 * i, items[i].first);
        WriteBe16(out + 14 + 4 * i, items[i].second);
    }
    return length;
}

// Payload-specific feedback, format 1, with no FCI: 12 bytes.
int RtcpHandler::CreatPli(uint8_t* out, int space, uint32_t local_ssrc, uint32_t remote_ssrc) {
    if (space < 12) {
        return -1;
    }
    WriteHeader(out, 0x81, 206, 2);
    WriteBe32(out + 4, local_ssrc);
    WriteBe32(out + 8, remote_ssrc);
    return 12;
}

// Bitrate is sent as an 18-bit mantissa times 2^exponent, with the smallest exponent for which the
// mantissa fits. E.g. 1000000: 0x3FFFF<<1 = 524286 fits under it, 0x3FFFF<<2 = 1048572 does not,
// so the exponent is 2 and the mantissa 250000. Values below 0x3FFFF are exact; larger ones lose
// their low bits.
int RtcpHandler::CreatRemb(uint8_t* out, int space, uint32_t local_ssrc, uint32_t remote_ssrc,
                           uint64_t bitrate) {
    if (space < 24) {
        return -1;
    }
    int exponent = 0;
    if (bitrate >= 0x3FFFF) {
        exponent = 1;
        while (exponent < kMaxSteps64 && (0x3FFFFULL << exponent) <= bitrate) {
            ++exponent;
        }
    }
    const auto mantissa = static_cast<uint32_t>(bitrate >> exponent) & 0x3FFFF;
    // 0x8F is format 15, application-layer feedback; byte 16 is the count of SSRCs that follow,
    // and one is written at offset 20.
    WriteHeader(out, 0x8F, 206, 5);
    WriteBe32(out + 4, local_ssrc);
    WriteBe32(out + 8, remote_ssrc);
    std::memcpy(out + 12, "REMB", 4);
    out[16] = 1;
    out[17] = static_cast<uint8_t>(exponent << 2 | mantissa >> 16);
    WriteBe16(out + 18, static_cast<uint16_t>(mantissa));
    WriteBe32(out + 20, remote_ssrc);
    return 24;
}

// --------------------------------------------------------------- sending

int RtcpHandler::SendNack(std::vector<uint16_t>& seqs, uint32_t local_ssrc, uint32_t remote_ssrc) {
    // Without an observer the length is returned and nothing is sent; otherwise the observer's
    // result is returned.
    const int length = CreatNack(out_, kBufferSize, local_ssrc, remote_ssrc, seqs);
    if (length < 0) {
        return -1;
    }
    if (observer_ == nullptr) {
        return length;
    }
    return observer_->OnSendOutRtcp(out_, length, local_ssrc, remote_ssrc);
}

void RtcpHandler::AddIdrReq(uint32_t local_ssrc, uint32_t remote_ssrc) {
    // The key packs local in the high 32 bits and remote in the low; repeated requests only set
    // pending again, and CheckIdrReqs sends the PLI.
    const uint64_t key = static_cast<uint64_t>(local_ssrc) << 32 | remote_ssrc;
    idr_reqs_[key].pending = 1;
}

int RtcpHandler::CheckIdrReq(uint32_t local_ssrc, uint32_t remote_ssrc) const {
    auto it = idr_reqs_.find(static_cast<uint64_t>(local_ssrc) << 32 | remote_ssrc);
    // The number of PLIs sent for the pair, or 0 once CheckIdrReqs has erased an idle entry.
    return it == idr_reqs_.end() ? 0 : static_cast<int>(it->second.count);
}

void RtcpHandler::UpdateRembReportInfo(uint32_t local_ssrc, uint32_t remote_ssrc,
                                       uint64_t bitrate) {
    // Entries are keyed by remote SSRC only, so a later call with another local SSRC overwrites
    // the first; CheckRembReports does the sending.
    if (remote_ssrc == 0) {
        return;
    }
    RembReportInfo& info = remb_reports_[remote_ssrc];
    info.bitrate = bitrate;
    info.remote_ssrc = remote_ssrc;
    info.local_ssrc = local_ssrc;
}

void RtcpHandler::UpdateLocSendReportInfo(uint32_t local_ssrc, uint32_t rtp_timestamp,
                                          uint64_t frame_time) {
    // The latest frame per local SSRC feeds the next SR; update_time lets ExpireReportInfo drop a
    // stream after 10 s without frames.
    LocSendReportInfo& info = loc_send_reports_[local_ssrc];
    info.ssrc = local_ssrc;
    info.rtp_timestamp = rtp_timestamp;
    info.frame_time = frame_time;
    info.update_time = now_;
}

uint64_t RtcpHandler::GetTimeStamps(uint32_t local_ssrc, uint32_t remote_ssrc,
                                    uint32_t rtp_timestamp) {
    // Maps an RTP time stamp to local ms: the first packet's arrival time plus the RTP ticks since
    // it, shifted by the drift and the adjustment from SR alignment. E.g. a first packet at 5000
    // ms with RTP 1000, then RTP 91000 at 90 ticks/ms, gives 6000 ms.
    const int clock = ClockKhz(remote_ssrc);
    // operator[] creates the entry on the first call; packet_flag 0 marks it as having no packet
    // yet.
    SendReportInfo& info = send_reports_[remote_ssrc];
    if (info.packet_flag == 0) {
        info.packet_flag = 1;
        info.remote_ssrc = remote_ssrc;
        info.first_rtp = info.latest_rtp = rtp_timestamp;
        info.first_time = info.latest_time = now_;
        info.mapped_count = 1;
        // Seeded with the raw stamp so the first unwrap counts zero wraps.
        info.highest_unwrapped = rtp_timestamp;
    }
    info.local_ssrc = local_ssrc;
    const auto d = static_cast<int32_t>(rtp_timestamp - info.latest_rtp);
    uint64_t result;
    // A jump of more than 5400000 ticks (60000 ms at 90 ticks/ms) from the previous stamp yields
    // the arrival time instead of a mapped time.
    if (d < -5400000 || d > 5400000) {
        result = now_;
        RTC_LOG(kLogNotice,
                "ssrc:%u ts:%llu ntp:%llu->ms:ntp:%llu rtp[%u-%u]/%d  rtp_timestamp_diff:%d",
                remote_ssrc, static_cast<unsigned long long>(result),
                static_cast<unsigned long long>(info.latest_sr.ntp),
                static_cast<unsigned long long>(info.first_time), rtp_timestamp, info.latest_rtp,
                clock, d);
    } else {
        const uint64_t u = TimestampUnwrap(info.highest_unwrapped, rtp_timestamp);
        // Keeping the maximum stops reordered older packets from pulling the unwrap reference
        // back.
        info.highest_unwrapped = std::max(info.highest_unwrapped, u);
        // The signed cast gives a negative elapsed value for a packet older than the first one.
        const int64_t elapsed = static_cast<int64_t>(u - info.first_rtp) / clock;
        result = static_cast<uint64_t>(static_cast<int64_t>(info.first_time) - info.adjustment +
                                       info.drift + elapsed);
        RTC_LOG(kLogDebug, "ssrc:%u ts:%llu ntp:%llu->ms:ntp:%llu rtp[%u-%u]/%d=%d", remote_ssrc,
                static_cast<unsigned long long>(result),
                static_cast<unsigned long long>(info.latest_sr.ntp),
                static_cast<unsigned long long>(info.first_time), rtp_timestamp, info.first_rtp,
                clock, static_cast<int>(elapsed));
    }
    ++info.mapped_count;
    info.latest_rtp = rtp_timestamp;
    info.latest_time = now_;
    return result;
}

// -------------------------------------------------------- periodic work

void RtcpHandler::OnTime(uint64_t now) {
    // Runs on the caller's time, not clock_. Reports and expiry run every 1000 ms, PLI checks
    // every 100 ms and REMB checks every 200 ms; each step records now_ after it runs.
    now_ = now;
    // Each step runs at once on the first call.
    const bool first = !ran_;
    ran_ = true;
    if (first || Elapsed(last_sr_step_) >= 1000) {
        SendSenderReports();
        last_sr_step_ = now_;
    }
    if (first || Elapsed(last_rr_step_) >= 1000) {
        SendReceiverReports();
        last_rr_step_ = now_;
    }
    if (first || Elapsed(last_pli_step_) >= 100) {
        CheckIdrReqs();
        last_pli_step_ = now_;
    }
    if (first || Elapsed(last_remb_step_) >= 200) {
        CheckRembReports();
        last_remb_step_ = now_;
    }
    if (first || Elapsed(last_expire_) >= 1000) {
        ExpireReportInfo();
        last_expire_ = now_;
    }
}

// One SR per local stream, stamped with the NTP of the latest frame time rather than now. A DLRR
// block is appended if an RRTR has been received.
void RtcpHandler::SendSenderReports() {
    if (observer_ == nullptr) {
        return;
    }
    for (const auto& [ssrc, info] : loc_send_reports_) {
        SendReportStat stat;
        observer_->GetSendReportStat(&stat, ssrc);
        const uint64_t ntp = NtpFromMs(info.frame_time);
        int length = CreatSr(out_, kBufferSize, ssrc, ntp, info.rtp_timestamp,
                             static_cast<uint32_t>(stat.packets_sent),
                             static_cast<uint32_t>(stat.octets_sent));
        if (rrtr_time_ != 0) {
            // Shifting the NTP difference right by 16 gives compact units, e.g. 250 ms held gives
            // about 16384.
            const uint64_t held = NtpFromMs(now_) - NtpFromMs(rrtr_time_);
            length += CreatXrDlrr(out_ + length, kBufferSize - length, ssrc, rrtr_ssrc_, rrtr_lrr_,
                                  static_cast<uint32_t>(held >> 16));
        }
        // Keyed by the compact NTP that the peer echoes as LSR, so HandleRr can find the send
        // time; entries older than 10 s are pruned.
        lsr_send_times_[CompactNtp(ntp)] = now_;
        for (auto it = lsr_send_times_.begin(); it != lsr_send_times_.end();) {
            it = Elapsed(it->second) >= 10000 ? lsr_send_times_.erase(it) : std::next(it);
        }
        observer_->OnSendOutRtcp(out_, length, ssrc, 0);
    }
}

// One RR per remote entry, including entries that have only packets. LSR and DLSR stay 0 until an
// SR has arrived; DLSR is the time since its arrival in compact NTP. An RRTR with the current time
// follows so the peer can answer with DLRR.
void RtcpHandler::SendReceiverReports() {
    if (observer_ == nullptr) {
        return;
    }
    for (const auto& [remote, info] : send_reports_) {
        RtpRecvStat stat;
        observer_->GetRecvReportStat(&stat, remote);
        uint32_t lsr = 0;
        uint32_t dlsr = 0;
        if (info.latest_sr.length != 0) {
            lsr = CompactNtp(info.latest_sr.ntp);
            dlsr = CompactNtp(NtpFromMs(now_)) - CompactNtp(NtpFromMs(info.latest_sr.receipt_time));
        }
        int length = CreatRr(out_, kBufferSize, info.local_ssrc, remote, stat.fraction_lost,
                             stat.lost_interval, stat.extended_highest_seq,
                             static_cast<uint32_t>(stat.jitter), lsr, dlsr);
        length += CreatXrRrtr(out_ + length, info.local_ssrc, NtpFromMs(now_));
        observer_->OnSendOutRtcp(out_, length, info.local_ssrc, remote);
    }
}

void RtcpHandler::SendPli(uint32_t local_ssrc, uint32_t remote_ssrc) {
    const int length = CreatPli(out_, kBufferSize, local_ssrc, remote_ssrc);
    RTC_LOG(kLogInfo, "SendPli ssrc:%u local_ssrc:%u", remote_ssrc, local_ssrc);
    if (observer_ != nullptr && length > 0) {
        observer_->OnSendOutRtcp(out_, length, local_ssrc, remote_ssrc);
    }
}

// Within 1 s of the last PLI, requests stay pending and merge. After that, a pending request sends
// one PLI. An idle entry with nothing pending is erased. E.g. requests at 0, 300 and 600 ms yield
// a PLI at the first check and one more about 1 s later.
void RtcpHandler::CheckIdrReqs() {
    for (auto it = idr_reqs_.begin(); it != idr_reqs_.end();) {
        IdrReqInfo& req = it->second;
        if (req.last_pli != 0 && Elapsed(req.last_pli) < 1000) {
            ++it;
        } else if (req.pending != 0) {
            SendPli(static_cast<uint32_t>(it->first >> 32), static_cast<uint32_t>(it->first));
            req.last_pli = now_;
            ++req.count;
            req.pending = 0;
            ++it;
        } else {
            it = idr_reqs_.erase(it);
        }
    }
}

void RtcpHandler::SendRemb(uint32_t local_ssrc, uint32_t remote_ssrc, uint64_t bitrate) {
    const int length = CreatRemb(out_, kBufferSize, local_ssrc, remote_ssrc, bitrate);
    if (length > 0) {
        RTC_LOG(kLogDebug, "SendRemb ssrc:%u local_ssrc:%u bit_rate:%llubps ", remote_ssrc,
                local_ssrc, static_cast<unsigned long long>(bitrate));
        if (observer_ != nullptr) {
            observer_->OnSendOutRtcp(out_, length, local_ssrc, remote_ssrc);
        }
    }
}

// last_sent==0 means never sent; otherwise each remote's REMB is repeated once a second with the
// latest bitrate, changed or not.
void RtcpHandler::CheckRembReports() {
    for (auto& [remote, info] : remb_reports_) {
        if (info.last_sent == 0 || Elapsed(info.last_sent) >= 1000) {
            SendRemb(info.local_ssrc, info.remote_ssrc, info.bitrate);
            info.last_sent = now_;
        }
    }
}

// A remote entry is dropped only when both its SR and its packet data are absent or more than 10 s
// old. rr_samples_ is pruned in RttFromSamples instead.
void RtcpHandler::ExpireReportInfo() {
    for (auto it = send_reports_.begin(); it != send_reports_.end();) {
        const SendReportInfo& info = it->second;
        const bool sr_old =
            info.latest_sr.length == 0 || Elapsed(info.latest_sr.receipt_time) > 10000;
        const bool packets_old = info.packet_flag == 0 || Elapsed(info.latest_time) > 10000;
        it = sr_old && packets_old ? send_reports_.erase(it) : std::next(it);
    }
    for (auto it = loc_send_reports_.begin(); it != loc_send_reports_.end();) {
        it = Elapsed(it->second.update_time) > 10000 ? loc_send_reports_.erase(it) : std::next(it);
    }
    xr_samples_.remove_if([this](const RttInfo& s) { return Elapsed(s.time) > 10000; });
    for (auto it = remb_reports_.begin(); it != remb_reports_.end();) {
        it = it->second.last_sent != 0 && Elapsed(it->second.last_sent) > 10000
                 ? remb_reports_.erase(it)
                 : std::next(it);
    }
}

// Drops samples more than 10 s old and returns the mean of the rest. The largest kept sample joins
// a 5-entry history that is used only when the mean is 0. E.g. samples 40 and 60 return 50 and
// push 60. Samples are clamped to at least 5, so the history fallback applies only when no samples
// are left.
uint32_t RtcpHandler::RttFromSamples(std::list<RttInfo>& samples, std::list<uint32_t>& history,
                                     uint64_t now) {
    samples.remove_if([now](const RttInfo& s) { return now > s.time && now - s.time > 10000; });
    uint32_t largest = 0;
    uint64_t sum = 0;
    for (const auto& s : samples) {
        if (s.rtt <= 1000) {
            largest = std::max(largest, s.rtt);
        }
        sum += s.rtt;
    }
    if (largest != 0) {
        history.push_back(largest);
        if (history.size() > 5) {
            history.pop_front();
        }
    }
    auto rtt = static_cast<uint32_t>(samples.empty() ? 0 : sum / samples.size());
    if (rtt == 0) {
        for (uint32_t h : history) {
            rtt = std::max(rtt, h);
        }
    }
    return rtt;
}

// XR samples win; RR samples are used only when XR gives nothing. With neither, the last result is
// returned, or 50 before any sample.
int RtcpHandler::GetRtt() {
    uint32_t rtt = RttFromSamples(xr_samples_, xr_history_, now_);
    if (rtt == 0) {
        rtt = RttFromSamples(rr_samples_, rr_history_, now_);
    }
    if (rtt == 0) {
        return rtt_ != 0 ? rtt_ : 50;
    }
    rtt_ = static_cast<int32_t>(rtt);
    return rtt_;
}

}  // namespace rtcpeer
