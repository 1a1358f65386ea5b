// The hardware H.264 encoder: an FFmpeg engine found by name.
#pragma once

#include <string>

#include "videoencoder/CFFHardwareEncoder.h"
#include "videoencoder/ZVCEngineVideoEncoder.h"

class ZVCHWVideoEncoder : public ZVCEngineVideoEncoder<CFFHardwareEncoder> {
public:
    // 0 or ZV_VENC_OPEN_FAILED; raises 5001 or 5003.
    int start(const ZVSVideoEncoderParam& param) override;
    // The hardware encoders keep the bitrate they opened with.
    void setBitrate(const int& kbps) override;
    int getWindowFrameCount() override;

    // For the tests: which encoder opened.
    std::string encoderName() { return engine_.encoderName(); }
};
