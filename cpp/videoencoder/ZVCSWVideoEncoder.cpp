/*
 * Opens the x264 engine, raising 5002 or 5004, and forwards bitrate changes and window frame
 * counts to it.
 */
#include "videoencoder/ZVCSWVideoEncoder.h"

int ZVCSWVideoEncoder::start(const ZVSVideoEncoderParam& param) {
    return reportStart(engine_.open(param), ZV_VENC_EVT_SW_STARTED, ZV_VENC_EVT_SW_START_FAILED);
}

void ZVCSWVideoEncoder::setBitrate(const int& kbps) {
    engine_.setBitrate(kbps);
}

int ZVCSWVideoEncoder::getWindowFrameCount() {
    return engine_.windowFrames();
}
