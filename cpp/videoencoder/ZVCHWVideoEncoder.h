// The hardware H.264 encoder: an FFmpeg engine whose frames pass through
// here, where the measured bitrate and frame rate become status values and
// a failure becomes event 5005, on their way to the caller's listener.
#pragma once

#include <atomic>

#include "videoencoder/CFFHardwareEncoder.h"
#include "videoencoder/ZVIVideoEncoder.h"

class ZVCHWVideoEncoder : public ZVIVideoEncoder, public ZVIVideoEncoderListener {
public:
    ZVCHWVideoEncoder();
    ~ZVCHWVideoEncoder() override;

    // 0 or ZV_VENC_OPEN_FAILED; raises 5001 or 5003.
    int start(const ZVSVideoEncoderParam& param) override;
    int stop() override;
    void setListener(ZVIVideoEncoderListener* listener) override;
    int encode(const std::string& picture, const int& width, const int& height,
               const int64_t& pts_ms) override;
    // The hardware encoders keep the bitrate they opened with.
    void setBitrate(const int& kbps) override;
    uint32_t getEncodedBitrate() override;
    uint32_t getEncodedFps() override;
    int getWindowFrameCount() override;

    void onEncodeNAL(const ZVSNALPacket* frame, int code) override;

    // For the tests: whether a picture waits, and which encoder opened.
    bool pictureWaiting() { return engine_.pictureWaiting(); }
    std::string encoderName() { return engine_.encoderName(); }

private:
    std::atomic<ZVIVideoEncoderListener*> listener_{nullptr};
    CFFHardwareEncoder engine_;
};
