/*
 * Opens the FFmpeg engine and raises 5001 or 5003; bitrate changes are ignored and the window
 * count is 0.
 */
#include "videoencoder/ZVCHWVideoEncoder.h"

int ZVCHWVideoEncoder::start(const ZVSVideoEncoderParam& param) {
    return reportStart(engine_.initFFEncoder(param), ZV_VENC_EVT_HW_STARTED,
                       ZV_VENC_EVT_HW_START_FAILED);
}

void ZVCHWVideoEncoder::setBitrate(const int&) {}

int ZVCHWVideoEncoder::getWindowFrameCount() {
    return 0;
}
