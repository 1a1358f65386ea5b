// What the hardware and software H.264 encoders share: an engine whose
// frames pass through here, where the measured bitrate and frame rate
// become status values and a failure becomes event 5005, on their way to
// the caller's listener. Each encoder opens its own engine and says which
// events its start raises.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "videoencoder/ZVIVideoEncoder.h"

// Engine: setListener, close, encode, encodeTaking, bitrate, fps and
// pictureWaiting, as CFFHardwareEncoder and ZVCX264VideoEncoder offer them.
template <class Engine>
class ZVCEngineVideoEncoder : public ZVIVideoEncoder, public ZVIVideoEncoderListener {
public:
    ZVCEngineVideoEncoder() { engine_.setListener(this); }

    ~ZVCEngineVideoEncoder() override {
        engine_.setListener(nullptr);
        ZVCEngineVideoEncoder::stop();
    }

    int stop() override {
        // Zeroed once the worker has ended: a frame it delivered meanwhile
        // would set them again.
        engine_.close();
        setStatus(ZV_STATUS_ENCODED_BITRATE, int64_t{0});
        setStatus(ZV_STATUS_ENCODED_FPS, 0.0);
        return ZV_VENC_OK;
    }

    void setListener(ZVIVideoEncoderListener* listener) override { listener_ = listener; }

    int encode(const std::string& picture, const int& width, const int& height,
               const int64_t& pts_ms) override {
        return engine_.encode(picture, width, height, pts_ms);
    }

    int encodeTaking(std::string* picture, int width, int height, int64_t pts_ms) override {
        return engine_.encodeTaking(picture, width, height, pts_ms);
    }

    uint32_t getEncodedBitrate() override { return engine_.bitrate(); }
    uint32_t getEncodedFps() override { return engine_.fps(); }

    void onEncodeNAL(const ZVSNALPacket* frame, int code) override {
        setStatus(ZV_STATUS_ENCODED_BITRATE, static_cast<int64_t>(engine_.bitrate()));
        setStatus(ZV_STATUS_ENCODED_FPS, static_cast<double>(engine_.fps()));
        if (ZVIVideoEncoderListener* listener = listener_.load())
            listener->onEncodeNAL(frame, code);
        if (code != ZV_VENC_OK)
            notifyEvent(ZV_VENC_EVT_ENCODE_FAILED);
    }

    // For the tests: whether a picture waits.
    bool pictureWaiting() { return engine_.pictureWaiting(); }

protected:
    // `opened` is the engine's open result; raises `started` or `failed`.
    int reportStart(int opened, int started, int failed) {
        notifyEvent(opened == ZV_VENC_OK ? started : failed);
        return opened;
    }

    Engine engine_;

private:
    std::atomic<ZVIVideoEncoderListener*> listener_{nullptr};
};
