// The RTCP engine of one peer session (RFC 3550 SR/RR, RFC 4585 generic NACK
// and PLI, RFC 3611 XR RRTR/DLRR, REMB): walks received compound packets,
// builds every packet the library sends, merges key-frame requests into at
// most one PLI a second, estimates the round-trip time and maps the RTP
// time stamps of received media onto one millisecond time line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "rtp/stat.h"

namespace rtcpeer {

struct SendReportStat {
    uint64_t packets_sent = 0;
    uint64_t octets_sent = 0;
};

class RtcpObserver {
public:
    virtual ~RtcpObserver() = default;
    // Send one packet; the buffer is reused by the next packet built.
    virtual int OnSendOutRtcp(const uint8_t* buffer, int length, uint32_t local_ssrc,
                              uint32_t remote_ssrc) = 0;
    virtual void OnRemoteNack(const std::vector<uint16_t>& seqs, uint32_t media_ssrc) = 0;
    virtual void OnRemoteIdrReq(uint32_t media_ssrc) = 0;
    // RTP ticks per millisecond of the stream, 0 when unknown.
    virtual int GetClockRateKhz(uint32_t remote_ssrc) = 0;
    virtual int GetSendReportStat(SendReportStat* stat, uint32_t local_ssrc) = 0;
    virtual int GetRecvReportStat(RtpRecvStat* stat, uint32_t remote_ssrc) = 0;
};

struct SrInfo {
    uint64_t receipt_time = 0;
    uint32_t count = 0;
    uint8_t report_count = 0;
    uint16_t length = 0;  // 0: empty
    uint64_t ntp = 0;
    uint32_t rtp_timestamp = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;
};

struct SendReportInfo {
    SrInfo first_sr;
    SrInfo latest_sr;
    uint8_t packet_flag = 0;
    uint32_t first_rtp = 0;
    uint64_t first_time = 0;
    uint32_t mapped_count = 0;
    uint32_t latest_rtp = 0;
    uint64_t latest_time = 0;
    int64_t drift = 0;
    bool has_net_diff = false;
    int64_t net_diff = 0;
    int64_t adjustment = 0;
    uint64_t highest_unwrapped = 0;
    uint32_t remote_ssrc = 0;
    uint32_t local_ssrc = 0;
};

struct LocSendReportInfo {
    uint32_t ssrc = 0;
    uint32_t rtp_timestamp = 0;
    uint64_t frame_time = 0;
    uint64_t update_time = 0;
};

struct RembReportInfo {
    uint64_t bitrate = 0;
    uint32_t remote_ssrc = 0;
    uint32_t local_ssrc = 0;
    uint64_t last_sent = 0;
};

struct IdrReqInfo {
    uint64_t last_pli = 0;
    uint8_t pending = 0;
    uint32_t count = 0;
};

struct RttInfo {
    uint64_t time;
    uint32_t rtt;
};

// NTP time of a Unix millisecond time (seconds in the upper 32 bits).
uint64_t NtpFromMs(uint64_t ms);
// Unix milliseconds of an NTP time.
int64_t UnixMsFromNtp(uint64_t ntp);
inline uint32_t CompactNtp(uint64_t ntp) {
    return static_cast<uint32_t>(ntp >> 16);
}
// 64-bit extension of a 32-bit time stamp next to the last one.
uint64_t TimestampUnwrap(uint64_t last, uint32_t ts);

class RtcpHandler {
public:
    static constexpr int kBufferSize = 2048;
    using Clock = int64_t (*)();

    // clock: the library clock; tests give their own.
    explicit RtcpHandler(RtcpObserver* observer, Clock clock = nullptr);
    RtcpHandler(const RtcpHandler&) = delete;
    RtcpHandler& operator=(const RtcpHandler&) = delete;

    // 0, or -1 when the datagram is not RTCP.
    int HandleRtcpPkg(const uint8_t* data, int size);
    void OnTime(uint64_t now);
    // Sorts seqs in place.
    int SendNack(std::vector<uint16_t>& seqs, uint32_t local_ssrc, uint32_t remote_ssrc);
    void AddIdrReq(uint32_t local_ssrc, uint32_t remote_ssrc);
    int CheckIdrReq(uint32_t local_ssrc, uint32_t remote_ssrc) const;
    int GetRtt();
    void UpdateRembReportInfo(uint32_t local_ssrc, uint32_t remote_ssrc, uint64_t bitrate);
    void UpdateLocSendReportInfo(uint32_t local_ssrc, uint32_t rtp_timestamp, uint64_t frame_time);
    uint64_t GetTimeStamps(uint32_t local_ssrc, uint32_t remote_ssrc, uint32_t rtp_timestamp);

    // Builders: the length written, or -1 when space is too small.
    static int CreatSr(uint8_t* out, int space, uint32_t ssrc, uint64_t ntp, uint32_t rtp_timestamp,
                       uint32_t packets, uint32_t octets);
    static int CreatRr(uint8_t* out, int space, uint32_t reporter, uint32_t source,
                       uint8_t fraction_lost, uint32_t lost, uint32_t extended_highest,
                       uint32_t jitter, uint32_t lsr, uint32_t dlsr);
    static int CreatXrRrtr(uint8_t* out, uint32_t ssrc, uint64_t ntp);
    static int CreatXrDlrr(uint8_t* out, int space, uint32_t ssrc, uint32_t reporter, uint32_t lrr,
                           uint32_t dlrr);
    static int CreatNack(uint8_t* out, int space, uint32_t local_ssrc, uint32_t remote_ssrc,
                         std::vector<uint16_t>& seqs);
    static int CreatPli(uint8_t* out, int space, uint32_t local_ssrc, uint32_t remote_ssrc);
    static int CreatRemb(uint8_t* out, int space, uint32_t local_ssrc, uint32_t remote_ssrc,
                         uint64_t bitrate);

    uint64_t now() const { return now_; }
    const SendReportInfo* send_report_info(uint32_t remote_ssrc) const {
        auto it = send_reports_.find(remote_ssrc);
        return it == send_reports_.end() ? nullptr : &it->second;
    }
    size_t lsr_count() const { return lsr_send_times_.size(); }

private:
    void HandleSr(const uint8_t* p, int length);
    void HandleRr(const uint8_t* p, int length);
    void HandleXr(const uint8_t* p, int length);
    void HandleNack(const uint8_t* p, int length);
    void CalcStreamNetTimeDiff(uint32_t ssrc, int clock);
    int ClockKhz(uint32_t ssrc);
    void SendSenderReports();
    void SendReceiverReports();
    void CheckIdrReqs();
    void CheckRembReports();
    void ExpireReportInfo();
    void SendPli(uint32_t local_ssrc, uint32_t remote_ssrc);
    void SendRemb(uint32_t local_ssrc, uint32_t remote_ssrc, uint64_t bitrate);
    uint64_t Elapsed(uint64_t since) const;
    static uint32_t RttFromSamples(std::list<RttInfo>& samples, std::list<uint32_t>& history,
                                   uint64_t now);

    RtcpObserver* observer_;
    Clock clock_;
    std::unordered_map<uint32_t, SendReportInfo> send_reports_;
    std::unordered_map<uint32_t, LocSendReportInfo> loc_send_reports_;
    std::unordered_map<uint32_t, RembReportInfo> remb_reports_;
    uint32_t rrtr_ssrc_ = 0;
    uint32_t rrtr_lrr_ = 0;
    uint64_t rrtr_time_ = 0;
    int32_t rtt_ = 0;
    std::list<RttInfo> xr_samples_;
    std::list<uint32_t> xr_history_;
    uint64_t now_ = 0;
    uint64_t last_sr_step_ = 0;
    uint64_t last_rr_step_ = 0;
    uint64_t last_remb_step_ = 0;
    uint64_t last_pli_step_ = 0;
    uint64_t last_expire_ = 0;
    bool ran_ = false;
    std::unordered_map<uint64_t, IdrReqInfo> idr_reqs_;
    uint8_t out_[kBufferSize] = {};
    bool has_net_base_ = false;
    int64_t net_base_ = 0;
    std::unordered_map<uint32_t, uint64_t> lsr_send_times_;
    std::list<RttInfo> rr_samples_;
    std::list<uint32_t> rr_history_;
};

}  // namespace rtcpeer
