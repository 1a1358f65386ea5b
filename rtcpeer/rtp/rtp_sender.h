// The send history of a peer session: every outgoing RTP packet goes to the
// session for protection and sending, and a copy stays in the history of its
// SSRC, from which NACKed packets are sent again, as they were or wrapped as
// RFC 4588 retransmissions on their own SSRC.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/media_packet.h"

namespace rtcpeer {

struct SendChnParam {
    int32_t media_kind = 0;  // 0 video, 1 audio
    uint32_t ssrc = 0;
    uint32_t rtx_ssrc = 0;
    int32_t history_length = 0;  // 1..16383
    uint64_t creation_time = 0;
};

class RtpSendChannelObserver {
public:
    // Protect and send one packet.
    virtual void OnSendOutRtp(uint64_t ssrc, std::unique_ptr<RtpPacketHeap> packet) = 0;

protected:
    ~RtpSendChannelObserver() = default;
};

struct RtpSendStat {
    uint32_t words[4] = {};  // the caller's; not written here
    uint32_t nack_misses = 0;
    uint32_t resends = 0;
    uint32_t history_span = 0;    // packets from the oldest to the newest
    uint32_t timestamp_span = 0;  // RTP ticks between them
};

class RtpSendData {
public:
    static constexpr int kBytes = 2048;
    virtual ~RtpSendData() = default;
    int32_t stored_length = 0;
    int32_t payload_type = 0;
    int32_t seq = -1;
    uint32_t ssrc = 0;
    uint32_t timestamp = 0;
    uint64_t store_time = 0;
    uint8_t bytes[kBytes];
};

class RtpSendChannel {
public:
    RtpSendChannel(const SendChnParam& param, RtpSendChannelObserver* observer);
    void StoreRtp(const uint8_t* packet, int32_t length, uint64_t time, int32_t rtx_payload_type);
    void HandleRemoteNack(const std::vector<uint16_t>& seqs);
    void GetSendStat(RtpSendStat* out) const;
    uint8_t use_rtx() const { return use_rtx_; }
    uint32_t stored_total() const { return stored_total_; }

private:
    uint32_t ssrc_;
    uint32_t rtx_ssrc_;
    // Kept from the parameters with the channel's state; nothing reads them yet.
    [[maybe_unused]] int32_t media_kind_;
    [[maybe_unused]] uint64_t creation_time_;
    uint32_t stored_total_ = 0;
    std::unique_ptr<RtpSendData[]> history_;
    uint64_t last_store_time_;
    uint64_t first_store_time_ = 0;
    int32_t history_length_;
    uint32_t nack_misses_ = 0;
    uint32_t resends_ = 0;
    uint16_t rtx_seq_ = 0;
    uint8_t use_rtx_ = 0;
    int32_t oldest_seq_ = -1;
    int32_t newest_seq_ = -1;
    RtpSendChannelObserver* observer_;
};

class RtpSender {
public:
    explicit RtpSender(RtpSendChannelObserver* observer) : observer_(observer) {}

    // 0; -1 for a history length outside 1..16383; -2 when the channel
    // cannot be made. Replaces any channel of that SSRC.
    int32_t AddSendChn(const SendChnParam& param);
    void DelSendChn(uint32_t ssrc);
    // Stores a copy and passes the packet (with its ownership) on.
    void FeedRtp(std::unique_ptr<RtpPacketHeap> packet, uint64_t time, uint32_t ssrc,
                 int32_t rtx_payload_type);
    void HandleRemoteNack(const std::vector<uint16_t>& seqs, uint32_t ssrc);
    int32_t GetSendStat(uint32_t ssrc, RtpSendStat* out) const;

private:
    std::map<uint32_t, std::unique_ptr<RtpSendChannel>> channels_;
    RtpSendChannelObserver* observer_;
};

}  // namespace rtcpeer
