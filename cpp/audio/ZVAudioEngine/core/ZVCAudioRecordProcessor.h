// Starts and stops the audio capture of a push: for the engine source
// (kind 1) the engine records and encodes and its AAC reaches the record
// sink through the facade; for the PCM source (kind 1001) an AAC encoder
// of our own encodes what is appended to it and hands each frame to the
// same sink. Other kinds are stored only.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "audio/ZVAudioEngine/core/AudioCodec/AACCodec/AACEncoder/FAACEncoder/ZVCFAACEncoder.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVIAudioCallback.h"
#include "audio/ZVAudioEngine/core/AudioUtil/ZVCAudioTimeline.h"

class ZVCAudioRecordProcessor : public ZVCFAACEncoderCallback {
public:
    static constexpr int kSourceEngine = 1;
    static constexpr int kSourcePcm = 1001;

    ZVCAudioRecordProcessor();
    ~ZVCAudioRecordProcessor() override;

    // `unused1` and `unused2` are not read.
    bool start(int source, int unused1, int unused2, int sample_rate, int channels, int bits);
    int stop();
    void setAudioRecordCallback(ZVIAudioRecordCallback* sink) { record_sink_ = sink; }
    void onAACEncoded(const uint8_t* data, int length) override;

    // The PCM source's encoder (null unless kind 1001 runs).
    std::shared_ptr<ZVCFAACEncoder> encoder();
    int source() const { return source_; }
    uint64_t recordId() const { return record_id_; }

private:
    std::atomic<ZVIAudioRecordCallback*> record_sink_{nullptr};
    // Stamps the PCM source's frames by their samples.
    ZVCAudioTimeline timeline_;
    std::mutex lock_;                          // guards encoder_
    std::shared_ptr<ZVCFAACEncoder> encoder_;  // kind 1001 only
    int sample_rate_ = 48000;
    int channels_ = 1;
    int bits_ = 16;
    int source_ = kSourceEngine;
    uint64_t record_id_;
};
