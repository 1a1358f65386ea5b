// What push quality control reads and drives: the push session implements
// it. Every slot is called on the controller's loop thread. Slot order:
// destructor, the six readings, then the two decisions.
#pragma once

class ZVIQoSCallback {
public:
    virtual ~ZVIQoSCallback() = default;
    // The video encoder's current bitrate, kbit/s.
    virtual int getEncoderBitrate() = 0;
    // Audio and video handed to the send thread, kbit/s (avSpeed).
    virtual int getInputBitrate() = 0;
    // Audio and video that went out, kbit/s (netSpeed).
    virtual int getSendBitrate() = 0;
    // Read every tick; the decisions do not depend on it.
    virtual int getAdjustThreshold() = 0;
    // Video frames waiting in the send queue.
    virtual int getVideoCacheCount() = 0;
    // Video frames dropped so far.
    virtual int getVideoDropCount() = 0;
    // A new bitrate and output size (0 x 0: keep the size).
    virtual void onEncoderParamsChangedBitrate(int bitrate, int width, int height) = 0;
    virtual void setDropEnable(bool enable) = 0;
};
