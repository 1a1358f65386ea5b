// Push quality control: a periodic tick on the controller's own loop reads
// the encoder's and the uploader's figures through the session's callback,
// lets the core decide, and hands a changed bitrate or size back to the
// session, raising event 1006 (bitrate) or 1005 (bitrate and size) to the
// listener. Always held through a shared reference.
//
// Threads: reset, the setters, startWithInterval and stop come from the
// session's loop; ticks and every callback run on the controller's loop.
// The listener is guarded by its lock while an event is raised.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "basic/ZVCMessageLoopEx.h"
#include "network/ZVINotifyCallback.h"
#include "qos/ZVCQoSCore.h"
#include "qos/ZVIQoSCallback.h"

// Event ids the controller raises.
constexpr int kQoSEventNewResolution = 1005;
constexpr int kQoSEventNewBitrate = 1006;

class ZVCQoS : public std::enable_shared_from_this<ZVCQoS> {
public:
    // Neither is owned; both may be null.
    ZVCQoS(ZVIQoSCallback* callback, ZVINotifyCallback* listener);
    // Quits and joins the loop: a posted tick is dropped, a running one ends.
    virtual ~ZVCQoS();
    ZVCQoS(const ZVCQoS&) = delete;
    ZVCQoS& operator=(const ZVCQoS&) = delete;

    // A new core and a new loop; a loop made by an earlier reset is quit and
    // joined first. `clock` (milliseconds) is the core's, for tests.
    void reset(bool enabled, ZVCQoSCore::Clock clock = ZVCQoSCore::Clock());
    // Ticks every max(seconds, 0.5) seconds until stop.
    void startWithInterval(double seconds);
    // The tick already posted still runs once and does not re-arm.
    void stop();

    void setAutoAdjustStrategy(int strategy);
    void setVideoResolution(int index);
    void setVideoBitrate(int minBitrate, int maxBitrate, int startBitrate);
    // The session marks every encoded video frame.
    void setHasVideo();

    // One tick's work, without re-arming (the tick calls it on the loop).
    void doQos();

    double interval() const { return interval_; }
    bool running() const { return running_.load(); }
    std::shared_ptr<ZVCQoSCore> core() const { return core_; }

private:
    void tick(ZVCMessageLoopEx* loop);
    void raise(int eventId, std::map<std::string, std::string> params);

    ZVIQoSCallback* const callback_;
    std::mutex listenerLock_;
    ZVINotifyCallback* listener_;  // guarded by listenerLock_
    std::unique_ptr<ZVCMessageLoopEx> loop_;
    std::shared_ptr<ZVCQoSCore> core_;
    // The loop thread's: what was last reported.
    bool lastDropEnable_ = false;
    int lastBitrate_ = 0;
    std::atomic<int> lastWidth_{0};
    std::atomic<int> lastHeight_{0};
    double interval_ = 0.0;
    std::atomic<bool> running_{false};
};
