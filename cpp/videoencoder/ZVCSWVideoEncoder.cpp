#include "videoencoder/ZVCSWVideoEncoder.h"

ZVCSWVideoEncoder::ZVCSWVideoEncoder() {
    engine_.setListener(this);
}

ZVCSWVideoEncoder::~ZVCSWVideoEncoder() {
    engine_.setListener(nullptr);
    stop();
}

int ZVCSWVideoEncoder::start(const ZVSVideoEncoderParam& param) {
    int result = engine_.open(param);
    notifyEvent(result == ZV_VENC_OK ? ZV_VENC_EVT_SW_STARTED : ZV_VENC_EVT_SW_START_FAILED);
    return result;
}

int ZVCSWVideoEncoder::stop() {
    // Zeroed once the worker has ended: a frame it delivered meanwhile
    // would set them again.
    engine_.close();
    setStatus(ZV_STATUS_ENCODED_BITRATE, int64_t{0});
    setStatus(ZV_STATUS_ENCODED_FPS, 0.0);
    return ZV_VENC_OK;
}

void ZVCSWVideoEncoder::setListener(ZVIVideoEncoderListener* listener) {
    listener_ = listener;
}

int ZVCSWVideoEncoder::encode(const std::string& picture, const int& width, const int& height,
                              const int64_t& pts_ms) {
    return engine_.encode(picture, width, height, pts_ms);
}

void ZVCSWVideoEncoder::setBitrate(const int& kbps) {
    engine_.setBitrate(kbps);
}

uint32_t ZVCSWVideoEncoder::getEncodedBitrate() {
    return engine_.bitrate();
}

uint32_t ZVCSWVideoEncoder::getEncodedFps() {
    return engine_.fps();
}

int ZVCSWVideoEncoder::getWindowFrameCount() {
    return engine_.windowFrames();
}

void ZVCSWVideoEncoder::onEncodeNAL(const ZVSNALPacket* frame, int code) {
    setStatus(ZV_STATUS_ENCODED_BITRATE, static_cast<int64_t>(engine_.bitrate()));
    setStatus(ZV_STATUS_ENCODED_FPS, static_cast<double>(engine_.fps()));
    if (ZVIVideoEncoderListener* listener = listener_.load())
        listener->onEncodeNAL(frame, code);
    if (code != ZV_VENC_OK)
        notifyEvent(ZV_VENC_EVT_ENCODE_FAILED);
}
