// The controller's tick: read the figures in their fixed order, decide,
// report what changed. Ticks capture the loop they run on, so a tick that
// outlives a reset re-arms on its own (quit) loop, which drops it.
#include "qos/ZVCQoS.h"

#include <cstdio>
#include <utility>

#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

namespace {

// The arguments arrive widened to long long, matching the %lld conversions of every caller; text
// past 127 characters is cut by snprintf.
std::string Format(const char* format, long long a, long long b = 0, long long c = 0) {
    char text[128];
    snprintf(text, sizeof text, format, a, b, c);
    return text;
}

}  // namespace

ZVCQoS::ZVCQoS(ZVIQoSCallback* callback, ZVINotifyCallback* listener)
    : callback_(callback), listener_(listener) {}

ZVCQoS::~ZVCQoS() {
    if (loop_) {
        loop_->quit();
        loop_->join();
    }
}

// The old loop is quit and joined before core_ and the last-reported figures are replaced, so no
// old tick runs against the new state; running_ stays false until startWithInterval.
void ZVCQoS::reset(bool enabled, ZVCQoSCore::Clock clock) {
    if (loop_) {
        loop_->quit();
        loop_->join();
        loop_.reset();
    }
    core_ = std::make_shared<ZVCQoSCore>(enabled, std::move(clock));
    lastDropEnable_ = false;
    lastBitrate_ = 0;
    lastWidth_.store(0);
    lastHeight_.store(0);
    running_.store(false);
    loop_ = std::make_unique<ZVCMessageLoopEx>();
}

// The interval is clamped, so 0.2 becomes 0.5 and the first tick is posted with a delay of 500;
// before any reset there is no loop, nothing is posted and running_ stays false.
void ZVCQoS::startWithInterval(double seconds) {
    stop();
    interval_ = seconds < 0.5 ? 0.5 : seconds;
    if (!loop_)
        return;
    ZVCMessageLoopEx* loop = loop_.get();
    running_.store(true);
    loop->postTask([this, loop] { tick(loop); }, static_cast<int64_t>(interval_ * 1000));
    ZVLOG(ZVLOG_DEBUG, "start qos, interval %f", interval_);
}

void ZVCQoS::stop() {
    running_.store(false);
    ZVLOG(ZVLOG_DEBUG, "%s", "stop");
}

void ZVCQoS::setAutoAdjustStrategy(int strategy) {
    if (core_)
        core_->setAutoAdjustStrategy(strategy);
}

// Zeroing the last size makes the next tick report its size as changed, raising 1005, unless the
// core's size is still 0 by 0.
void ZVCQoS::setVideoResolution(int index) {
    lastWidth_.store(0);
    lastHeight_.store(0);
    if (core_)
        core_->setDefaultResolution(index);
}

void ZVCQoS::setVideoBitrate(int minBitrate, int maxBitrate, int startBitrate) {
    if (core_)
        core_->setVideoBitrate(minBitrate, maxBitrate, startBitrate);
}

void ZVCQoS::setHasVideo() {
    if (core_)
        core_->setHasVideo(true);
}

// While running_ holds, the tick re-posts itself on the same loop; after stop the pending tick
// does its work once more and ends the chain.
void ZVCQoS::tick(ZVCMessageLoopEx* loop) {
    doQos();
    if (running_.load())
        loop->postTask([this, loop] { tick(loop); }, static_cast<int64_t>(interval_ * 1000));
}

void ZVCQoS::doQos() {
    if (!callback_ || !core_)
        return;
    ZVLOG(ZVLOG_DEBUG, "%s", "doQos");
    int encoderBitrate = callback_->getEncoderBitrate();
    int avSpeed = callback_->getInputBitrate();
    int netSpeed = callback_->getSendBitrate();
    callback_->getAdjustThreshold();
    int cache = callback_->getVideoCacheCount();
    int drop = callback_->getVideoDropCount();
    // The encoder bitrate goes in before the adjustment, since the adjustment subtracts the
    // encoder's excess over the current bitrate from the speed.
    core_->setEncoderBitrate(encoderBitrate);
    core_->adjustBitrate(cache, drop, netSpeed, avSpeed);

    // Dropping is turned on only once an enabled core has finished its speed test, and the
    // callback hears only of changes.
    bool dropEnable = core_->enabled() && core_->speedTestDone();
    if (dropEnable != lastDropEnable_) {
        lastDropEnable_ = dropEnable;
        callback_->setDropEnable(dropEnable);
    }

    int bitrate = core_->outputBitrate();
    int width = core_->outputWidth();
    int height = core_->outputHeight();
    std::string tick = Format("%lld", static_cast<long long>(zvf_getsystemtick()));
    // A size change wins: it raises 1005 with bitrate and resolution index, and 1006 comes only
    // for a bitrate change at an unchanged size, such as 600 then 800 at 960 by 544.
    if (width != lastWidth_.load() || height != lastHeight_.load()) {
        callback_->onEncoderParamsChangedBitrate(bitrate, width, height);
        std::string message =
            Format("new bitrate : %lld new resolution : %lld*%lld", bitrate, width, height);
        raise(kQoSEventNewResolution, {{ZV_EVT_MSG, message},
                                       {ZV_EVT_TIME, tick},
                                       {"EVT_PARAM1", std::to_string(bitrate)},
                                       {"EVT_PARAM2", std::to_string(core_->currentResolution())}});
        ZVLOG(ZVLOG_DEBUG, "%s", message.c_str());
    } else if (bitrate != lastBitrate_) {
        callback_->onEncoderParamsChangedBitrate(bitrate, width, height);
        raise(kQoSEventNewBitrate, {{ZV_EVT_MSG, Format("new bitrate : %lld", bitrate)},
                                    {ZV_EVT_TIME, tick},
                                    {"EVT_PARAM1", std::to_string(bitrate)}});
    }
    // Kept even when nothing was raised, so the next tick compares with this one's output.
    lastBitrate_ = bitrate;
    lastWidth_.store(width);
    lastHeight_.store(height);
}

void ZVCQoS::raise(int eventId, std::map<std::string, std::string> params) {
    // The lock is held through the listener's call.
    std::lock_guard<std::mutex> lock(listenerLock_);
    if (listener_)
        listener_->onNotifyEvent(eventId, params);
}
