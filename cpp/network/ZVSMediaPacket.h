// The two records that carry encoded media between the encoders, the
// session classes and the stream transport: one H.264 access unit or one
// encoded audio frame. Both own their bytes and copy like plain values. On
// the publishing road a record lives for one synchronous call chain and a
// consumer that keeps data copies the bytes; on the playing road records
// travel as shared pointers and the last holder frees them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Frame kinds of ZVSNALPacket::nalType.
enum ZVENalFrameType : int32_t {
    ZV_NAL_KEY_FRAME = 0,    // an IDR access unit
    ZV_NAL_INTER_FRAME = 1,  // any other picture
};

struct ZVSNALPacket {
    int32_t nalType = ZV_NAL_INTER_FRAME;
    // The access unit as start-code-prefixed (Annex-B) units.
    std::string nalData;
    // Groups are counted by key frames; the key frame is frame 0 of its group.
    uint64_t gopIndex = 0;
    uint64_t gopFrameIndex = 0;
    // Running number since the encoder started.
    uint64_t frameIndex = 0;
    // Position in the group of the frame this one refers to (0 for a key frame).
    uint64_t refFrameIndex = 0;
    // Milliseconds; the encoders keep dts strictly increasing.
    uint64_t pts = 0;
    uint64_t dts = 0;
};

// Kinds of ZVSAudioPacket::packetType.
enum ZVEAudioPacketType : int32_t {
    ZV_AUDIO_AAC_CONFIG = 2,  // AudioSpecificConfig (sequence header)
    ZV_AUDIO_AAC_RAW = 3,     // one raw AAC frame
    ZV_AUDIO_MP3 = 5,         // one MP3 frame
};

struct ZVSAudioPacket {
    // Set by the play road only; encoded AAC from the audio engine leaves
    // these three at zero and nobody reads them there.
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t bitsPerSample = 0;
    int32_t packetType = ZV_AUDIO_AAC_RAW;
    uint64_t timestamp = 0;  // ms
    // The frame without any FLV header.
    std::string audioData;
};

using ZVSNALPacketPtr = std::shared_ptr<ZVSNALPacket>;
using ZVSAudioPacketPtr = std::shared_ptr<ZVSAudioPacket>;

// Raises a decoding time stamp that would not increase to the previous one
// plus 1: what every encoder does before it hands a picture on.
inline uint64_t zvf_next_dts(uint64_t previousDts, uint64_t encoderDts, bool first) {
    if (!first && encoderDts <= previousDts)
        return previousDts + 1;
    return encoderDts;
}
