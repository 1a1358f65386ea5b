// The software H.264 encoder: an x264 engine whose frames pass through
// here, where the measured bitrate and frame rate become status values and
// a failure becomes event 5005, on their way to the caller's listener.
#pragma once

#include <atomic>

#include "videoencoder/ZVCX264VideoEncoder.h"
#include "videoencoder/ZVIVideoEncoder.h"

class ZVCSWVideoEncoder : public ZVIVideoEncoder, public ZVIVideoEncoderListener {
public:
    ZVCSWVideoEncoder();
    ~ZVCSWVideoEncoder() override;

    // 0, or ZV_VENC_BAD_PARAM / ZV_VENC_OPEN_FAILED; raises 5002 or 5004.
    int start(const ZVSVideoEncoderParam& param) override;
    int stop() override;
    void setListener(ZVIVideoEncoderListener* listener) override;
    int encode(const std::string& picture, const int& width, const int& height,
               const int64_t& pts_ms) override;
    void setBitrate(const int& kbps) override;
    uint32_t getEncodedBitrate() override;
    uint32_t getEncodedFps() override;
    int getWindowFrameCount() override;

    void onEncodeNAL(const ZVSNALPacket* frame, int code) override;

    // For the tests: the bitrate x264 runs at, and whether a picture waits.
    int appliedBitrate() { return engine_.appliedBitrate(); }
    bool pictureWaiting() { return engine_.pictureWaiting(); }

private:
    std::atomic<ZVIVideoEncoderListener*> listener_{nullptr};
    ZVCX264VideoEncoder engine_;
};
