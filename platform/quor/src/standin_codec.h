// AAC through FFmpeg for the stand-in: the recording's encoder and one
// decoder per player, whose output is brought to the mix format (48 kHz,
// mono, 16 bits).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

#include "standin_wav.h"

namespace quor_standin {

constexpr int kMixRate = 48000;

class AacEncoder {
public:
    ~AacEncoder();
    // False when FFmpeg refuses the format.
    bool Open(int sample_rate, int channels, int bits_per_second);
    // The first two bytes of the encoder's extradata.
    const uint8_t* audio_specific_config() const { return asc_; }
    // Encodes one block of 1,024 interleaved samples per channel and
    // appends the frames the encoder gives back.
    bool Encode(const int16_t* samples, std::vector<std::vector<uint8_t>>* frames);

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    uint8_t asc_[2] = {0, 0};
    int channels_ = 0;
};

class AacDecoder {
public:
    ~AacDecoder();
    // `config` is the AudioSpecificConfig the frames carry.
    bool Open(const uint8_t* config, int config_length);
    // Appends the decoded sound of one raw AAC frame at the mix format.
    bool Decode(const uint8_t* frame, int length, std::vector<int16_t>* mix_samples);

private:
    bool Convert(AVFrame* decoded, std::vector<int16_t>* mix_samples);

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwrContext* resampler_ = nullptr;
};

}  // namespace quor_standin
