// The software engine: x264 on a worker thread ("x264EncoderThread") that
// wakes when a picture is deposited and takes the newest one (one
// deposited while the worker encodes or delivers waits for it), applies a
// requested bitrate change without reopening, encodes and hands the access
// unit (every NAL unit of the picture, Annex B) to its listener. Only one
// picture waits: a newer one replaces it.
//
// Threads: open, close, encode, setBitrate from the caller; the step and
// the listener on the worker. `mutex_` guards everything but the
// counters' measured values; the listener is called outside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "basic/ZVCThread.h"
#include "videoencoder/ZVCEncodeCounters.h"
#include "videoencoder/ZVIVideoEncoder.h"

extern "C" {
#include <x264.h>
}

class ZVCX264VideoEncoder {
public:
    ZVCX264VideoEncoder() = default;
    ~ZVCX264VideoEncoder();
    ZVCX264VideoEncoder(const ZVCX264VideoEncoder&) = delete;
    ZVCX264VideoEncoder& operator=(const ZVCX264VideoEncoder&) = delete;

    void setListener(ZVIVideoEncoderListener* listener);
    // Closes what is open, opens x264 and starts the thread: 0,
    // ZV_VENC_BAD_PARAM or ZV_VENC_OPEN_FAILED (the listener then gets an
    // error record).
    int open(const ZVSVideoEncoderParam& param);
    // Ends the thread (waiting for it) and closes x264.
    void close();
    int encode(const std::string& picture, int width, int height, int64_t pts_ms);
    // encode without a copy: the picture's bytes become the pending one and
    // `picture` gets the buffer that was pending.
    int encodeTaking(std::string* picture, int width, int height, int64_t pts_ms);
    void setBitrate(int kbps);
    // The bitrate applied to x264 now (0 while closed), for the tests.
    int appliedBitrate();
    bool pictureWaiting();
    uint32_t bitrate() const { return counters_.bitrate(); }
    uint32_t fps() const { return counters_.fps(); }
    int windowFrames() const { return counters_.windowFrames(); }

private:
    enum class Step { kIdle, kDeliver, kStop };
    void workerLoop(uint64_t generation);
    Step step(uint64_t generation, ZVSNALPacket* record, int* code);
    void closeLocked();
    // Deposits a picture through `put` (which fills the pending one) when
    // its size is the open size.
    int deposit(int width, int height, int64_t pts_ms,
                const std::function<void(std::string& pending)>& put);
    bool encodablePictureWaiting() const;  // with mutex_ held
    void deliver(const ZVSNALPacket* record, int code);
    void deliverError(uint64_t frame_index, int code);
    bool buildParams(const ZVSVideoEncoderParam& param, x264_param_t* out, int* bitrate);

    std::mutex mutex_;
    std::condition_variable wake_;                 // a picture deposited or the run ended
    std::mutex listener_mutex_;                    // the listener pointer, apart
    ZVIVideoEncoderListener* listener_ = nullptr;  // guarded by listener_mutex_
    x264_t* encoder_ = nullptr;
    x264_param_t params_{};
    int width_ = 0;
    int height_ = 0;
    std::string pending_;
    int64_t pending_pts_ = 0;  // 0: no picture pending
    int requested_bitrate_ = 0;
    int applied_bitrate_ = 0;
    uint64_t generation_ = 0;
    std::unique_ptr<ZVCThread> thread_;
    ZVCEncodeCounters counters_;
};
