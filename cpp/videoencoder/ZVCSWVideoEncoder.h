// The software H.264 encoder: an x264 engine.
#pragma once

#include "videoencoder/ZVCEngineVideoEncoder.h"
#include "videoencoder/ZVCX264VideoEncoder.h"

class ZVCSWVideoEncoder : public ZVCEngineVideoEncoder<ZVCX264VideoEncoder> {
public:
    // 0, or ZV_VENC_BAD_PARAM / ZV_VENC_OPEN_FAILED; raises 5002 or 5004.
    int start(const ZVSVideoEncoderParam& param) override;
    void setBitrate(const int& kbps) override;
    int getWindowFrameCount() override;

    // For the tests: the bitrate x264 runs at.
    int appliedBitrate() { return engine_.appliedBitrate(); }
};
