// PCM to raw AAC-LC (no ADTS headers) on a thread of its own,
// "faacEncoderThread": PCM waits in a ring of six frames, the thread takes
// one frame at a time (at most one per 8-ms wait) and hands each encoded
// frame to the callback. The encoding itself is FFmpeg's `aac` encoder:
// 16-, 24- or 32-bit input is converted to its planar float format, 1,024
// samples per channel a frame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "basic/ZVCThread.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class ZVCFAACEncoderCallback {
public:
    virtual ~ZVCFAACEncoderCallback() = default;
    virtual void onAACEncoded(const uint8_t* data, int length) = 0;
};

class ZVCFAACEncoder {
public:
    static constexpr int kSamplesPerChannel = 1024;
    static constexpr int kRingFrames = 6;
    // A frame is taken through a work buffer of this size.
    static constexpr int kWorkBufferBytes = 4096;
    static constexpr int kWaitMs = 8;

    ZVCFAACEncoder();
    ~ZVCFAACEncoder();
    ZVCFAACEncoder(const ZVCFAACEncoder&) = delete;
    ZVCFAACEncoder& operator=(const ZVCFAACEncoder&) = delete;

    // Opens the encoder for the format and sizes the ring; false for a
    // format it cannot take (a frame over the work buffer, bits other than
    // 16, 24 or 32, a rate or channel count the encoder refuses).
    bool init(int sample_rate, int channels, int bits, ZVCFAACEncoderCallback* callback);
    // Starts the encoder thread, replacing a running one.
    bool startThread();
    void stopThread();
    // Stops the thread and closes the encoder; harmless twice.
    int stop();
    // Appends PCM of the init format; a block that does not fit the free
    // ring space is refused whole.
    bool appendPCM(const uint8_t* bytes, int length);

    // The AudioSpecificConfig of the encoded frames (AAC-LC, the format's
    // frequency index and channel count).
    void audioSpecificConfig(uint8_t config[2]) const;
    int frameBytes() const { return frame_bytes_; }
    int ringCapacity() const { return ring_capacity_; }
    bool running() const { return running_; }
    // Polls that found less than a frame, for the whole process.
    static int emptyPollsForTesting();

private:
    void threadBody(unsigned generation);
    bool doEncoder();
    void encodeFrame(const uint8_t* pcm);
    void closeCodec();

    // The encoder, touched by init/stop and by the encoder thread, never
    // at once: stop joins the thread before it closes the codec.
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    ZVCFAACEncoderCallback* callback_ = nullptr;
    int sample_rate_ = 48000;
    int channels_ = 1;
    int bits_ = 16;
    unsigned input_samples_ = kSamplesPerChannel;
    int frame_bytes_ = 2048;
    int64_t next_pts_ = 0;

    // Guarded by mutex_.
    std::mutex mutex_;
    std::unique_ptr<uint8_t[]> ring_;
    int ring_capacity_ = 0;
    int ring_fill_ = 0;
    int read_position_ = 0;
    std::unique_ptr<ZVCThread> thread_;
    unsigned generation_ = 0;
    bool wake_ = false;  // the auto-reset wake event
    std::condition_variable wake_event_;

    std::atomic<bool> running_{false};
    // Only the encoder thread touches these.
    uint8_t work_[kWorkBufferBytes] = {};
    int64_t second_start_ = 0;
    int frames_this_second_ = 0;
    int frames_last_second_ = 0;
    FILE* pcm_dump_ = nullptr;
};
