// FLV tag bodies as the play road receives them: CZVFlvParser turns a video
// tag body (AVC or HEVC, length-prefixed units) into an Annex-B frame with
// the parameter sets in front of key frames that lack them;
// CZVFlvAudioReader takes the payload, rate and channels out of an AAC or
// MP3 audio tag body.
//
// Both read only what the body holds: a body too short for the fields its
// kind needs, or a length that runs past it, is dropped (0 or false) after
// one log line per kind and object, and nothing is read beyond it. Frames
// and payloads live in buffers the objects reuse, valid until the next call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A frame as the receive thread hands it to its owner.
struct ZVSRtmpVideoFrame {
    int gopIndex;
    int frameType;  // 0 key frame, 1 other
    int indexInGop;
    const uint8_t* data;
    int size;
    int reserved;  // always 0
    int frameNumber;
    uint32_t timestamp;
    int64_t pts;
    int64_t dts;
    int codec;  // 0 H.264, 1 HEVC
};

enum ZVEAudioPacketKind {
    kAudioAacSequenceHeader = 1,
    kAudioAacFrame = 2,
    kAudioMp3Frame = 5,
    kAudioAacWithoutHeader = 7,
};

// FLV sound-format numbers.
enum ZVEFlvSoundFormat { kFlvSoundMp3 = 2, kFlvSoundAac = 10 };

struct ZVSRtmpAudioFrame {
    const uint8_t* data;
    int size;
    int sampleRate;
    int channels;
    uint32_t timestamp;
    int kind;   // ZVEAudioPacketKind
    int codec;  // ZVEFlvSoundFormat
};

class CZVFlvParser {
public:
    enum Result { kNothing = 0, kSequenceHeader = 1, kFrame = 2 };

    CZVFlvParser();
    virtual ~CZVFlvParser();
    CZVFlvParser(const CZVFlvParser&) = delete;
    CZVFlvParser& operator=(const CZVFlvParser&) = delete;

    // One video tag body. On kFrame the record holds the frame (all fields
    // up to the frame number and the codec; the caller sets the times).
    int parseData(const uint8_t* body, int size, ZVSRtmpVideoFrame* frame);

    // The signed composition time of the last AVC frame, in ms.
    int32_t compositionTime() const { return compositionTime_; }
    const std::vector<std::string>& spsList() const { return sps_; }
    const std::vector<std::string>& ppsList() const { return pps_; }
    // Inter frames of the unit path, counted and not handed on.
    int interFrameCount() const { return interFrames_; }

private:
    void readSequenceHeader(const uint8_t* body, int size);
    int parseUnits(const uint8_t* body, int size, bool hevc, ZVSRtmpVideoFrame* frame);
    int parseSingleBlock(const uint8_t* body, int size, ZVSRtmpVideoFrame* frame);
    bool reallocBuffer(int64_t needed);
    bool copyDataTo26xCache(int offset, const uint8_t* data, int length);
    int readUnitLength(const uint8_t* at) const;
    bool warnOnce(bool* said, const char* what, int size);

    std::vector<uint8_t> buffer_;
    int indexInGop_ = 0;
    int interFrames_ = 0;
    int gopIndex_ = -1;
    int frameNumber_ = -1;
    int unitLengthSize_ = 4;
    int flvFrameType_ = 0;
    bool keyFrameSeen_ = false;
    int32_t compositionTime_ = 0;
    std::vector<std::string> sps_;
    size_t spsBytes_ = 0;
    std::vector<std::string> pps_;
    size_t ppsBytes_ = 0;
    bool saidShortBody_ = false;
    bool saidShortHeader_ = false;
    bool saidShortUnits_ = false;
};

class CZVFlvAudioReader {
public:
    // One audio tag body: true when `frame` holds something to hand on.
    bool read(const uint8_t* body, int size, uint32_t timestamp, ZVSRtmpAudioFrame* frame);

    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    // The FLV sound-size bit of the last AAC tag before a sequence header
    // (16 until one came); not handed on.
    int sampleSize() const { return sampleSize_; }

private:
    bool tooShort(bool* said, const char* what, int size);

    std::vector<uint8_t> payload_;
    int sampleRate_ = 0;
    int channels_ = 0;
    bool sequenceHeaderSeen_ = false;
    int sampleSize_ = 16;
    bool saidShortAac_ = false;
    bool saidShortHeader_ = false;
    bool saidShortMp3_ = false;
};
