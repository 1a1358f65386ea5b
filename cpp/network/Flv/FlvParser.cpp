// Video tag bodies to Annex-B frames, audio tag bodies to payloads. Every
// read is measured against what the body still holds: the fixed fields of
// each kind first, then every length field and the unit it announces.
#include "network/Flv/FlvParser.h"

#include <cstring>

#include "basic/log/zvlog.h"

namespace {

// Source tag and line number that every log line of this file carries through FLOG.
const char kSource[] = "..\\..\\..\\cpp\\network\\Flv\\FlvParserInternal";
#define FLOG(level, function, ...) zvf_log((level), kSource, __LINE__, (function), __VA_ARGS__)

// Written in front of every unit and every stored parameter set, whatever the unit-length size of
// the body.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// The output buffer starts at this size; reallocBuffer only ever grows it.
constexpr int kInitialFrameBuffer = 256000;
// Frames above this are unusual enough to log, but still taken: the RTMP
// reader already bounds a message body to 1 MiB.
constexpr int64_t kLargeFrame = 1048576;
// FLV video codec ids in the low nibble of the first body byte; any other id is logged and
// dropped.
constexpr int kFlvVideoAvc = 7;
constexpr int kFlvVideoHevc = 12;
// Frame type and codec (1), packet type (1), composition time (3).
constexpr int kVideoHeaderSize = 5;
// The decoder configuration's fixed fields before its first parameter set:
// version, profile, compatibility, level, length size, SPS count.
constexpr int kAvcConfigFixedEnd = kVideoHeaderSize + 6;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalIdr = 5;
// Sound format and flags (1), AAC packet type (1).
constexpr int kAacHeaderSize = 2;
constexpr int kAacConfigSize = 2;
constexpr int kMp3HeaderSize = 1;

const int kAacSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
const int kFlvSampleRates[4] = {5512, 11025, 22050, 44100};

// The low five bits of a unit's first byte, compared with the H.264 unit types above.
int NalType(uint8_t first) {
    return first & 0x1F;
}

// A start code (3 or 4 bytes) at `at`, reading no further than `end`.
int StartCodeLength(const uint8_t* at, const uint8_t* end) {
    // The 3-byte form is tried first: 00 00 00 01 fails it at the third byte and matches the
    // 4-byte form. 0 means no start code.
    if (end - at >= 3 && at[0] == 0 && at[1] == 0 && at[2] == 1)
        return 3;
    if (end - at >= 4 && at[0] == 0 && at[1] == 0 && at[2] == 0 && at[3] == 1)
        return 4;
    return 0;
}

}  // namespace

CZVFlvParser::CZVFlvParser() : buffer_(kInitialFrameBuffer) {}

CZVFlvParser::~CZVFlvParser() = default;

// Logs only the first drop of a kind, since `said` stays true for the object's life; always
// returns false.
bool CZVFlvParser::warnOnce(bool* said, const char* what, int size) {
    if (!*said)
        FLOG(ZVLOG_WARN, "CZVFlvParser::parseData",
             "CZVFlvParser::parseData dropped %s of %d bytes", what, size);
    *said = true;
    return false;
}

int CZVFlvParser::parseData(const uint8_t* body, int size, ZVSRtmpVideoFrame* frame) {
    if (!body || size < kVideoHeaderSize) {
        warnOnce(&saidShortBody_, "a video tag", size);
        return kNothing;
    }
    // Kept for the single-block path and for HEVC, where the key flag comes from it (1 means key).
    flvFrameType_ = body[0] >> 4;
    int codecId = body[0] & 0x0F;
    if (codecId != kFlvVideoAvc && codecId != kFlvVideoHevc) {
        FLOG(ZVLOG_WARN, "CZVFlvParser::parseData",
             "CZVFlvParser::parseData Video format not supported: %d", codecId);
        return kNothing;
    }
    bool hevc = codecId == kFlvVideoHevc;
    frame->codec = hevc ? 1 : 0;
    int packetType = body[1];
    // Packet type 0 is the decoder configuration; it needs its 11 fixed bytes before any set is
    // read.
    if (packetType == 0) {
        if (size < kAvcConfigFixedEnd) {
            warnOnce(&saidShortHeader_, "a sequence header", size);
            return kNothing;
        }
        readSequenceHeader(body, size);
        return kSequenceHeader;
    }
    // Any packet type other than 0 and 1 is ignored without a log line.
    if (packetType != 1)
        return kNothing;
    // Reset for each frame, so HEVC frames, whose field is not read, report 0.
    compositionTime_ = 0;
    if (!hevc) {
        // Signed 24 bits: B-frames may be shown before they are decoded.
        int32_t raw = (body[2] << 16) | (body[3] << 8) | body[4];
        // Example: FF FF F6 gives 0xFFFFF6 with bit 23 set, so 0xFFFFF6 - 0x1000000 = -10.
        compositionTime_ = (raw & 0x800000) ? raw - 0x1000000 : raw;
    }
    const uint8_t* end = body + size;
    // The first length field plus three bytes must fit: with 4-byte lengths a body needs 5 + 4 + 3
    // = 12 bytes, enough to test for a 3-byte start code.
    const uint8_t* afterLength = body + kVideoHeaderSize + unitLengthSize_;
    if (afterLength > end || end - afterLength < 3) {
        warnOnce(&saidShortUnits_, "a frame too short for its first unit", size);
        return kNothing;
    }
    // Bytes after the first length field that open with a start code mean the body carries one
    // Annex-B block; otherwise it is a run of length-prefixed units.
    if (StartCodeLength(afterLength, end))
        return parseSingleBlock(body, size, frame);
    return parseUnits(body, size, hevc, frame);
}

// Big-endian over unitLengthSize_ bytes, which the caller has checked are present. The clamp keeps
// 0xFFFFFFFF from turning negative, so the caller's length-against-body check rejects it.
int CZVFlvParser::readUnitLength(const uint8_t* at) const {
    uint32_t length = 0;
    for (int i = 0; i < unitLengthSize_; ++i)
        length = (length << 8) | at[i];
    // Never more than the body can hold (the reader's 1 MiB bound).
    return length > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)length;
}

void CZVFlvParser::readSequenceHeader(const uint8_t* body, int size) {
    // The low two bits plus one give the length size: 0xFF gives 4, 0xFE gives 3, and sizes 1 or 2
    // fall back to 4.
    int lengthSize = (body[kVideoHeaderSize + 4] & 3) + 1;
    unitLengthSize_ = (lengthSize == 3 || lengthSize == 4) ? lengthSize : 4;
    // Cleared before reading, so a header cut short keeps only the sets read before the cut.
    sps_.clear();
    pps_.clear();
    spsBytes_ = ppsBytes_ = 0;
    int at = kAvcConfigFixedEnd;
    // An entry of an unexpected type is not taken and the reading does not
    // move past it: the remaining count looks at the same entry again.
    auto readSets = [&](int count, int nalType, std::vector<std::string>* list, size_t* total) {
        for (int i = 0; i < count; ++i) {
            if (size - at < 2)
                return false;
            int length = (body[at] << 8) | body[at + 1];
            if (size - at - 2 < length)
                return false;
            if (length < 1 || NalType(body[at + 2]) != nalType)
                continue;
            list->emplace_back((const char*)body + at + 2, length);
            *total += length;
            at += 2 + length;
        }
        return true;
    };
    // The SPS count is the low five bits of the last fixed byte; a failed SPS read leaves the PPS
    // list empty.
    if (!readSets(body[kAvcConfigFixedEnd - 1] & 0x1F, kNalSps, &sps_, &spsBytes_))
        return;
    // A header that ends after its SPS entries keeps those and no PPS.
    if (at >= size)
        return;
    // Read as a signed byte, so counts of 128 and more are negative and no PPS is read.
    int ppsCount = (int8_t)body[at++];
    if (ppsCount > 0)
        readSets(ppsCount, kNalPps, &pps_, &ppsBytes_);
}

// Grows only, never shrinks; sizes above 1 MiB are logged but still granted, so the result is
// always true.
bool CZVFlvParser::reallocBuffer(int64_t needed) {
    if (needed > kLargeFrame)
        FLOG(ZVLOG_WARN, "CZVFlvParser::reallocBuffer",
             "CZVFlvParser::reallocBuffer invalid H26X Frame %d > 1m", (int)needed);
    if ((int64_t)buffer_.size() < needed)
        buffer_.resize((size_t)needed);
    return true;
}

// The bound is checked in 64 bits so offset plus length cannot wrap; a refused copy is logged and
// the caller skips that unit.
bool CZVFlvParser::copyDataTo26xCache(int offset, const uint8_t* data, int length) {
    if (offset < 0 || length < 0 || (int64_t)offset + length > (int64_t)buffer_.size()) {
        FLOG(ZVLOG_ERROR, "CZVFlvParser::copyDataTo26xCache",
             "copy data overload!! capability:%d, offset:%d, len:%d\n", (int)buffer_.size(), offset,
             length);
        return false;
    }
    memcpy(buffer_.data() + offset, data, length);
    return true;
}

// Units are written from offset `room` onward, which leaves exactly enough space in front for
// every stored set with its start code. Only a key frame lacking SPS or PPS fills that space, so
// no unit ever has to move.
int CZVFlvParser::parseUnits(const uint8_t* body, int size, bool hevc, ZVSRtmpVideoFrame* frame) {
    int setCount = (int)(sps_.size() + pps_.size());
    // Example: one 6-byte SPS and one 4-byte PPS give 10 + 4 * 2 = 18.
    int room = (int)(spsBytes_ + ppsBytes_) + 4 * setCount;
    // Every length field becomes a 4-byte start code, so 3-byte lengths
    // make the Annex-B frame longer than the body: one byte per unit.
    int64_t unitBytes = size - kVideoHeaderSize;
    // Example: 300 units of 1,000 bytes with 3-byte lengths give 300,900 unit bytes and at most
    // 100,300 units, so the buffer gets 100,300 bytes of extra room; 4-byte lengths add none.
    int64_t maxUnits = unitBytes / unitLengthSize_;
    reallocBuffer(room + unitBytes + (4 - unitLengthSize_) * maxUnits);
    int written = 0;
    bool key = false, hasSps = false, hasPps = false;
    int at = kVideoHeaderSize;
    // Trailing bytes shorter than a length field are left unread.
    while (size - at >= unitLengthSize_) {
        int length = readUnitLength(body + at);
        at += unitLengthSize_;
        // One unit running past the body drops the whole frame, even after earlier units were
        // copied.
        if (length > size - at) {
            warnOnce(&saidShortUnits_, "a frame whose unit runs past it", size);
            return kNothing;
        }
        const uint8_t* unit = body + at;
        at += length;
        if (!copyDataTo26xCache(room + written, kStartCode, 4) ||
            !copyDataTo26xCache(room + written + 4, unit, length))
            continue;
        written += 4 + length;
        // An empty unit still gets its start code, but it has no type to look at.
        if (length < 1)
            continue;
        int type = NalType(unit[0]);
        hasSps |= type == kNalSps;
        hasPps |= type == kNalPps;
        if (hevc) {
            key = flvFrameType_ == 1;
        } else if (type == kNalIdr) {
            key = true;
        } else {
            // An AVC unit whose own bytes open with a start code is judged by the unit type right
            // after that code.
            int inner = StartCodeLength(unit, unit + length);
            key |= inner && inner < length && NalType(unit[inner]) == kNalIdr;
        }
    }
    int start = room;
    // Example: a key frame carrying only SPS and IDR still gets the stored SPS and PPS in front,
    // so an SPS appears twice.
    if (key && !(hasSps && hasPps)) {
        int offset = 0;
        // All stored SPS first, then all PPS, in header order, ending exactly at `room`.
        for (const auto* list : {&sps_, &pps_}) {
            for (const auto& set : *list) {
                memcpy(buffer_.data() + offset, kStartCode, 4);
                memcpy(buffer_.data() + offset + 4, set.data(), set.size());
                offset += 4 + (int)set.size();
            }
        }
        start = 0;
        // From here the frame starts at 0, with the prefix and the units back to back.
        written += room;
    }
    // gopIndex_ starts at -1, so the first key frame is GOP 0; interFrames_ counts only the
    // non-key frames of this path.
    if (key) {
        indexInGop_ = 0;
        ++gopIndex_;
    } else {
        ++indexInGop_;
        ++interFrames_;
    }
    frame->gopIndex = gopIndex_;
    frame->frameType = key ? 0 : 1;
    frame->indexInGop = indexInGop_;
    frame->data = buffer_.data() + start;
    frame->size = written;
    frame->reserved = 0;
    // Post-increment from -1: the first frame of this path is numbered -1, the next 0.
    frame->frameNumber = frameNumber_++;
    return kFrame;
}

// The block after the length field is copied as it is, with no parameter sets added and no unit
// types looked at.
int CZVFlvParser::parseSingleBlock(const uint8_t* body, int size, ZVSRtmpVideoFrame* frame) {
    int length = readUnitLength(body + kVideoHeaderSize);
    int at = kVideoHeaderSize + unitLengthSize_;
    if (length > size - at) {
        warnOnce(&saidShortUnits_, "a frame whose block runs past it", size);
        return kNothing;
    }
    reallocBuffer(length);
    if (!copyDataTo26xCache(0, body + at, length))
        return kNothing;
    if (flvFrameType_ == 1) {
        ++gopIndex_;
        ++frameNumber_;
        indexInGop_ = 0;
        keyFrameSeen_ = true;
        frame->frameType = 0;
    } else {
        // Inter blocks before the first key block of this path are dropped without a log line.
        if (!keyFrameSeen_)
            return kNothing;
        // An inter block takes the in-GOP index before it is advanced as its frame number.
        frameNumber_ = indexInGop_++;
        frame->frameType = 1;
    }
    frame->gopIndex = gopIndex_;
    frame->indexInGop = indexInGop_;
    frame->data = buffer_.data();
    frame->size = length;
    frame->reserved = 0;
    frame->frameNumber = frameNumber_;
    return kFrame;
}

// Like warnOnce: one log line per flag and object, and false so that callers can return it
// directly.
bool CZVFlvAudioReader::tooShort(bool* said, const char* what, int size) {
    if (!*said)
        FLOG(ZVLOG_WARN, "CZVRtmpRecvThread::OnRecvPacket",
             "CZVRtmpRecvThread::OnRecvPacket dropped %s of %d bytes", what, size);
    *said = true;
    return false;
}

bool CZVFlvAudioReader::read(const uint8_t* body, int size, uint32_t timestamp,
                             ZVSRtmpAudioFrame* frame) {
    if (!body || size < 1)
        return false;
    // High nibble of the first byte: 10 is AAC and 2 is MP3; any other format returns false with
    // no log line.
    int format = body[0] >> 4;
    int skip = 0;
    if (format == kFlvSoundAac) {
        if (size < kAacHeaderSize)
            return tooShort(&saidShortAac_, "an AAC tag", size);
        if (body[1] == 0) {
            if (size < kAacHeaderSize + kAacConfigSize)
                return tooShort(&saidShortHeader_, "an AAC sequence header", size);
            frame->kind = kAudioAacSequenceHeader;
            sequenceHeaderSeen_ = true;
            // Only a configuration whose top five bits are 2 sets rate and channels; others keep
            // the earlier values. Example: 11 90 gives 0x1190, (0x1190 >> 7) & 15 = 3 for 48,000
            // Hz, and (0x1190 >> 3) & 15 = 2 channels.
            if ((body[2] & 0xF8) == 0x10) {
                int config = (body[2] << 8) | body[3];
                channels_ = (config >> 3) & 0x0F;
                int rateIndex = (config >> 7) & 0x0F;
                // Indexes 13 to 15 have no table entry and leave the rate unchanged.
                if (rateIndex < 13)
                    sampleRate_ = kAacSampleRates[rateIndex];
            }
        } else {
            frame->kind = kAudioAacFrame;
        }
        // Until a configuration arrives, every AAC tag takes rate, channels and sound size from
        // the FLV flags. Example: 0xAF gives rate index 3 (44,100), channel bit 1 and size bit 1.
        if (!sequenceHeaderSeen_) {
            sampleRate_ = kFlvSampleRates[(body[0] >> 2) & 3];
            channels_ = body[0] & 1;
            sampleSize_ = (body[0] >> 1) & 1;
            frame->kind = kAudioAacWithoutHeader;
        }
        // For a sequence header, the configuration bytes are handed on as the payload too.
        skip = kAacHeaderSize;
        frame->codec = kFlvSoundAac;
    } else if (format == kFlvSoundMp3) {
        if (size < kMp3HeaderSize + 1)
            return tooShort(&saidShortMp3_, "an MP3 tag", size);
        skip = kMp3HeaderSize;
        frame->kind = kAudioMp3Frame;
        frame->codec = kFlvSoundMp3;
    } else {
        return false;
    }
    // 0 for a two-byte AAC tag, which is still handed on.
    int length = size - skip;
    if ((int)payload_.size() < length)
        payload_.resize(length);
    if (length > 0)
        memcpy(payload_.data(), body + skip, length);
    frame->data = payload_.data();
    frame->size = length;
    // The reader's current values, so frames after a configuration carry its rate and channels.
    frame->sampleRate = sampleRate_;
    frame->channels = channels_;
    frame->timestamp = timestamp;
    return true;
}
