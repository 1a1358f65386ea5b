#include "videoencoder/ZVCHWVideoEncoder.h"

ZVCHWVideoEncoder::ZVCHWVideoEncoder() {
    engine_.setListener(this);
}

ZVCHWVideoEncoder::~ZVCHWVideoEncoder() {
    engine_.setListener(nullptr);
    stop();
}

int ZVCHWVideoEncoder::start(const ZVSVideoEncoderParam& param) {
    int result = engine_.initFFEncoder(param);
    notifyEvent(result == ZV_VENC_OK ? ZV_VENC_EVT_HW_STARTED : ZV_VENC_EVT_HW_START_FAILED);
    return result;
}

int ZVCHWVideoEncoder::stop() {
    // Zeroed once the worker has ended: a frame it delivered meanwhile
    // would set them again.
    engine_.close();
    setStatus(ZV_STATUS_ENCODED_BITRATE, int64_t{0});
    setStatus(ZV_STATUS_ENCODED_FPS, 0.0);
    return ZV_VENC_OK;
}

void ZVCHWVideoEncoder::setListener(ZVIVideoEncoderListener* listener) {
    listener_ = listener;
}

int ZVCHWVideoEncoder::encode(const std::string& picture, const int& width, const int& height,
                              const int64_t& pts_ms) {
    return engine_.encode(picture, width, height, pts_ms);
}

void ZVCHWVideoEncoder::setBitrate(const int&) {}

uint32_t ZVCHWVideoEncoder::getEncodedBitrate() {
    return engine_.bitrate();
}

uint32_t ZVCHWVideoEncoder::getEncodedFps() {
    return engine_.fps();
}

int ZVCHWVideoEncoder::getWindowFrameCount() {
    return 0;
}

void ZVCHWVideoEncoder::onEncodeNAL(const ZVSNALPacket* frame, int code) {
    setStatus(ZV_STATUS_ENCODED_BITRATE, static_cast<int64_t>(engine_.bitrate()));
    setStatus(ZV_STATUS_ENCODED_FPS, static_cast<double>(engine_.fps()));
    if (ZVIVideoEncoderListener* listener = listener_.load())
        listener->onEncodeNAL(frame, code);
    if (code != ZV_VENC_OK)
        notifyEvent(ZV_VENC_EVT_ENCODE_FAILED);
}
