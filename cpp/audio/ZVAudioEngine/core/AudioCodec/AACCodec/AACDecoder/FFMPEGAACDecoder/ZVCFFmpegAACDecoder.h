// AAC (or MP3) frames to PCM of a chosen output format with FFmpeg's
// decoder and resampler. The first frame it gets (the AudioSpecificConfig
// of an AAC stream) initialises it; a later configuration that changes the
// rate or the channels initialises it again.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/ZVAudioEngine/core/ZVSAudioFrame.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class ZVIAudioDecoder {
public:
    virtual ~ZVIAudioDecoder() = default;
    virtual void setOutputFormat(int* channels, int* sample_rate, int* bits) = 0;
    // Decodes `in`; true with PCM in `pcm` (and `out` pointing at it), or
    // true without PCM when `in` (re)initialised the decoder.
    virtual bool doDecode(const ZVSAudioFrame& in, ZVSAudioFrame* out,
                          std::vector<uint8_t>* pcm) = 0;
    virtual int channels() = 0;
    virtual int sampleRate() = 0;
    virtual int bits() = 0;
    virtual bool Init(const ZVSAudioFrame& frame) = 0;
    virtual bool UnInit() = 0;
};

class ZVCFFmpegAACDecoder : public ZVIAudioDecoder {
public:
    ZVCFFmpegAACDecoder() = default;
    ~ZVCFFmpegAACDecoder() override;
    ZVCFFmpegAACDecoder(const ZVCFFmpegAACDecoder&) = delete;
    ZVCFFmpegAACDecoder& operator=(const ZVCFFmpegAACDecoder&) = delete;

    void setOutputFormat(int* channels, int* sample_rate, int* bits) override;
    bool doDecode(const ZVSAudioFrame& in, ZVSAudioFrame* out, std::vector<uint8_t>* pcm) override;
    int channels() override { return out_channels_; }
    int sampleRate() override { return out_rate_; }
    int bits() override { return out_bits_; }
    bool Init(const ZVSAudioFrame& frame) override;
    bool UnInit() override;

private:
    bool Decode(const ZVSAudioFrame& in, ZVSAudioFrame* out, std::vector<uint8_t>* pcm);
    bool Convert(ZVSAudioFrame* out, std::vector<uint8_t>* pcm);

    int out_channels_ = 1;
    int out_rate_ = 48000;
    int out_bits_ = 16;
    bool initialised_ = false;
    // What the AudioSpecificConfig it was opened with announced.
    int config_rate_ = 0;
    int config_channels_ = 0;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVCodecContext* context_ = nullptr;
    SwrContext* resampler_ = nullptr;
};
