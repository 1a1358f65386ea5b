// The hardware engine: an FFmpeg H.264 encoder found by name (the setting
// `HardwareEncoders`, "h264_nvenc,h264_qsv" by default, tried in order),
// fed NV12 on a worker thread ("x264EncoderThread") that takes the newest
// deposited I420 picture, sends it and receives at most one packet a step.
// When the thread ends it drains the encoder and closes it.
//
// Threads: open, close, encode from the caller; the step, the drain and
// the listener on the worker. `mutex_` guards the pending picture, the
// thread and generation and the codec objects; the listener is called
// outside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/ZVCThread.h"
#include "videoencoder/ZVCEncodeCounters.h"
#include "videoencoder/ZVIVideoEncoder.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class CFFHardwareEncoder {
public:
    CFFHardwareEncoder() = default;
    ~CFFHardwareEncoder();
    CFFHardwareEncoder(const CFFHardwareEncoder&) = delete;
    CFFHardwareEncoder& operator=(const CFFHardwareEncoder&) = delete;

    void setListener(ZVIVideoEncoderListener* listener);
    // Tries each configured encoder; 0 and the thread runs, or
    // ZV_VENC_OPEN_FAILED after the listener got (null, 10000004).
    int initFFEncoder(const ZVSVideoEncoderParam& param);
    // Ends the thread, which drains and closes; then frees what is left.
    void close();
    int encode(const std::string& picture, int width, int height, int64_t pts_ms);
    // encode without a copy: the picture's bytes become the pending one and
    // `picture` gets the buffer that was pending.
    int encodeTaking(std::string* picture, int width, int height, int64_t pts_ms);
    bool pictureWaiting();
    // The encoder that opened ("" while closed), for logs and tests.
    std::string encoderName();
    uint32_t bitrate() const { return counters_.bitrate(); }
    uint32_t fps() const { return counters_.fps(); }

private:
    bool openNamed(const std::string& name, const ZVSVideoEncoderParam& param);
    // Deposits a picture through `put` (which fills the pending one) when
    // its size is the open size.
    int deposit(int width, int height, int64_t pts_ms,
                const std::function<void(std::string& pending)>& put);
    void workerLoop(uint64_t generation);
    // One picture in, at most one packet out; under the mutex.
    int encodeFrame(ZVSNALPacket* record, bool* have_record);
    // Drains the encoder, delivering every packet, then frees it all.
    void flush();
    void freeCodecLocked();
    bool receivePacketLocked(ZVSNALPacket* record);
    void deliver(const ZVSNALPacket* record, int code);

    std::mutex listener_mutex_;
    ZVIVideoEncoderListener* listener_ = nullptr;  // guarded by listener_mutex_

    std::mutex mutex_;
    std::condition_variable picture_arrived_;
    const AVCodec* codec_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::string name_;
    int width_ = 0;
    int height_ = 0;
    std::string pending_;
    int64_t pending_pts_ = 0;  // 0: no picture pending
    uint64_t generation_ = 0;
    std::unique_ptr<ZVCThread> thread_;
    ZVCEncodeCounters counters_;
};
