#include "rtp/rtp_h264.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"

namespace rtcpeer {

namespace {

using ull = unsigned long long;

// NAL unit types written into, and dispatched on, the low five bits of the payload's first byte
// for FU-A fragments and STAP-A aggregates.
constexpr int kFuA = 28;
constexpr int kStapA = 24;
// The running size of an aggregate starts with the RTP header and the STAP-A
// header byte; a group closes before it passes kStapGroupLimit.
constexpr int kStapStartSize = 13;
// Example: two queued 500-byte units reach 13 + 500 + 500 = 1013 and share one aggregate; a third
// would make 1513, so it starts the next group.
constexpr int kStapGroupLimit = 1360;
// VideoPackProcess flushes as soon as the queued NAL bytes go above this, so no call returns with
// more than this many bytes still queued.
constexpr int kQueueFlushBytes = 1200;

// The NAL unit type the extension writer sees: an access unit delimiter
// counts as an IDR slice when it announces an I picture.
int ExtNalType(const uint8_t* nal, int length) {
    const int type = nal[0] & 0x1F;
    if (type == 9) {
        // Example: an AUD whose second byte is 0x10 has a top field of 0 and yields 5; with 0x50
        // it yields 1, and a one-byte AUD also yields 1.
        return length > 1 && (nal[1] >> 5) == 0 ? 5 : 1;
    }
    return type;
}

// Maps one NAL unit to the kKey* bits the unpacker uses to end its wait after loss: SPS 7, PPS 8,
// IDR 5 and an I-picture AUD set bits, every other type gives 0.
uint8_t KeyFlagsOfNal(const uint8_t* nal, int length) {
    switch (nal[0] & 0x1F) {
        case 7:
            return kKeySps;
        case 8:
            return kKeyPps;
        case 5:
            return kKeyIdr;
        case 9:
            return length > 1 && (nal[1] >> 5) == 0 ? kKeyIdr : 0;
        default:
            return 0;
    }
}

// The next "00 00 01" at or after from, or nullptr.
const uint8_t* FindStartCode(const uint8_t* from, const uint8_t* end) {
    if (end - from < 3) {
        return nullptr;
    }
    // Starting at the third byte keeps q[-2] from reading before from; memchr jumps to each 0x01
    // and the two bytes before it decide whether it ends a start code.
    const uint8_t* q = from + 2;
    while (q < end) {
        q = static_cast<const uint8_t*>(std::memchr(q, 1, static_cast<size_t>(end - q)));
        if (q == nullptr) {
            return nullptr;
        }
        if (q[-1] == 0 && q[-2] == 0) {
            // The result points at the first zero: for bytes 05 00 00 01 the 0x01 sits at offset 3
            // and offset 1 is returned.
            return q - 2;
        }
        ++q;
    }
    return nullptr;
}

}  // namespace

VideoRfc3984::VideoRfc3984() {
    Reset();
}

VideoRfc3984::~VideoRfc3984() {
    EndWork();
}

// Drops the in-progress work of the current channel type: queued pack units are discarded unsent,
// and a half-built FU-A unit is forgotten.
void VideoRfc3984::EndWork() {
    if (chn_type_ == kChnTypePack) {
        if (slots_ != nullptr) {
            VideoPackLinkBufProc(kFlushDiscard);
        }
    } else if (chn_type_ == kChnTypeUnpack) {
        if (frag_pending_ != 0 || frag_len_ > 0) {
            // A partial FU-A unit makes the output numbering step once more, the same step the
            // FU-A error paths take when no loss was counted.
            out_seq_ = (out_seq_ + 1) & 0xFFFF;
        }
        frag_len_ = 0;
        frag_pending_ = 0;
    }
}

// Puts every field back to its unconfigured state; allocated slots_, frag_buf_ and unit_buf_ stay
// allocated, and only the aggregate under construction is released.
void VideoRfc3984::Reset() {
    chn_id_ = 0;
    chn_type_ = kChnTypeNone;
    input_kind_ = kInputNone;
    max_pack_size_ = 1300;
    have_prev_timestamp_ = false;
    prev_timestamp_ = 0;
    cur_timestamp_ = 0;
    cur_marker_ = 0;
    cur_rotation_ = 0;
    pack_mode_ = 0;
    // -1 means no packet has been packed yet; VideoPackProcess starts numbering at 0.
    next_seq_ = -1;
    agg_buf_.reset();
    agg_len_ = 0;
    agg_count_ = 0;
    agg_ext_len_ = 0;
    ext_flags_ = 0;
    pending_count_ = 0;
    pending_bytes_ = 0;
    read_index_ = 0;
    write_index_ = 0;
    frag_len_ = 0;
    frag_pending_ = 0;
    // -1 until the first received packet, whose sequence number VideoUnPackCheckLost then copies.
    out_seq_ = -1;
    // With -1 the first received packet is never counted as following a gap.
    prev_seq_ = -1;
    unit_len_ = 0;
    rotation_ = 0;
    pps_len_ = 0;
    sps_len_ = 0;
    waiting_ = 0;
    key_flags_ = 0;
    unit_ssrc_ = 0;
    unit_pt_ = 0;
    std::memset(header_template_, 0, sizeof(header_template_));
    stat_ = H264ChnStat();
    // Until InitChn installs real ids, each extension id maps to itself.
    for (int n = 0; n < kRtpExtIdCount; ++n) {
        ext_ids_[n] = static_cast<uint8_t>(n);
        ext_kinds_[n] = static_cast<uint8_t>(n);
    }
}

// Validates, drops earlier work, then installs the parameters. Returns -1 for a null param or an
// unknown channel type, and -3 when a pack channel's max_pack_size is outside 14..kPacketBufSize.
int VideoRfc3984::InitChn(const VideoChnParam* param) {
    if (param == nullptr ||
        (param->chn_type != kChnTypePack && param->chn_type != kChnTypeUnpack)) {
        RTC_LOG(kLogInfo, "The chn_type %d is out of range! ",
                param == nullptr ? -1 : param->chn_type);
        return -1;
    }
    if (param->chn_type == kChnTypePack) {
        if (param->max_pack_size <= 13 || param->max_pack_size > kPacketBufSize) {
            RTC_LOG(kLogInfo,
                    "The max_pack_size %d is invalid, must be large than %d, and small than %d.",
                    param->max_pack_size, 13, kPacketBufSize);
            return -3;
        }
        // Only a warning: the channel is still set up, but units longer than a slot are then never
        // queued for aggregation.
        if (param->max_pack_size > kSlotBytes) {
            RTC_LOG(kLogInfo,
                    "Warning! the max_pack_size %d is too big, max packet size of %d would be "
                    "good!",
                    param->max_pack_size, kSlotBytes);
        }
    }
    // EndWork must run before Reset, because it reads the old chn_type_ to decide whether to drop
    // queued units or a partial FU-A unit.
    EndWork();
    Reset();
    chn_id_ = param->chn_id;
    chn_type_ = param->chn_type;
    input_kind_ = param->input_kind;
    max_pack_size_ = param->max_pack_size;
    pack_mode_ = param->pack_mode;
    ext_flags_ = param->ext_flags;
    std::memcpy(ext_ids_, param->ext_ids, sizeof(ext_ids_));
    BuildRtpExtKinds(ext_ids_, ext_kinds_);
    // 0x80 is RTP version 2 with padding, extension and CSRC count clear; byte 1 holds a zero
    // marker bit and the seven-bit payload type.
    header_template_[0] = 0x80;
    header_template_[1] = static_cast<uint8_t>(param->payload_type & 0x7F);
    // The SSRC is the low 32 bits of chn_id_.
    SetRtpSsrc(header_template_, static_cast<uint32_t>(chn_id_));
    // Buffers are allocated once and kept across later InitChn calls.
    if (chn_type_ == kChnTypePack && slots_ == nullptr) {
        slots_.reset(new Slot[kSlotCount]);
    }
    if (chn_type_ == kChnTypeUnpack) {
        if (frag_buf_ == nullptr) {
            frag_buf_.reset(new uint8_t[kUnitBufSize]);
        }
        if (unit_buf_ == nullptr) {
            unit_buf_.reset(new uint8_t[kUnitBufSize]);
        }
    }
    return 0;
}

// Changes packet size, payload type and extension setup in place, keeping sequence numbers, queued
// units, reassembly state and statistics.
int VideoRfc3984::UpdateChn(const VideoChnParam* param) {
    if (param == nullptr) {
        return -1;
    }
    max_pack_size_ = param->max_pack_size;
    header_template_[1] = static_cast<uint8_t>(param->payload_type & 0x7F);
    ext_flags_ = param->ext_flags;
    std::memcpy(ext_ids_, param->ext_ids, sizeof(ext_ids_));
    BuildRtpExtKinds(ext_ids_, ext_kinds_);
    return 0;
}

// Copies the counters, then clears the four since-read counters even when out is null, so each
// read reports what happened since the previous one.
void VideoRfc3984::GetStatistics(H264ChnStat* out) {
    if (out != nullptr) {
        *out = stat_;
    }
    stat_.word[H264ChnStat::kMarkerReceivedSinceRead] = 0;
    stat_.word[H264ChnStat::kLostSinceRead] = 0;
    stat_.word[H264ChnStat::kReceivedSinceRead] = 0;
    stat_.word[H264ChnStat::kMarkerSentSinceRead] = 0;
}

// Splits an Annex B buffer into NAL units and packs each. Returns -1 for another channel's data,
// -2 for 4 bytes or fewer, and otherwise 0 even when packing a unit fails.
int VideoRfc3984::VideoPackH264RawStm(const uint8_t* data, int length, uint32_t timestamp,
                                      uint64_t chn_id, int rotation) {
    if (chn_id != chn_id_) {
        RTC_LOG(kLogError, "Chn %llu Recv Chn %llu Data!", static_cast<ull>(chn_id_),
                static_cast<ull>(chn_id));
        return -1;
    }
    if (length <= 4) {
        RTC_LOG(kLogError, "Chn %llu data buf is NULL!", static_cast<ull>(chn_id_));
        return -2;
    }
    // Length is tested first, so null data with a length above 4 returns 0.
    if (data == nullptr) {
        RTC_LOG(kLogError, "Chn %llu left data len error: %d. return.", static_cast<ull>(chn_id_),
                length);
        return 0;
    }
    const uint8_t* end = data + length;
    const uint8_t* nal = data;
    // A leading 4- or 3-byte start code is skipped; a buffer without one is taken to begin with a
    // NAL unit.
    if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        nal += 4;
    } else if (data[0] == 0 && data[1] == 0 && data[2] == 1) {
        nal += 3;
    }
    // Each NAL unit goes out once the next one is found, so that the last
    // non-empty one carries the access unit's end.
    const uint8_t* pending = nullptr;
    int pending_length = 0;
    while (nal < end) {
        const uint8_t* code = FindStartCode(nal, end);
        const uint8_t* nal_end = code == nullptr ? end : code;
        if (code != nullptr && code > nal && code[-1] == 0) {
            --nal_end;  // the first zero of a 4-byte start code
        }
        // Adjacent start codes leave empty units, which are skipped. Example: in 00 00 00 01 67 AA
        // 00 00 00 01 68 BB the first unit is 67 AA (offsets 4 and 5, ending before the zero at
        // 6), and the second unit 68 BB is sent last with its marker set.
        if (nal_end > nal) {
            if (pending != nullptr) {
                VideoRtpProcess(pending, pending_length, timestamp, 0, rotation);
            }
            pending = nal;
            pending_length = static_cast<int>(nal_end - nal);
        }
        if (code == nullptr) {
            break;
        }
        nal = code + 3;
    }
    if (pending != nullptr) {
        VideoRtpProcess(pending, pending_length, timestamp, 1, rotation);
    }
    return 0;
}

// Shared step for one NAL unit when packing or one RTP packet when unpacking: counts it, settles
// marker and timestamp, and dispatches by channel type. For RTP input, the packet's own header
// supplies marker and timestamp instead of the arguments.
int VideoRfc3984::VideoRtpProcess(const uint8_t* data, int length, uint32_t timestamp, int last,
                                  int rotation) {
    if (data == nullptr) {
        RTC_LOG(kLogInfo, "Rfc3984Process: Chn %llu RtpData buf pointer is null.",
                static_cast<ull>(chn_id_));
        return -1;
    }
    ++stat_.word[H264ChnStat::kUnitsHandled];
    // Units below 2 bytes are counted as passed and rejected before dispatch.
    if (length < 2) {
        RTC_LOG(kLogInfo, "Chn %llu rtp_len %d error, too small or too big, return buf!",
                static_cast<ull>(chn_id_), length);
        ++stat_.word[H264ChnStat::kUnitsPassed];
        return -3;
    }
    uint8_t marker = last != 0 ? 1 : 0;
    if (input_kind_ == kInputRtpPacket) {
        marker = length >= kRtpHeaderSize && RtpMarker(data) ? 1 : 0;
        timestamp = length >= kRtpHeaderSize ? RtpTimestamp(data) : 0;
    }
    // Seeding prev_timestamp_ on the first call keeps the first queued unit from looking like a
    // timestamp change.
    if (!have_prev_timestamp_) {
        prev_timestamp_ = timestamp;
        have_prev_timestamp_ = true;
    }
    cur_timestamp_ = timestamp;
    cur_marker_ = marker;
    cur_rotation_ = rotation;
    int ret;
    if (chn_type_ == kChnTypePack) {
        ret = VideoPackProcess(data, length);
    } else if (chn_type_ == kChnTypeUnpack) {
        ret = VideoUnPackProcess(data, length);
    } else {
        RTC_LOG(kLogInfo, "Chn %llu chn type %d of Chn %llu error, rtn stm buf.",
                static_cast<ull>(chn_id_), chn_type_, static_cast<ull>(chn_id_));
        ++stat_.word[H264ChnStat::kUnitsPassed];
        ret = -1;
    }
    // Updated after dispatch, so VideoPackProcess compares the current timestamp against the
    // previous call's.
    prev_timestamp_ = cur_timestamp_;
    return ret;
}

// ---------------------------------------------------------------- packing

int VideoRfc3984::VideoPackProcess(const uint8_t* nal, int length) {
    // Returns -11 when there is no data or no payload type was set, since a zero payload type
    // means InitChn installed none.
    if (nal == nullptr || length <= 0) {
        RTC_LOG(kLogError, "Chn %llu rtp_len %d error!", static_cast<ull>(chn_id_), length);
        return -11;
    }
    if ((header_template_[1] & 0x7F) == 0) {
        RTC_LOG(kLogError, "Chn %llu payload_type not set", static_cast<ull>(chn_id_));
        return -11;
    }
    if (next_seq_ < 0) {
        next_seq_ = 0;
    }
    // Routing example with max_pack_size 1300: limit is 1288, so a 1289-byte unit goes to FU-A, a
    // 1288-byte unit goes out alone, and a 500-byte unit is queued. Every path that does not queue
    // flushes the queue first, so packet order follows unit order.
    const int limit = max_pack_size_ - kRtpHeaderSize;
    if (length > limit && pack_mode_ == kPackModeNonInterleaved) {
        VideoPackLinkBufProc(kFlushSend);
        const int ret = VideoPackFuARtp(nal, length);
        if (ret <= 0) {
            RTC_LOG(kLogInfo, "Chn %llu Packet FU-A fail! ret(%d)", static_cast<ull>(chn_id_), ret);
            return -13;
        }
        return 0;
    }
    // A unit longer than a slot (possible only with packets above 1412 bytes)
    // is never queued.
    if (length >= limit || pack_mode_ != kPackModeNonInterleaved || length > kSlotBytes) {
        VideoPackLinkBufProc(kFlushSend);
        return VideoSendOneRtp(nal, length, kInputRawNalu, cur_timestamp_, cur_marker_);
    }
    // The ring indexes must be in range and distinct while units are queued; otherwise the queue
    // is flushed and this unit is dropped with -14.
    if (pending_count_ >= kSlotCount || read_index_ >= kSlotCount || write_index_ >= kSlotCount ||
        (pending_count_ > 0 && read_index_ == write_index_)) {
        RTC_LOG(kLogInfo,
                "Chn %llu Packet link error! max_offset %d, start_offset %d, PackNum %d.\r",
                static_cast<ull>(chn_id_), write_index_, read_index_, pending_count_);
        VideoPackLinkBufProc(kFlushSend);
        ++stat_.word[H264ChnStat::kUnitsPassed];
        return -14;
    }
    if (pending_count_ >= kMaxQueuedUnits) {
        VideoPackLinkBufProc(kFlushSend);
    }
    // A timestamp change flushes first, so an aggregate does not join units from the previous
    // call's time with this one.
    if (pending_count_ > 0 && cur_timestamp_ != prev_timestamp_) {
        VideoPackLinkBufProc(kFlushSend);
    }
    // The whole unit is copied into the slot, so the caller's buffer need not outlive the call.
    Slot& slot = slots_[write_index_];
    std::memcpy(slot.data, nal, static_cast<size_t>(length));
    slot.length = length;
    slot.length_copy = length;
    slot.timestamp = cur_timestamp_;
    slot.marker = cur_marker_;
    slot.input_kind = kInputRawNalu;
    ++pending_count_;
    pending_bytes_ += length;
    write_index_ = (write_index_ + 1) % kSlotCount;
    // Example: three 500-byte units total 1500 > 1200 after the third, so all three go out now:
    // the first two as one STAP-A, the third alone.
    if (pending_bytes_ > kQueueFlushBytes) {
        VideoPackLinkBufProc(kFlushSend);
    }
    return 0;
}

// Empties the pack queue. With kFlushSend the queued units go out as single packets or STAP-A
// aggregates; with any other mode they are dropped. Returns the ORed results of the groups.
int VideoRfc3984::VideoPackLinkBufProc(int mode) {
    if (mode == kFlushNothing || slots_ == nullptr) {
        return 0;
    }
    int result = 0;
    if (mode == kFlushSend && pending_count_ > 0) {
        int order[kSlotCount];
        int count = 0;
        // Collects up to pending_count_ non-empty slots in ring order from read_index_; that index
        // is only ever set to 0 here, so this is insertion order.
        for (int step = 0, at = read_index_; step < kSlotCount && count < pending_count_;
             ++step, at = (at + 1) % kSlotCount) {
            if (slots_[at].length > 0) {
                order[count++] = at;
            }
        }
        int size = kStapStartSize;
        int first = 0;
        int in_group = 0;
        // Greedy grouping: a group closes when the next unit would push its size past
        // kStapGroupLimit. A -1 from a group stops the loop, and since -1 has every bit set, ORing
        // keeps it -1.
        for (int i = 0; i < count && result != -1; ++i) {
            const int length = slots_[order[i]].length;
            if (size + length <= kStapGroupLimit) {
                ++in_group;
                size += length;
                continue;
            }
            // If the very first unit alone exceeds the limit, in_group is still 0 here and an
            // empty group is emitted before that unit starts its own.
            result |= EmitGroup(order + first, in_group, size);
            first = i;
            in_group = 1;
            size = kStapStartSize + length;
        }
        if (result != -1) {
            result |= EmitGroup(order + first, in_group, size);
        }
    }
    // The queue is cleared whatever happened, so units of a failed group are lost; indexes restart
    // at slot 0.
    for (int i = 0; i < kSlotCount; ++i) {
        slots_[i].length = 0;
        slots_[i].length_copy = 0;
    }
    read_index_ = 0;
    write_index_ = 0;
    pending_count_ = 0;
    pending_bytes_ = 0;
    return result;
}

// Sends one group: a lone unit as a plain packet with its own timestamp and marker, two or more as
// one STAP-A packet.
int VideoRfc3984::EmitGroup(const int* slots, int count, int size) {
    // Count is 0 when the first queued unit alone exceeds kStapGroupLimit, for example a 1350-byte
    // unit giving 13 + 1350 = 1363; nothing is sent for that empty group.
    if (count == 0) {
        RTC_LOG(kLogInfo, "Chn %llu link  err! %d, %d, %d.", static_cast<ull>(chn_id_),
                pending_count_, 0, size);
        return 0;
    }
    if (count == 1) {
        const Slot& s = slots_[slots[0]];
        return VideoSendOneRtp(s.data, s.length, kInputRawNalu, s.timestamp, s.marker);
    }
    // Returning -1 here also ends the surrounding flush.
    if (size + 16 > kPacketBufSize) {
        RTC_LOG(kLogInfo, "Chn %llu can't get free rtp buf of %d %d stap pkt! %d, %d, %d.",
                static_cast<ull>(chn_id_), pending_count_, pending_bytes_, kPacketBufSize,
                size + 16, 0);
        return -1;
    }
    int ret = 0;
    for (int i = 0; i < count && ret == 0; ++i) {
        const Slot& s = slots_[slots[i]];
        ret = VideoPackStapRtp(s.data, s.length, s.timestamp, s.marker);
    }
    // The aggregate counts as one handled unit, and its timestamp is read back from its header,
    // which holds the first member's time.
    if (ret == 0) {
        ++stat_.word[H264ChnStat::kUnitsHandled];
        const uint32_t timestamp = RtpTimestamp(agg_buf_.get());
        HandOut(std::move(agg_buf_), agg_len_, timestamp);
    }
    // Aggregate state is cleared on success and failure alike, so a failed aggregate is dropped
    // and the next one starts fresh.
    agg_buf_.reset();
    agg_len_ = 0;
    agg_count_ = 0;
    return ret;
}

// Adds one unit to the aggregate in agg_buf_. The first unit creates the packet (header,
// extension, STAP-A byte); each later one appends a 2-byte big-endian size and its bytes.
int VideoRfc3984::VideoPackStapRtp(const uint8_t* nal, int length, uint32_t timestamp,
                                   uint8_t marker) {
    const int nal_type = ExtNalType(nal, length);
    // The extension size follows the first unit's type and is reused afterwards, which keeps the
    // STAP-A header byte at a fixed offset.
    int ext = agg_count_ == 0 ? OneByteExtSize(nal_type, ext_flags_) : agg_ext_len_;
    if (ext < 0 || kRtpHeaderSize + ext >= kPacketBufSize || length <= 0) {
        RTC_LOG(kLogError, "Chn %llu RTP_Len real_ext_len:%d offset_len:%d nalu_len:%d err!!!",
                static_cast<ull>(chn_id_), ext, agg_len_, length);
        return -3;
    }
    if (agg_count_ == 0) {
        agg_buf_ = std::make_unique<uint8_t[]>(kPacketBufSize);
        std::memcpy(agg_buf_.get(), header_template_, kRtpHeaderSize);
        ext = EncodeOneByteExt(agg_buf_.get(), nal_type, static_cast<uint16_t>(next_seq_),
                               cur_rotation_, ext_flags_, ext_ids_);
        const int at = kRtpHeaderSize + ext;
        if (at + 3 + length > kPacketBufSize) {
            RTC_LOG(kLogError,
                    "Chn %llu RTP_Len write_offset:%d read_offset:%d nalu_len:%d length:%derr",
                    static_cast<ull>(chn_id_), at, 0, length, at + 3 + length);
            return -5;
        }
        // Layout from offset at = 12 + ext: STAP-A header byte, 2-byte size, then the unit, so
        // agg_len_ becomes at + 3 + length.
        agg_buf_[at] = static_cast<uint8_t>((nal[0] & 0xE0) | kStapA);
        WriteBe16(agg_buf_.get() + at + 1, static_cast<uint16_t>(length));
        std::memcpy(agg_buf_.get() + at + 3, nal, static_cast<size_t>(length));
        SetRtpMarker(agg_buf_.get(), marker != 0);
        // The whole aggregate uses a single sequence number and the first unit's timestamp.
        SetRtpSequence(agg_buf_.get(), static_cast<uint16_t>(next_seq_));
        next_seq_ = (next_seq_ + 1) & 0xFFFF;
        SetRtpTimestamp(agg_buf_.get(), timestamp);
        agg_len_ = at + 3 + length;
        agg_ext_len_ = ext;
        agg_count_ = 1;
        return 0;
    }
    if (agg_len_ + 2 + length > kPacketBufSize) {
        RTC_LOG(kLogError, "Chn %llu RTP_Len stap_pkt_size:%d err", static_cast<ull>(chn_id_),
                agg_len_ + 2 + length);
        return -4;
    }
    WriteBe16(agg_buf_.get() + agg_len_, static_cast<uint16_t>(length));
    std::memcpy(agg_buf_.get() + agg_len_ + 2, nal, static_cast<size_t>(length));
    agg_len_ += 2 + length;
    // Each appended unit overwrites the marker, so the aggregate carries the last unit's marker.
    SetRtpMarker(agg_buf_.get(), marker != 0);
    uint8_t& stap_header = agg_buf_[kRtpHeaderSize + agg_ext_len_];
    // The header's NRI becomes the highest of all members and F is ORed. Example: first NRI 0x20
    // and a new unit with 0x60 give 0x60.
    const int nri = std::max(stap_header & 0x60, nal[0] & 0x60);
    const int f = (stap_header | nal[0]) & 0x80;
    stap_header = static_cast<uint8_t>(f | nri | kStapA);
    ++agg_count_;
    return 0;
}

// Fragments one NAL unit; returns the number of packets handed out, 0 on failure.
int VideoRfc3984::VideoPackFuARtp(const uint8_t* nal, int length) {
    if (nal == nullptr) {
        RTC_LOG(kLogError, "Chn %llu rtp buf is NULL!", static_cast<ull>(chn_id_));
        return 0;
    }
    if (length <= 1) {
        RTC_LOG(kLogError, "Chn %llu rtp data len %d error.", static_cast<ull>(chn_id_), length);
        return 0;
    }
    // The original NAL header byte is not sent as data; its parts travel in the FU indicator and
    // FU header.
    const int payload = length - 1;
    int max_fragment = max_pack_size_ - kRtpHeaderSize;
    if (max_fragment <= 0) {
        max_fragment = payload;
    }
    const int count = (payload + max_fragment - 1) / max_fragment;
    // Fragments are split evenly. Example: payload 2600 with max_fragment 1288 gives count (2600 +
    // 1287) / 1288 = 3, fragment (2600 + 1) / 3 = 867, and a last fragment of 2600 - 1734 = 866.
    const int fragment = (payload + count / 2) / count;
    // A single fragment happens when length is just limit + 1; the unit is then sent whole as one
    // packet and 1 is returned on success.
    if (count == 1) {
        return VideoSendOneRtp(nal, length, kInputRawNalu, cur_timestamp_, cur_marker_) == 0 ? 1
                                                                                             : 0;
    }
    const int nal_type = ExtNalType(nal, length);
    const uint8_t* src = nal + 1;
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        const bool last = i == count - 1;
        const int size = last ? payload - fragment * (count - 1) : fragment;
        // A fragment too big for a packet buffer: on the first fragment the whole unit goes out as
        // one packet instead; later ones are skipped, with src moved past them.
        if (size + 14 > kPacketBufSize) {
            if (i == 0) {
                return VideoSendOneRtp(nal, length, kInputRawNalu, cur_timestamp_, cur_marker_) == 0
                           ? 1
                           : 0;
            }
            src += size;
            continue;
        }
        ++stat_.word[H264ChnStat::kUnitsHandled];
        auto packet = std::make_unique<uint8_t[]>(kPacketBufSize);
        std::memcpy(packet.get(), header_template_, kRtpHeaderSize);
        const int ext = EncodeOneByteExt(packet.get(), nal_type, static_cast<uint16_t>(next_seq_),
                                         cur_rotation_, ext_flags_, ext_ids_);
        const int total = kRtpHeaderSize + ext + 2 + size;
        if (ext < 0 || size <= 0 || total > kPacketBufSize) {
            RTC_LOG(kLogError,
                    "Chn %llu RTP_Len real_ext_len:%d pkt_offset:%d PkgLen:%d copy_len:%d error.",
                    static_cast<ull>(chn_id_), ext, kRtpHeaderSize + ext, total, size);
            return 0;
        }
        SetRtpTimestamp(packet.get(), cur_timestamp_);
        // Only the final fragment takes the marker, and only when the unit itself carried one.
        SetRtpMarker(packet.get(), last && cur_marker_ != 0);
        SetRtpSequence(packet.get(), static_cast<uint16_t>(next_seq_));
        next_seq_ = (next_seq_ + 1) & 0xFFFF;
        uint8_t* at = packet.get() + kRtpHeaderSize + ext;
        // FU indicator: the original NRI with the F bit cleared, plus type 28.
        at[0] = static_cast<uint8_t>((nal[0] & 0x60) | kFuA);
        // FU header: S on the first fragment, E on the last, then the original type. Example: an
        // IDR in three fragments gives 0x85, 0x05, 0x45.
        at[1] = static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | (nal[0] & 0x1F));
        std::memcpy(at + 2, src, static_cast<size_t>(size));
        src += size;
        // Fragments leave one by one, so if a later one fails, earlier fragments are already sent
        // while the method returns 0.
        HandOut(std::move(packet), total, cur_timestamp_);
        ++sent;
    }
    return sent;
}

int VideoRfc3984::VideoSendOneRtp(const uint8_t* nal, int length, int input_kind,
                                  uint32_t timestamp, uint8_t marker) {
    // input_kind only sets the header allowance for this first size check; the packet always gets
    // the full header template and an extension.
    const int header = input_kind == kInputRawNalu ? kRtpHeaderSize : 0;
    if (header + length > kPacketBufSize) {
        RTC_LOG(kLogInfo,
                "Chn %llu curr input type is %d, but can't get a free buf for packing RTP, %d, "
                "%d %d.",
                static_cast<ull>(chn_id_), input_kind, header, length, kPacketBufSize);
        return -1;
    }
    ++stat_.word[H264ChnStat::kUnitsHandled];
    auto packet = std::make_unique<uint8_t[]>(kPacketBufSize);
    std::memcpy(packet.get(), header_template_, kRtpHeaderSize);
    const int ext =
        EncodeOneByteExt(packet.get(), ExtNalType(nal, length), static_cast<uint16_t>(next_seq_),
                         cur_rotation_, ext_flags_, ext_ids_);
    if (kRtpHeaderSize + ext + length > kPacketBufSize) {
        RTC_LOG(kLogError,
                "Chn %llu RTP_Len: curr input type is %d, offset_len:%d total_len:%d err",
                static_cast<ull>(chn_id_), input_kind, kRtpHeaderSize + ext,
                kRtpHeaderSize + ext + length);
        return -2;
    }
    SetRtpMarker(packet.get(), marker != 0);
    SetRtpSequence(packet.get(), static_cast<uint16_t>(next_seq_));
    SetRtpTimestamp(packet.get(), timestamp);
    std::memcpy(packet.get() + kRtpHeaderSize + ext, nal, static_cast<size_t>(length));
    HandOut(std::move(packet), kRtpHeaderSize + ext + length, timestamp);
    // The sequence number advances only after a packet was handed out.
    next_seq_ = (next_seq_ + 1) & 0xFFFF;
    return 0;
}

// Counts the packet and moves ownership into an RtpPacketHeap for pack_observer_; without an
// observer the packet is freed when this returns.
void VideoRfc3984::HandOut(std::unique_ptr<uint8_t[]> packet, int length, uint32_t timestamp) {
    if (RtpMarker(packet.get())) {
        stat_.Add64(H264ChnStat::kMarkerSent);
        ++stat_.word[H264ChnStat::kMarkerSentSinceRead];
    }
    ++stat_.word[H264ChnStat::kUnitsPassed];
    if (pack_observer_ != nullptr) {
        pack_observer_->OnH264RtpPacked(
            chn_id_, std::make_unique<RtpPacketHeap>(std::move(packet), length, timestamp));
    }
}

// -------------------------------------------------------------- unpacking

void VideoRfc3984::H264AnalyseKeyNal(const uint8_t* packet, int length, uint8_t* flags) const {
    *flags = 0;
    // Fills *flags with the kKey* bits of one received packet; it stays 0 when the header
    // extension cannot be parsed or the payload is under 2 bytes.
    const int extra = RtpHeaderExtraLength(packet, length);
    if (extra < 0) {
        return;
    }
    const uint8_t* payload = packet + kRtpHeaderSize + extra;
    const int payload_length = length - kRtpHeaderSize - extra - RtpPaddingLength(packet, length);
    if (payload_length < 2) {
        return;
    }
    const int type = payload[0] & 0x1F;
    if (type == kStapA) {
        const uint8_t* p = payload + 1;
        int remaining = payload_length - 1;
        // Each member is a 2-byte big-endian size followed by the unit; bits of all members are
        // ORed, and 1 or 2 trailing bytes end the walk.
        while (remaining > 2) {
            const int size = ReadBe16(p);
            if (size > remaining - 2) {
                break;  // the size runs past the packet
            }
            // Members too large for a packet buffer are logged and skipped but still stepped over.
            if (size + kRtpHeaderSize > kPacketBufSize) {
                RTC_LOG(kLogInfo, "Chn %llu STAP-A error!, nalu_size = %d",
                        static_cast<ull>(chn_id_), size);
            } else if (size > 0) {
                *flags |= KeyFlagsOfNal(p + 2, size);
            }
            p += 2 + size;
            remaining -= 2 + size;
        }
    } else if (type == kFuA) {
        // Every fragment, not only the start, reports the fragmented unit's type, read from the FU
        // header's low five bits.
        const int fu_type = payload[1] & 0x1F;
        if (fu_type == 7 || fu_type == 8 || fu_type == 5) {
            *flags = KeyFlagsOfNal(payload + 1, 1);
        }
    } else {
        *flags = KeyFlagsOfNal(payload, payload_length);
    }
}

int VideoRfc3984::VideoUnPackCheckLost(const uint8_t* packet, int length) {
    const uint16_t seq = RtpSequence(packet);
    int lost = 0;
    if (prev_seq_ >= 0) {
        // The gap is taken modulo 65536. Example: previous 65535 and current 1 give 1 lost; a
        // repeated number gives 65535.
        lost = (seq - prev_seq_ - 1) & 0xFFFF;
        if (lost != 0) {
            RTC_LOG(kLogInfo, "Chn %llu lost %d packets, pre_seq_num(%d), CurSeqNum(%d)!",
                    static_cast<ull>(chn_id_), lost, prev_seq_, seq);
            stat_.word[H264ChnStat::kLostTotal] += static_cast<uint32_t>(lost);
            stat_.word[H264ChnStat::kLostSinceRead] += static_cast<uint32_t>(lost);
        }
    }
    ++stat_.word[H264ChnStat::kReceivedSinceRead];
    prev_seq_ = seq;
    // Output numbering starts from the first received sequence number.
    if (out_seq_ < 0) {
        out_seq_ = seq;
    }
    H264AnalyseKeyNal(packet, length, &key_flags_);
    // SPS or PPS ends waiting even right after a gap, and that gap then triggers no IDR request.
    if ((key_flags_ & (kKeySps | kKeyPps)) != 0 && waiting_ != 0) {
        RTC_LOG(kLogInfo, "Chn %llurecover video seq:%u ssrc:%u ts:%u idr_recv_flag=0x%x",
                static_cast<ull>(chn_id_), seq, RtpSsrc(packet), RtpTimestamp(packet), key_flags_);
        waiting_ = 0;
        return lost;
    }
    // Any other gap starts or renews waiting, which empties the partial access unit; kWaitStarts
    // counts only the start of a wait.
    if (lost > 0) {
        if (waiting_ == 0) {
            ++stat_.word[H264ChnStat::kWaitStarts];
        }
        ++stat_.word[H264ChnStat::kDroppedWaiting];
        StartWaiting();
        RequestIdr();
    }
    return lost;
}

void VideoRfc3984::StartWaiting() {
    waiting_ = 1;
    // What was assembled so far belongs to a damaged picture.
    unit_len_ = 0;
}

// Abandons the FU-A unit in frag_buf_: one abandonment and one passed unit are counted, plus a
// second passed unit when bytes were already stored.
void VideoRfc3984::ResetFuA() {
    ++stat_.word[H264ChnStat::kFuAbandoned];
    ++stat_.word[H264ChnStat::kUnitsPassed];
    if (frag_len_ > 0) {
        ++stat_.word[H264ChnStat::kUnitsPassed];
    }
    frag_len_ = 0;
    frag_pending_ = 0;
}

// Receive entry: checks loss, filters packets while waiting, reads extensions, then dispatches on
// the payload type to FU-A, STAP-A or single-unit handling.
int VideoRfc3984::VideoUnPackProcess(const uint8_t* packet, int length) {
    if (packet == nullptr) {
        RTC_LOG_REMOTE(kLogError, "Chn %llu rtp_data is null!", static_cast<ull>(chn_id_));
        return -1;
    }
    if (length < kRtpHeaderSize) {
        ++stat_.word[H264ChnStat::kUnitsPassed];
        ++stat_.word[H264ChnStat::kInvalidPackets];
        return -3;
    }
    // Loss is checked first, so sequence tracking and key_flags_ stay current even for packets
    // dropped below.
    const int lost = VideoUnPackCheckLost(packet, length);
    // While waiting only packets that may end the waiting go on.
    if (waiting_ != 0 && key_flags_ == 0) {
        // While waiting, only packets whose key flags are nonzero go on.
        ++stat_.word[H264ChnStat::kDroppedWaiting];
        return -2;
    }
    // Output numbering skips as many numbers as were lost, so downstream sees the same gap.
    // Example: out_seq_ 100 with 2 lost becomes 102.
    out_seq_ = (out_seq_ + lost) & 0xFFFF;

    RtpExtValues values;
    // Negative values mean the extension was absent; the last rotation seen stays in rotation_ and
    // goes with every delivered unit.
    const int extra = ParseRtpExtension(packet, length, ext_kinds_, &values);
    if (values.rotation >= 0) {
        rotation_ = values.rotation;
        stat_.word[H264ChnStat::kRotation] = static_cast<uint32_t>(values.rotation);
    }
    if (values.content_type >= 0) {
        stat_.word[H264ChnStat::kContentType] = static_cast<uint32_t>(values.content_type);
    }
    const int padding = extra < 0 ? 0 : RtpPaddingLength(packet, length);
    const int payload = extra < 0 ? -1 : length - kRtpHeaderSize - extra - padding;
    // A zero-byte payload, such as padding only, is counted invalid without a log; a negative
    // (unparsable extension) or one-byte payload is also logged.
    if (payload < 2) {
        if (payload != 0) {
            RTC_LOG_REMOTE(
                kLogError,
                "Chn %llu RTP_Len receive a 111 unknow rtp with padding: seq[%u] ssrc = %u, "
                "pt = %u rtp_len=%d padding_len=%d extern_offset=%d!",
                static_cast<ull>(chn_id_), RtpSequence(packet), RtpSsrc(packet),
                RtpPayloadType(packet), length, padding, extra);
        }
        ++stat_.word[H264ChnStat::kUnitsPassed];
        ++stat_.word[H264ChnStat::kInvalidPackets];
        return -3;
    }
    const int type = packet[kRtpHeaderSize + extra] & 0x1F;
    if (type == kFuA) {
        return VideoUnPackProcessFuA(packet, length, lost);
    }
    // A non-FU packet during FU-A assembly abandons the partial unit; when no loss was counted,
    // the output numbering takes one extra step.
    if (frag_pending_ != 0 || frag_len_ > 0) {
        RTC_LOG(kLogInfo,
                "Chn %llu have FUs data, but now receive a Non-FU pkt, nal_type:%d, seq:%u!",
                static_cast<ull>(chn_id_), type, RtpSequence(packet));
        ResetFuA();
        if (lost == 0) {
            out_seq_ = (out_seq_ + 1) & 0xFFFF;
        }
    }
    if (type == kStapA) {
        return VideoUnPackProcessStapA(packet, length, lost);
    }
    return VideoUnPackProcessSingleNalu(packet, length);
}

void VideoRfc3984::CountMarker(const uint8_t* packet) {
    if (RtpMarker(packet)) {
        stat_.Add64(H264ChnStat::kMarkerReceived);
        ++stat_.word[H264ChnStat::kMarkerReceivedSinceRead];
    }
}

// Any failure while unpacking a fragment asks for an IDR.
int VideoRfc3984::VideoUnPackProcessFuA(const uint8_t* packet, int length, int lost) {
    CountMarker(packet);
    const int ret = VideoRtpUnPackFuA(packet, length, lost);
    if (ret != 0) {
        RequestIdr();
        RTC_LOG(kLogInfo,
                "Chn %llu unpack a FU-A packet fail! ret %d seq:%u ts:%u lost_pkt_cnt %d.",
                static_cast<ull>(chn_id_), ret, RtpSequence(packet), RtpTimestamp(packet), lost);
    }
    return ret;
}

int VideoRfc3984::VideoRtpUnPackFuA(const uint8_t* packet, int length, int lost) {
    // A gap while a unit is open drops the unit and starts waiting; this packet is not used even
    // if it is a start fragment.
    if (lost > 0 && frag_pending_ != 0) {
        RTC_LOG(kLogDebug,
                "Chn %llu find lost pkt(%d),have fus, buf still not find fu-end! lost_pkt_cnt[%u]",
                static_cast<ull>(chn_id_), lost, lost);
        ResetFuA();
        StartWaiting();
        return -1;
    }
    const int extra = RtpHeaderExtraLength(packet, length);
    const int padding = RtpPaddingLength(packet, length);
    if (extra < 0) {
        RTC_LOG_REMOTE(kLogError, "RTP err extern_offset:%d padding_len:%d", extra, padding);
        return -2;
    }
    if (length <= kRtpHeaderSize + extra + padding) {
        RTC_LOG_REMOTE(kLogError, "RTP err rtp_len:%d unuse_data_len:%d", length,
                       kRtpHeaderSize + extra + padding);
        return -3;
    }
    const uint8_t* payload = packet + kRtpHeaderSize + extra;
    const int payload_length = length - kRtpHeaderSize - extra - padding;
    const int fu_type = payload[1] & 0x1F;
    // Any fragment of an IDR, SPS or PPS, start or not, ends waiting.
    if (fu_type == 5 || fu_type == 7 || fu_type == 8) {
        waiting_ = 0;
    }
    if (waiting_ != 0) {
        ++stat_.word[H264ChnStat::kDroppedWaiting];
        ResetFuA();
        RTC_LOG(kLogDebug, "Chn %llu wait_i_frame_flag! ", static_cast<ull>(chn_id_));
        return -4;
    }
    // Fragment data is the payload minus the FU indicator and FU header.
    const int fragment = payload_length - 2;
    if (fragment <= 0) {
        RTC_LOG(kLogDebug, "Chn %llu nal length (%d, %d) is invalid! ", static_cast<ull>(chn_id_),
                payload_length, fragment);
        ResetFuA();
        return -5;
    }
    // The S bit chooses between starting a new unit and continuing the open one.
    const int ret = (payload[1] & 0x80) != 0
                        ? VideoRtpUnPackFuAStart(packet, lost, payload, fragment)
                        : VideoRtpUnPackFuAMidEnd(packet, payload, fragment);
    // On failure the partial unit is abandoned, and the output numbering takes an extra step when
    // no loss was counted.
    if (ret != 0) {
        ResetFuA();
        if (lost == 0) {
            out_seq_ = (out_seq_ + 1) & 0xFFFF;
        }
    }
    // Each packet reaching this point counts once as passed, success or not.
    ++stat_.word[H264ChnStat::kUnitsPassed];
    return ret;
}

// Starts a unit in frag_buf_ as a rebuilt RTP packet: the original header with a new sequence
// number, the rebuilt NAL header byte, then this fragment's data.
int VideoRfc3984::VideoRtpUnPackFuAStart(const uint8_t* packet, int lost, const uint8_t* payload,
                                         int fragment) {
    if (frag_pending_ != 0 || frag_len_ > 0) {
        RTC_LOG(kLogDebug,
                "Chn %llu receive a start FU-A(e=%d), but pre FUs data(%d) is already valid!",
                static_cast<ull>(chn_id_), (payload[1] & 0x40) != 0, frag_len_);
        ResetFuA();
        if (lost == 0) {
            out_seq_ = (out_seq_ + 1) & 0xFFFF;
        }
    }
    // Only an unpack channel's InitChn allocates frag_buf_.
    if (frag_buf_ == nullptr) {
        RTC_LOG(kLogInfo, "Chn %llu can't get FU-A buf! buf size %d.", static_cast<ull>(chn_id_),
                kUnitBufSize);
        return -10;
    }
    // The start must leave room for the 12-byte header and the rebuilt NAL header byte.
    if (fragment + 13 >= kUnitBufSize) {
        RTC_LOG(kLogInfo, "Chn %llu RTP_Len nal length (%d, %d) is invalid! ",
                static_cast<ull>(chn_id_), fragment, kUnitBufSize);
        ResetFuA();
        return -11;
    }
    uint8_t* buf = frag_buf_.get();
    std::memcpy(buf, packet, kRtpHeaderSize);
    buf[0] &= 0xC0;  // no CSRC, extension or padding in the rebuilt header
    // The rebuilt packet takes the next output number, so downstream sees one number per unit, not
    // one per fragment.
    SetRtpSequence(buf, static_cast<uint16_t>(out_seq_));
    out_seq_ = (out_seq_ + 1) & 0xFFFF;
    // The NAL header is rebuilt from the indicator's NRI and the FU header's type, with F left 0.
    // Example: indicator 0x7C and header 0x85 give 0x65.
    buf[kRtpHeaderSize] = static_cast<uint8_t>((payload[0] & 0x60) | (payload[1] & 0x1F));
    std::memcpy(buf + kRtpHeaderSize + 1, payload + 2, static_cast<size_t>(fragment));
    ++stat_.word[H264ChnStat::kUnitsHandled];
    // Example: a 1000-byte first fragment gives frag_len_ 1013.
    frag_len_ = fragment + kRtpHeaderSize + 1;
    // The E bit of a start fragment is not examined here; the unit is completed only by a
    // following fragment handled in VideoRtpUnPackFuAMidEnd.
    frag_pending_ = 1;
    return 0;
}

int VideoRfc3984::VideoRtpUnPackFuAMidEnd(const uint8_t* packet, const uint8_t* payload,
                                          int fragment) {
    const bool end = (payload[1] & 0x40) != 0;
    // A middle or end fragment with no open unit starts waiting, since the picture is already
    // damaged.
    if (frag_pending_ == 0) {
        RTC_LOG(kLogDebug, "Chn %llu receive a mid or end FU-A(e=%d), but pre FUs data is invalid!",
                static_cast<ull>(chn_id_), end);
        StartWaiting();
        return -20;
    }
    if (frag_buf_ == nullptr) {
        RTC_LOG(kLogDebug, "Chn %llu FU buf is NULL!", static_cast<ull>(chn_id_));
        return -21;
    }
    if (frag_len_ + fragment >= kUnitBufSize) {
        RTC_LOG_REMOTE(kLogError, "Chn %llu RTP_Len nal length (%d, %d) is invalid! ",
                       static_cast<ull>(chn_id_), frag_len_, fragment);
        ResetFuA();
        return -22;
    }
    uint8_t* buf = frag_buf_.get();
    std::memcpy(buf + frag_len_, payload + 2, static_cast<size_t>(fragment));
    frag_len_ += fragment;
    // The rebuilt marker is rewritten on each fragment, so it ends up set only when the end
    // fragment carries a marker.
    SetRtpMarker(buf, end && RtpMarker(packet));
    // At the end, frag_buf_ holds a complete packet with a plain 12-byte header, which
    // VideoH264Rtp2RawStm parses like a single-unit packet; its result is ignored and the state is
    // cleared either way.
    if (end) {
        unit_ssrc_ = RtpSsrc(packet);
        unit_pt_ = RtpPayloadType(packet);
        VideoH264Rtp2RawStm(buf, frag_len_);
        ++stat_.word[H264ChnStat::kUnitsPassed];
        ++stat_.word[H264ChnStat::kFuCompleted];
        frag_len_ = 0;
        frag_pending_ = 0;
    }
    return 0;
}

int VideoRfc3984::VideoUnPackProcessStapA(const uint8_t* packet, int length, int lost) {
    CountMarker(packet);
    const int ret = VideoUnPackStapA(packet, length);
    if (ret != 0) {
        RequestIdr();
        RTC_LOG(kLogInfo,
                "Chn %llu unpack a STAP-A packet fail! ret:%d, seq:%u, ts:%u lost_pkt_cnt: %d",
                static_cast<ull>(chn_id_), ret, RtpSequence(packet), RtpTimestamp(packet), lost);
    } else {
        RTC_LOG(kLogDebug,
                "Chn %llu unpack a STAP-A packet ok! ret:%d, seq:%u, ts:%u lost_pkt_cnt: %d",
                static_cast<ull>(chn_id_), ret, RtpSequence(packet), RtpTimestamp(packet), lost);
    }
    return ret;
}

// Turns each aggregate member into its own single-unit RTP packet in scratch_ and converts it at
// once. Members before a size error stay delivered.
int VideoRfc3984::VideoUnPackStapA(const uint8_t* packet, int length) {
    const int extra = RtpHeaderExtraLength(packet, length);
    if (extra < 0) {
        return -1;
    }
    const int padding = RtpPaddingLength(packet, length);
    if (length <= kRtpHeaderSize + extra + padding) {
        return -2;
    }
    const bool marker = RtpMarker(packet);
    // Members start after the STAP-A header byte.
    const uint8_t* p = packet + kRtpHeaderSize + extra + 1;
    int remaining = length - kRtpHeaderSize - extra - padding - 1;
    while (remaining > 2) {
        const int size = ReadBe16(p);
        if (size > remaining - 2) {
            // The units before it stand; this one would read past the packet.
            RTC_LOG(kLogInfo, "Chn %llu STAP-A error!, nalu_size = %d", static_cast<ull>(chn_id_),
                    size);
            return -2;
        }
        // Members too large for a packet buffer are skipped but still stepped over.
        if (size + kRtpHeaderSize > kPacketBufSize) {
            RTC_LOG(kLogInfo, "Chn %llu STAP-A error!, nalu_size = %d", static_cast<ull>(chn_id_),
                    size);
        } else {
            ++stat_.word[H264ChnStat::kUnitsHandled];
            // Clearing CSRC count, extension and padding lets VideoH264Rtp2RawStm find the unit
            // right after 12 bytes.
            std::memcpy(scratch_, packet, kRtpHeaderSize);
            scratch_[0] &= 0xC0;
            // The marker goes only to the member after which at most 2 bytes remain, which is the
            // last one the loop handles. Example: 502 bytes left with a 500-byte member gives 502
            // <= 504, so it is the last.
            SetRtpMarker(scratch_, marker && remaining <= size + 4);
            SetRtpSequence(scratch_, static_cast<uint16_t>(out_seq_));
            out_seq_ = (out_seq_ + 1) & 0xFFFF;
            std::memcpy(scratch_ + kRtpHeaderSize, p + 2, static_cast<size_t>(size));
            unit_ssrc_ = RtpSsrc(packet);
            unit_pt_ = RtpPayloadType(packet);
            VideoH264Rtp2RawStm(scratch_, size + kRtpHeaderSize);
            ++stat_.word[H264ChnStat::kUnitsPassed];
        }
        p += size + 2;
        remaining -= size + 2;
    }
    // The aggregate itself counts once more as passed and as taken apart; 1 or 2 trailing bytes
    // are ignored.
    ++stat_.word[H264ChnStat::kUnitsPassed];
    ++stat_.word[H264ChnStat::kStapTakenApart];
    return 0;
}

int VideoRfc3984::VideoUnPackProcessSingleNalu(const uint8_t* packet, int length) {
    CountMarker(packet);
    // The output sequence number counts the unit; the packet itself is the
    // receive queue's and stays as it is.
    const uint16_t seq = static_cast<uint16_t>(out_seq_);
    out_seq_ = (out_seq_ + 1) & 0xFFFF;
    unit_ssrc_ = RtpSsrc(packet);
    unit_pt_ = RtpPayloadType(packet);
    const int ret = VideoH264Rtp2RawStm(packet, length);
    ++stat_.word[H264ChnStat::kUnitsPassed];
    RTC_LOG(kLogDebug, "Chn %llu unpack a SingleNalu  packet ok! ret:%d, seq:%u",
            static_cast<ull>(chn_id_), ret, seq);
    // Returns 0 even when conversion fails; that result appears only in the log.
    return 0;
}

// Records the effects of one received unit: counts SPS and IDR arrivals, keeps copies of the
// latest SPS and PPS, and ends waiting on SPS, PPS, IDR or an I-picture AUD.
void VideoRfc3984::SaveParamSets(int nal_type, const uint8_t* payload, int payload_length,
                                 int packet_length, uint8_t second_byte) {
    // One counter word holds both saved lengths: SPS in bits 8..15, PPS in bits 0..7.
    uint32_t& lengths = stat_.word[H264ChnStat::kParamSetLengths];
    switch (nal_type) {
        case 7:
            ++stat_.word[H264ChnStat::kSpsReceived];
            waiting_ = 0;
            // The bound tests the whole packet length, which exceeds the payload length; a set too
            // large keeps the previous copy and length.
            if (packet_length < kParamSetBufSize) {
                std::memcpy(sps_, payload, static_cast<size_t>(payload_length));
                sps_len_ = static_cast<uint8_t>(payload_length);
                // Example: a 25-byte SPS next to a 4-byte PPS leaves 0x1904 in the low 16 bits.
                lengths = (lengths & ~0xFF00u) | static_cast<uint32_t>(sps_len_) << 8;
            }
            break;
        case 8:
            if (packet_length < kParamSetBufSize) {
                std::memcpy(pps_, payload, static_cast<size_t>(payload_length));
                pps_len_ = static_cast<uint8_t>(payload_length);
                lengths = (lengths & ~0xFFu) | pps_len_;
            }
            waiting_ = 0;
            break;
        case 5:
            ++stat_.word[H264ChnStat::kIdrReceived];
            waiting_ = 0;
            break;
        case 9:
            // The top three bits of the AUD's second byte must be 0; a one-byte AUD arrives as
            // 0xFF and gives 7, so it does not end waiting.
            if ((second_byte >> 5) == 0) {
                waiting_ = 0;
            }
            break;
        default:
            break;
    }
}

// Appends one unit behind a 4-byte start code to the access unit in unit_buf_; returns -5 on
// overflow.
int VideoRfc3984::AppendToUnit(const uint8_t* bytes, int length) {
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    // On overflow the whole access unit gathered so far is dropped, not just this piece.
    if (unit_len_ + length + 4 > kUnitBufSize) {
        RTC_LOG(kLogInfo, "Chn %llu  frm raw stm is to big, exceed %d!", static_cast<ull>(chn_id_),
                kUnitBufSize);
        unit_len_ = 0;
        return -5;
    }
    // Example: an empty unit_buf_ and a 20-byte unit give unit_len_ 24.
    std::memcpy(unit_buf_.get() + unit_len_, kStartCode, 4);
    std::memcpy(unit_buf_.get() + unit_len_ + 4, bytes, static_cast<size_t>(length));
    unit_len_ += 4 + length;
    return 0;
}

// Converts one single-unit RTP packet into Annex B bytes in unit_buf_ and, on a marker, delivers
// the access unit. Callers set unit_ssrc_ and unit_pt_ before calling.
int VideoRfc3984::VideoH264Rtp2RawStm(const uint8_t* packet, int length) {
    if (packet == nullptr || length <= 0) {
        RTC_LOG_REMOTE(kLogError, "RTP_Len input args invalid ! length:%d", length);
        return -1;
    }
    const int extra = RtpHeaderExtraLength(packet, length);
    const int padding = extra < 0 ? 0 : RtpPaddingLength(packet, length);
    if (extra < 0) {
        RTC_LOG_REMOTE(kLogError, "RTP_Len Rtp Err ext_len:%d padding_len:%d", extra, padding);
        return -2;
    }
    if (length <= kRtpHeaderSize + extra + padding) {
        RTC_LOG_REMOTE(kLogError, "RTP_Len Rtp Err length:%d unuse_data_len:%d", length,
                       kRtpHeaderSize + extra + padding);
        return -3;
    }
    if (unit_buf_ == nullptr) {
        return -5;
    }
    const uint8_t* payload = packet + kRtpHeaderSize + extra;
    const int payload_length = length - kRtpHeaderSize - extra - padding;
    const int type = payload[0] & 0x1F;
    // Parameter sets are saved and waiting may end before the unit is appended; a one-byte payload
    // passes 0xFF as its second byte.
    SaveParamSets(type, payload, payload_length, length, payload_length > 1 ? payload[1] : 0xFF);

    // SPS and PPS are put first only when an IDR opens the access unit; if an AUD came first,
    // nothing is added. Results of these two appends are not checked.
    if (unit_len_ == 0 && type == 5 && sps_len_ > 0 && pps_len_ > 0) {
        AppendToUnit(sps_, sps_len_);
        AppendToUnit(pps_, pps_len_);
        ++stat_.word[H264ChnStat::kParamSetsPrepended];
    }
    // On this failure AppendToUnit has already emptied the access unit.
    if (AppendToUnit(payload, payload_length) != 0) {
        RTC_LOG_REMOTE(kLogError, "Chn %llu RTP_Len rtp packet length %d ext_len %d error.",
                       static_cast<ull>(chn_id_), length, extra);
        return -5;
    }
    // Without a marker the bytes stay in unit_buf_ and keep gathering across packets.
    if (!RtpMarker(packet)) {
        return 0;
    }
    // The marker ends the access unit: it leaves at once, with its own time.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[unit_len_]);
    // Exactly unit_len_ bytes are copied, so unit_buf_ can be reused at once.
    std::memcpy(bytes.get(), unit_buf_.get(), static_cast<size_t>(unit_len_));
    auto unit = std::make_unique<PcMeidaData>(std::move(bytes), unit_len_);
    unit->media_kind = kMediaVideo;
    // The delivered time is that of the marker packet; earlier pieces' timestamps are not
    // compared.
    unit->timestamp = RtpTimestamp(packet);
    unit->ssrc = unit_ssrc_;
    unit->payload_type = unit_pt_;
    unit->extra = rotation_;
    // Emptied before delivery, so the next packet starts a new access unit.
    unit_len_ = 0;
    stat_.Add64(H264ChnStat::kUnitsOut);
    if (unpack_observer_ != nullptr) {
        unpack_observer_->OnUnpackFrame(chn_id_, std::move(unit));
    }
    return 0;
}

}  // namespace rtcpeer
