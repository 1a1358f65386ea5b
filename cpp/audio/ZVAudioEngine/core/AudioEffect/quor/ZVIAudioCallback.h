// What the audio engine facade hands recorded and played sound to: the
// record sink of the capture pipeline and the host's player callback.
#pragma once

#include <cstdint>

class ZVIAudioRecordCallback {
public:
    virtual ~ZVIAudioRecordCallback() = default;
    // One raw AAC frame of the recording; time in milliseconds.
    virtual void onRecordAAC(const uint8_t* data, int length, int64_t time_ms) = 0;
    // One recorded 16-bit PCM block, length in bytes.
    virtual void onRecordPCM(const int16_t* data, int length, int sample_rate, int channels,
                             int64_t time_ms) = 0;
};

class ZVIAudioPlayerCallback {
public:
    virtual ~ZVIAudioPlayerCallback() = default;
    virtual void onPlayAAC(const uint8_t* data, int length, int64_t time_ms) = 0;
    // Results are the host's answer, handed back to the caller.
    virtual bool onPlayPCM(const int16_t* pcm, int length, int sample_rate, int channels,
                           int64_t time_ms) = 0;
    virtual bool onPlayMixPCM(const int16_t* pcm, int length, int sample_rate, int channels,
                              int64_t time_ms) = 0;
};
