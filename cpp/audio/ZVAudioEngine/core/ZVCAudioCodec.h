// A decoder of one codec type with its output format, behind a mutex of
// its own.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "audio/ZVAudioEngine/core/AudioCodec/AACCodec/AACDecoder/FFMPEGAACDecoder/ZVCFFmpegAACDecoder.h"

class ZVCAudioCodec {
public:
    // A decoder exists for AAC (10) and MP3 (2) only.
    explicit ZVCAudioCodec(int codec_type);

    void setFormat(double sample_rate, int channels, int bits);
    // 0 (PCM in `pcm` when the frame gave sound), or -1 without decoder.
    int decode(const ZVSAudioFrame& in, ZVSAudioFrame* out, std::vector<uint8_t>* pcm);
    // The output format the decoder gives.
    int sampleRate() const { return sample_rate_; }
    int channels() const { return channels_; }
    int bits() const { return bits_; }

private:
    std::unique_ptr<ZVIAudioDecoder> decoder_;
    std::mutex lock_;
    int sample_rate_ = 48000;
    int channels_ = 1;
    int bits_ = 16;
};
