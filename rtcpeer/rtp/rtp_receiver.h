// The receive channels of one peer session, one per remote media SSRC: a
// ring indexed by sequence number that reorders packets, NACKs holes (RFC
// 4585) and gives up on them after a time or NACK limit, undoes RFC 4588
// retransmission wrapping, keeps statistics before and after the ring, and
// hands packets on in order: video to the channel's H.264 depacketiser,
// audio as media units. Everything runs on the session's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/media_packet.h"
#include "bitrate_estimator/remote_bitrate_estimator_single_stream.h"
#include "rtp/rtp_extension.h"
#include "rtp/rtp_h264.h"
#include "rtp/stat.h"

namespace rtcpeer {

struct RecvChnParam {
    int32_t media_kind = 0;  // 0 video, 1 audio
    uint32_t ssrc = 0;
    int32_t queue_length = 0;  // 1..16383
    int32_t max_wait_ms = 2000;
    int32_t max_nack = 10;
    uint64_t creation_time = 0;
    uint32_t ext_flags = 0;
    uint8_t ext_ids[kRtpExtIdCount] = {};
};

class RtpRecvChannelObserver {
public:
    virtual void OnRequestIdr(uint64_t ssrc) = 0;
    virtual void OnSendOutRawData(uint64_t ssrc, std::unique_ptr<PcMeidaData> unit) = 0;
    virtual void OnSendNack(uint64_t ssrc, const std::vector<uint16_t>& seqs) = 0;
    virtual int32_t UpdateRtt() = 0;
    virtual void OnDumpRtp(std::unique_ptr<Packet> packet) = 0;
    virtual void OnRembBitrateChange(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) = 0;

protected:
    ~RtpRecvChannelObserver() = default;
};

// One ring slot: a stored packet, or the NACK state of a hole.
class RtpData {
public:
    RtpData() = default;
    virtual ~RtpData() { Reset(); }
    RtpData(const RtpData&) = delete;
    RtpData& operator=(const RtpData&) = delete;
    void Reset();

    int32_t stored_length = 0;
    int32_t payload_length = 0;
    int32_t payload_type = 0;
    int32_t seq = -1;
    uint32_t ssrc = 0;
    uint32_t timestamp = 0;
    int32_t nack_count = 0;
    uint64_t last_nack_time = 0;
    uint64_t last_nack_time_copy = 0;
    uint64_t arrival_time = 0;
    std::unique_ptr<RtpPacketHeap> packet;
};

class RtpRecvChannel : public H264RtpUnpackObserver {
public:
    RtpRecvChannel(const RecvChnParam& param, RtpRecvChannelObserver* observer);
    ~RtpRecvChannel() override;

    void FeedRtp(std::unique_ptr<RtpPacketHeap> packet, uint64_t arrival_ms, int32_t rtx);
    int32_t GetRecvStat(RtpRecvStat* out, H264ChnStat* h264, uint8_t* loss_before);

    void OnUnpackRequestIdr(uint64_t id) override;
    void OnUnpackFrame(uint64_t id, std::unique_ptr<PcMeidaData> unit) override;

    uint32_t late_drops() const { return late_drops_; }
    uint32_t timeouts() const { return timeouts_; }
    uint32_t nack_total() const { return nack_total_; }
    int32_t rtt() const { return rtt_; }
    int32_t stored_count() const { return stored_count_; }
    uint8_t key_flags() const { return key_flags_; }
    const VideoRfc3984* depacketiser() const { return unpack_.get(); }

private:
    bool RtpPreprocessor(RtpPacketHeap& packet);
    void WriteRtp(std::unique_ptr<RtpPacketHeap> packet, uint16_t seq, int index);
    void PopRtp(bool force);
    void DoPopRtp(RtpData& slot);
    bool IsPkgTimeOut(RtpData& slot, uint16_t seq);
    void CheckNack();
    void CheckPkgNack(RtpData& slot, uint16_t seq, std::vector<uint16_t>& list);
    bool KeyFlagsComplete() const { return (key_flags_ & kKeyAll) == kKeyAll; }
    bool IsVideo() const { return media_kind_ == 0; }

    uint32_t ssrc_;
    int32_t media_kind_;
    // Kept from the parameters with the channel's state; nothing reads it yet.
    [[maybe_unused]] uint64_t creation_time_;
    int32_t stored_count_ = 0;
    int32_t head_seq_ = -1;
    uint32_t received_total_ = 0;
    uint32_t delivered_total_ = 0;
    int32_t rtt_ = 50;
    std::unique_ptr<RtpData[]> ring_;
    std::unique_ptr<VideoRfc3984> unpack_;
    uint8_t key_flags_ = 0;
    uint64_t last_arrival_;
    uint64_t first_arrival_ = 0;
    int32_t queue_length_;
    int32_t max_wait_;
    int32_t max_nack_;
    uint64_t last_rtt_update_ = 0;
    uint64_t last_nack_scan_ = 0;
    RtpRecvChannelObserver* observer_;
    RtpChnRecvState delivered_stat_;
    RtpChnRecvState arrival_stat_;
    uint32_t nack_total_ = 0;
    uint32_t newest_timestamp_ = 0xFFFFFFFF;
    bool have_newest_timestamp_ = false;
    int32_t last_delivered_timestamp_ = 0;
    int32_t last_delivered_seq_ = -1;
    int32_t last_delivery_delay_ = 0;
    uint32_t timeouts_ = 0;
    uint32_t late_drops_ = 0;
    int32_t newest_seq_ = -1;
};

class RtpReceiver : public RemoteBitrateObserver {
public:
    explicit RtpReceiver(RtpRecvChannelObserver* observer);
    ~RtpReceiver() override;
    RtpReceiver(const RtpReceiver&) = delete;
    RtpReceiver& operator=(const RtpReceiver&) = delete;

    // 0; -1 for a queue length outside 1..16383; -2 when the channel cannot
    // be made. Replaces any channel of that SSRC.
    int32_t AddRecvChn(const RecvChnParam& param);
    void DelRecvChn(uint32_t ssrc);
    // A retransmission comes with RTX flag 1 and the SSRC of the stream it
    // repairs.
    void FeedRtp(std::unique_ptr<RtpPacketHeap> packet, uint64_t arrival_ms, int32_t rtx,
                 uint32_t ssrc);
    int32_t GetRecvStat(RtpRecvStat* out, H264ChnStat* h264, uint32_t ssrc, uint8_t* loss_before,
                        uint32_t* estimate_bitrate, int32_t* estimate_state);
    void SetUseBitRateEtimator(uint8_t use) { use_estimator_ = use; }
    void OnRembBitrateChange(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) override;

    RtpRecvChannel* channel(uint32_t ssrc) {
        auto it = channels_.find(ssrc);
        return it == channels_.end() ? nullptr : it->second.get();
    }

private:
    std::map<uint32_t, std::unique_ptr<RtpRecvChannel>> channels_;
    RtpRecvChannelObserver* observer_;
    std::unique_ptr<RemoteBitrateEstimatorSingleStream> estimator_;
    uint8_t use_estimator_ = 0;
};

}  // namespace rtcpeer
