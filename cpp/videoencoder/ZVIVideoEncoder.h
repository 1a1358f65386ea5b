// The H.264 encoders' shared interface: the parameters a start copies, the
// listener that receives each encoded access unit on the encoder's worker
// thread, and the encoder itself, a module whose status values 4001 (frame
// rate) and 4002 (bitrate, kbit/s) follow its output.
//
// Results: 0 is success or nothing to do (an encoder that is not running
// drops pictures); otherwise one of the ZV_VENC_* codes below.
#pragma once

#include <cstdint>
#include <string>

#include "basic/ZVCModule.h"
#include "network/ZVINotifyCallback.h"
#include "network/ZVSMediaPacket.h"

constexpr int ZV_VENC_OK = 0;
constexpr int ZV_VENC_NO_PICTURE = 10000001;  // internal to the hardware step
constexpr int ZV_VENC_BAD_PARAM = 10000003;   // bad parameters or a picture of another size
constexpr int ZV_VENC_OPEN_FAILED = 10000004;
constexpr int ZV_VENC_ENCODE_FAILED = 10000005;

// Encoder events raised through the event listener.
constexpr int ZV_VENC_EVT_HW_STARTED = 5001;
constexpr int ZV_VENC_EVT_SW_STARTED = 5002;
constexpr int ZV_VENC_EVT_HW_START_FAILED = 5003;
constexpr int ZV_VENC_EVT_SW_START_FAILED = 5004;
constexpr int ZV_VENC_EVT_ENCODE_FAILED = 5005;

// Status keys.
constexpr int ZV_STATUS_ENCODED_FPS = 4001;
constexpr int ZV_STATUS_ENCODED_BITRATE = 4002;

struct ZVSVideoEncoderParam {
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;
    int32_t gop = 0;          // key-frame interval in seconds
    int32_t profile = 1;      // 1 baseline, 2 main, 3 high
    int32_t rateControl = 1;  // 1 constant rate factor, other: average bitrate
    int32_t encodeMode = 0;   // 0, 2 default configuration; 1 still pictures
    int32_t bFrames = 0;
    int32_t bitrate = 0;  // kbit/s
    uint8_t lowLatency = 1;
    uint8_t hardware = 0;
};

class ZVIVideoEncoderListener {
public:
    virtual ~ZVIVideoEncoderListener() = default;
    // `frame` is valid only during the call (null for an open failure of
    // the hardware encoder); code 0 is a good frame.
    virtual void onEncodeNAL(const ZVSNALPacket* frame, int code) = 0;
};

class ZVIVideoEncoder : public ZVCModule {
public:
    ~ZVIVideoEncoder() override = default;
    virtual int start(const ZVSVideoEncoderParam& param) = 0;
    virtual int stop() = 0;
    virtual void setNotifyListener(ZVINotifyCallback* listener) { notify_listener_ = listener; }
    virtual void setListener(ZVIVideoEncoderListener* listener) = 0;
    // One I420 picture of width x height; time in milliseconds, 0 means
    // no picture.
    virtual int encode(const std::string& picture, const int& width, const int& height,
                       const int64_t& pts_ms) = 0;
    virtual void setBitrate(const int& kbps) = 0;
    virtual uint32_t getEncodedBitrate() = 0;
    virtual uint32_t getEncodedFps() = 0;
    virtual int getWindowFrameCount() = 0;
    // encode for a caller that has no further use for the picture: the
    // encoder may take its bytes instead of copying them, leaving in
    // `picture` a buffer of its own (any content, any size) for the caller
    // to refill.
    virtual int encodeTaking(std::string* picture, int width, int height, int64_t pts_ms) {
        return encode(*picture, width, height, pts_ms);
    }

    // Raises one of the events above to the event listener, if one is set:
    // "EVT_MSG" (GBK text), "EVT_TIME" and, for the start events,
    // "EVT_PARAM1".
    void notifyEvent(int event);

protected:
    ZVINotifyCallback* notify_listener_ = nullptr;
};
