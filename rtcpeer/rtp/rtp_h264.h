// One H.264 RTP channel after RFC 6184, non-interleaved mode. A pack channel
// (type 10) turns access units into RTP packets: single NAL unit packets,
// STAP-A aggregates of small units and FU-A fragments of large ones. An
// unpack channel (type 11) turns the ordered packets of one remote stream
// back into access units in Annex B form, waiting for a key unit after loss.
// Not thread-safe: everything runs on the session's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "base/media_packet.h"
#include "rtp/rtp_extension.h"
#include "rtp/rtp_header.h"

namespace rtcpeer {

enum VideoChnType : int32_t {
    kChnTypePack = 10,
    kChnTypeUnpack = 11,
    kChnTypeNone = 12,
};

enum VideoInputKind : int32_t {
    kInputRawNalu = 0,
    kInputRtpPacket = 1,
    kInputNone = 2,
};

// Packetization mode value that allows STAP-A and FU-A.
constexpr int32_t kPackModeNonInterleaved = 2;

struct VideoChnParam {
    uint64_t chn_id = 0;  // the SSRC in the low 32 bits
    int32_t chn_type = kChnTypeNone;
    int32_t input_kind = kInputRawNalu;
    int32_t max_pack_size = 1400;  // pack side: 14..2048
    int32_t payload_type = 0;
    int32_t pack_mode = kPackModeNonInterleaved;
    uint32_t ext_flags = 0;                // negotiated extension mask
    uint8_t ext_ids[kRtpExtIdCount] = {};  // own id -> peer id
};

// The channel's counters, 30 words in both directions.
struct H264ChnStat {
    enum Word : int {
        kUnitsHandled = 0,
        kUnitsPassed = 1,
        kFuCompleted = 2,
        kStapTakenApart = 3,
        kFuAbandoned = 4,
        kInvalidPackets = 5,
        kLostTotal = 6,
        kMarkerReceived = 8,  // 64 bits, words 8-9
        kSpsReceived = 10,
        kIdrReceived = 11,
        kUnitsOut = 12,  // 64 bits, words 12-13
        kMarkerReceivedSinceRead = 14,
        kLostSinceRead = 15,
        kReceivedSinceRead = 16,
        kMarkerSent = 18,  // 64 bits, words 18-19
        kMarkerSentSinceRead = 20,
        kRotation = 21,
        kContentType = 22,
        kParamSetLengths = 25,  // byte 0 PPS, byte 1 SPS
        kParamSetsPrepended = 26,
        kDroppedWaiting = 27,
        kKeyFrameRequests = 28,
        kWaitStarts = 29,
        kWordCount = 30,
    };
    uint32_t word[kWordCount] = {};

    uint64_t Get64(int at) const { return word[at] | static_cast<uint64_t>(word[at + 1]) << 32; }
    void Add64(int at) {
        uint64_t v = Get64(at) + 1;
        word[at] = static_cast<uint32_t>(v);
        word[at + 1] = static_cast<uint32_t>(v >> 32);
    }
};
static_assert(sizeof(H264ChnStat) == 120, "H264ChnStat is 30 words");

class H264RtpPackObserver {
public:
    virtual ~H264RtpPackObserver() = default;
    // One finished RTP packet.
    virtual void OnH264RtpPacked(uint64_t chn_id, std::unique_ptr<RtpPacketHeap> packet) = 0;
};

class H264RtpUnpackObserver {
public:
    virtual ~H264RtpUnpackObserver() = default;
    virtual void OnUnpackRequestIdr(uint64_t chn_id) = 0;
    // One access unit in Annex B form.
    virtual void OnUnpackFrame(uint64_t chn_id, std::unique_ptr<PcMeidaData> unit) = 0;
};

// Key-unit flags of one RTP packet.
enum H264KeyFlags : uint8_t {
    kKeySps = 1,
    kKeyPps = 2,
    kKeyIdr = 4,  // an IDR slice, or a delimiter announcing an I picture
    kKeyAll = 7,
};

class VideoRfc3984 {
public:
    // Largest packet built, and the size of the assembly buffers.
    static constexpr int kPacketBufSize = 2048;
    static constexpr int kUnitBufSize = 2048000;
    static constexpr int kSlotCount = 128;
    static constexpr int kSlotBytes = 1400;
    static constexpr int kMaxQueuedUnits = 8;
    static constexpr int kParamSetBufSize = 100;

    VideoRfc3984();
    ~VideoRfc3984();
    VideoRfc3984(const VideoRfc3984&) = delete;
    VideoRfc3984& operator=(const VideoRfc3984&) = delete;

    int InitChn(const VideoChnParam* param);
    int UpdateChn(const VideoChnParam* param);
    void SetPackObserver(H264RtpPackObserver* observer) { pack_observer_ = observer; }
    void SetUnpackObserver(H264RtpUnpackObserver* observer) { unpack_observer_ = observer; }

    // Pack side: one access unit in Annex B form.
    int VideoPackH264RawStm(const uint8_t* data, int length, uint32_t timestamp, uint64_t chn_id,
                            int rotation);
    // The per-NAL entry of both directions (a NAL unit, or an RTP packet on
    // the unpack side).
    int VideoRtpProcess(const uint8_t* data, int length, uint32_t timestamp, int last,
                        int rotation);

    // Unpack side: one packet in sequence order.
    int VideoUnPackRtp(const uint8_t* packet, int length) {
        return VideoRtpProcess(packet, length, 0, 0, 0);
    }
    int VideoUnPackProcess(const uint8_t* packet, int length);
    // Key-unit flags of one RTP packet; bounded by length.
    void H264AnalyseKeyNal(const uint8_t* packet, int length, uint8_t* flags) const;

    // Copies the counters, then zeroes the "since the last read" words.
    void GetStatistics(H264ChnStat* out);
    const H264ChnStat& statistics() const { return stat_; }
    uint64_t chn_id() const { return chn_id_; }
    bool waiting_for_key_frame() const { return waiting_ != 0; }

private:
    struct Slot {
        uint8_t data[kSlotBytes];
        int32_t length = 0;
        int32_t length_copy = 0;
        uint32_t timestamp = 0;
        uint8_t marker = 0;
        int32_t input_kind = 0;
    };
    enum FlushMode { kFlushNothing = 0, kFlushSend = 1, kFlushDiscard = 2 };

    void EndWork();
    void Reset();

    // Pack side.
    int VideoPackProcess(const uint8_t* nal, int length);
    int VideoPackLinkBufProc(int mode);
    int EmitGroup(const int* slots, int count, int size);
    int VideoPackStapRtp(const uint8_t* nal, int length, uint32_t timestamp, uint8_t marker);
    int VideoPackFuARtp(const uint8_t* nal, int length);
    int VideoSendOneRtp(const uint8_t* nal, int length, int input_kind, uint32_t timestamp,
                        uint8_t marker);
    void HandOut(std::unique_ptr<uint8_t[]> packet, int length, uint32_t timestamp);

    // Unpack side.
    int VideoUnPackCheckLost(const uint8_t* packet, int length);
    int VideoUnPackProcessFuA(const uint8_t* packet, int length, int lost);
    int VideoRtpUnPackFuA(const uint8_t* packet, int length, int lost);
    int VideoRtpUnPackFuAStart(const uint8_t* packet, int lost, const uint8_t* payload,
                               int fragment);
    int VideoRtpUnPackFuAMidEnd(const uint8_t* packet, const uint8_t* payload, int fragment);
    void CountMarker(const uint8_t* packet);
    int VideoUnPackProcessStapA(const uint8_t* packet, int length, int lost);
    int VideoUnPackStapA(const uint8_t* packet, int length);
    int VideoUnPackProcessSingleNalu(const uint8_t* packet, int length);
    int VideoH264Rtp2RawStm(const uint8_t* packet, int length);
    void SaveParamSets(int nal_type, const uint8_t* payload, int payload_length, int packet_length,
                       uint8_t second_byte);
    int AppendToUnit(const uint8_t* payload, int length);
    void ResetFuA();
    void StartWaiting();
    void RequestIdr() {
        ++stat_.word[H264ChnStat::kKeyFrameRequests];
        if (unpack_observer_ != nullptr) {
            unpack_observer_->OnUnpackRequestIdr(chn_id_);
        }
    }

    uint64_t chn_id_ = 0;
    int32_t chn_type_ = kChnTypeNone;
    int32_t input_kind_ = kInputNone;
    int32_t max_pack_size_ = 1300;
    bool have_prev_timestamp_ = false;
    uint32_t prev_timestamp_ = 0;
    uint32_t cur_timestamp_ = 0;
    uint8_t cur_marker_ = 0;
    int32_t cur_rotation_ = 0;
    int32_t pack_mode_ = 0;
    int32_t next_seq_ = -1;
    // The STAP-A being built.
    std::unique_ptr<uint8_t[]> agg_buf_;
    int32_t agg_len_ = 0;
    int32_t agg_count_ = 0;
    int32_t agg_ext_len_ = 0;
    uint32_t ext_flags_ = 0;

    // Aggregation queue.
    int32_t pending_count_ = 0;
    int32_t pending_bytes_ = 0;
    int32_t read_index_ = 0;
    int32_t write_index_ = 0;
    std::unique_ptr<Slot[]> slots_;

    // Unpack state.
    std::unique_ptr<uint8_t[]> frag_buf_;
    int32_t frag_len_ = 0;
    int32_t frag_pending_ = 0;
    int32_t out_seq_ = -1;
    int32_t prev_seq_ = -1;
    std::unique_ptr<uint8_t[]> unit_buf_;
    int32_t unit_len_ = 0;
    int32_t rotation_ = 0;
    uint8_t pps_[kParamSetBufSize] = {};
    uint8_t pps_len_ = 0;
    uint8_t sps_[kParamSetBufSize] = {};
    uint8_t sps_len_ = 0;
    uint8_t waiting_ = 0;
    uint8_t key_flags_ = 0;  // of the packet being received
    uint32_t unit_ssrc_ = 0;
    int32_t unit_pt_ = 0;
    uint8_t scratch_[kRtpHeaderSize + kPacketBufSize] = {};

    uint8_t header_template_[12] = {};
    H264ChnStat stat_;
    H264RtpUnpackObserver* unpack_observer_ = nullptr;
    H264RtpPackObserver* pack_observer_ = nullptr;
    uint8_t ext_ids_[kRtpExtIdCount] = {};
    uint8_t ext_kinds_[kRtpExtIdCount] = {};
};

}  // namespace rtcpeer
