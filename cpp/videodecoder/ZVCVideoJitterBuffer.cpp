// The release rule and the frame-rate estimate of the video jitter buffer.
#include "videodecoder/ZVCVideoJitterBuffer.h"

#include <algorithm>

#include "basic/zvf_util.h"

namespace {

// Releases never come closer than this, however far the queue ran ahead.
constexpr int64_t kShortestIntervalMs = 20;
// Without a packet in flight, sound paces at about 15 frames a second.
constexpr unsigned kIntervalWithoutFlightMs = 66;
constexpr unsigned kFpsWindow = 5;

}  // namespace

ZVCVideoJitterBuffer::ZVCVideoJitterBuffer(ZVIVideoJitterBufferCallback* callback, Clock clock)
    : callback_(callback),
      clock_(clock ? std::move(clock) : Clock([] { return zvf_gettimems(); })),
      loop_(std::make_unique<ZVCMessageLoopEx>()) {}

ZVCVideoJitterBuffer::~ZVCVideoJitterBuffer() {
    close();
    loop_.reset();
    clear();
}

void ZVCVideoJitterBuffer::close() {
    std::call_once(closed_, [this] {
        loop_->quit();
        loop_->join();
    });
}

void ZVCVideoJitterBuffer::start() {
    // The sampling figures restart here, before the first tick can sample:
    // a fresh window, not one that began at 0.
    lastSampleTime_ = clock_();
    cacheSum_ = 0;
    cacheSamples_ = 0;
    cacheAverage_ = 0;
    cacheMax_ = 0;
    // Armed on the loop, which alone arms ticks.
    loop_->postTask([this] {
        running_ = true;
        idle_ = false;
        onTick(kTickMs);
    });
}

void ZVCVideoJitterBuffer::stop() {
    loop_->postTask([this] {
        running_ = false;
        clear();
    });
}

void ZVCVideoJitterBuffer::appendNAL(ZVSNALPacketPtr packet) {
    if (!packet)
        return;
    lastAppendedTime_ = packet->pts;
    loop_->postTask([this, packet] { appendTask(packet); });
}

void ZVCVideoJitterBuffer::appendEnd() {
    loop_->postTask([this] { appendEndTask(); });
}

void ZVCVideoJitterBuffer::appendEndTask() {
    ends_.push_back(dequeued_ + queue_.size());
    endStreamsDue();
}

void ZVCVideoJitterBuffer::dequeued() {
    ++dequeued_;
    endStreamsDue();
}

void ZVCVideoJitterBuffer::endStreamsDue() {
    bool ended = false;
    while (!ends_.empty() && ends_.front() <= dequeued_) {
        ends_.pop_front();
        ended = true;
        if (callback_)
            callback_->onVideoStreamEnded();
    }
    if (!ended)
        return;
    // The pictures that came out were counted off by the tasks the decoder
    // posted meanwhile; a unit that gave none never will: only the queue
    // is in flight once they ran.
    loop_->postTask([this] { inFlight_ = queued_.load(); });
}

void ZVCVideoJitterBuffer::onFrameDecoded() {
    loop_->postTask([this] {
        unsigned current = inFlight_.load();
        if (current > 0)
            inFlight_ = current - 1;
    });
}

uint64_t ZVCVideoJitterBuffer::getAverage() {
    uint64_t samples = bufferedSamples_.exchange(0);
    uint64_t sum = bufferedSum_.exchange(0);
    return samples ? sum / samples : 0;
}

void ZVCVideoJitterBuffer::appendTask(ZVSNALPacketPtr packet) {
    if (queue_.size() >= kMaxQueuedPackets) {
        // The dropped packet is never decoded: it leaves the flight too.
        queue_.pop_front();
        --queued_;
        if (inFlight_.load() > 0)
            --inFlight_;
        dequeued();
    }
    queue_.push_back(packet);
    ++inFlight_;
    updateCacheCount();
    updateCacheSpan();
    updateFps(packet->dts);
    // Last: a thread that sees the count sees the rest of this task done.
    ++queued_;
    // An idle loop sleeps until its next sample of the cache: the packet
    // is seen now, as the tick it waited for would have seen it.
    if (running_ && idle_) {
        idle_ = false;
        releaseDue();
        onTick(nextTickMs());
    }
}

void ZVCVideoJitterBuffer::updateCacheCount() {
    int pending = callback_ ? callback_->getPendingDecodeCount() : 0;
    cacheCount_ = (unsigned)std::max(pending, 0) + (unsigned)queue_.size();
}

void ZVCVideoJitterBuffer::updateFps(uint64_t dts) {
    if (lastDecodeTime_ == 0) {
        lastDecodeTime_ = dts;
        return;
    }
    if (fpsSamples_ >= kFpsWindow) {
        unsigned estimate = fpsSum_ / fpsSamples_;
        fps_ = std::clamp(estimate, 1u, kMaxFps);
        fpsSum_ = fpsSamples_ = 0;
    } else if (dts != lastDecodeTime_) {
        // A decreasing time wraps to a huge step: a sample of 0.
        fpsSum_ += (unsigned)(1000 / (dts - lastDecodeTime_));
        ++fpsSamples_;
    }
    lastDecodeTime_ = dts;
}

void ZVCVideoJitterBuffer::onTick(unsigned delayMs) {
    // One chain of ticks: arming a tick retires the one armed before. A
    // retired tick still wakes the loop when its time comes, so an armed
    // tick due no later than the new one (within the clock's millisecond)
    // is kept instead: it re-arms for the rest when it runs. An empty
    // queue's appends all aim at its next sample, and keep its one tick.
    const auto due = SteadyClock::now() + std::chrono::milliseconds(delayMs);
    if (!armed_ || armedDue_ > due + std::chrono::milliseconds(1)) {
        const uint64_t generation = ++tickGeneration_;
        armed_ = true;
        armedDue_ = due;
        loop_->postTask(
            [this, generation] {
                if (generation != tickGeneration_.load())
                    return;
                armed_ = false;
                ++ticks_;
                releaseDue();
                if (running_)
                    onTick(nextTickMs());
            },
            delayMs);
    }
    uint64_t now = clock_();
    if (now <= lastSampleTime_ + kSamplePeriodMs)
        return;
    bufferedSum_ += lastAppendedTime_.load() - lastRenderedTime.load();
    ++bufferedSamples_;
    unsigned count = cacheCount_.load();
    unsigned sum = cacheSum_ += count;
    unsigned samples = ++cacheSamples_;
    cacheAverage_ = sum / samples;
    if (count > cacheMax_)
        cacheMax_ = count;
    lastSampleTime_ = now;
}

unsigned ZVCVideoJitterBuffer::releaseInterval(unsigned audioCacheMs, unsigned inFlight,
                                               unsigned queued, unsigned fps) {
    if (audioCacheMs != 0)
        return inFlight ? audioCacheMs / inFlight : kIntervalWithoutFlightMs;
    unsigned f = std::max(fps, 1u);
    unsigned threshold = std::min((200 / f) * 15, 1000u);
    unsigned queuedTime = queued * 1000 / f;
    if (queuedTime < threshold)
        return 1000 / f;
    // Signed: a long queue at a low rate takes more off than the period.
    int64_t shortened = (int64_t)(1000 / f) - ((100 / f) * 15) / 10;
    if (shortened < 0)
        shortened = 0;
    if (queuedTime > 2 * threshold) {
        if (f >= 5 && f < 10)
            shortened -= threshold;
        else if (f < 5)
            shortened -= 2 * (int64_t)threshold;
    }
    return (unsigned)std::max(shortened, kShortestIntervalMs);
}

unsigned ZVCVideoJitterBuffer::nextTickMs() {
    idle_ = queue_.empty();
    if (idle_)
        return idleTickMs();
    if (lastReleaseTime_ == 0)
        return kTickMs;
    const uint64_t reached = carry_ + (clock_() - lastReleaseTime_);
    const unsigned interval = releaseInterval();
    if (reached >= interval)
        return kTickMs;
    return static_cast<unsigned>(std::clamp<uint64_t>(interval - reached, kTickMs, kLongestTickMs));
}

unsigned ZVCVideoJitterBuffer::idleTickMs() {
    // Nothing to release. A tick is still wanted for the next sample of the
    // cache and, while a carry is left, at the time a release would fall
    // due, where an empty queue drops the carry; an append wakes the loop
    // sooner.
    const uint64_t now = clock_();
    uint64_t wait = untilSampleMs(now);
    if (carry_ != 0 && lastReleaseTime_ != 0) {
        const uint64_t reached = carry_ + (now - lastReleaseTime_);
        const unsigned interval = releaseInterval();
        if (reached < interval)
            wait = std::min<uint64_t>(wait, interval - reached);
    }
    return static_cast<unsigned>(std::clamp<uint64_t>(wait, kTickMs, kSamplePeriodMs + 1));
}

uint64_t ZVCVideoJitterBuffer::untilSampleMs(uint64_t now) const {
    const uint64_t sampleAt = lastSampleTime_.load() + kSamplePeriodMs + 1;
    if (sampleAt > now)
        return sampleAt - now;
    // Due now: the arming this wait is for takes the sample, and the next
    // is a whole period on.
    return kSamplePeriodMs + 1;
}

unsigned ZVCVideoJitterBuffer::releaseInterval() {
    unsigned audio = callback_ ? callback_->getAudioCacheTime() : 0;
    return releaseInterval(audio, inFlight_.load(), queued_.load(), fps_.load());
}

void ZVCVideoJitterBuffer::releaseDue() {
    uint64_t now = clock_();
    uint64_t elapsed = now - lastReleaseTime_;
    unsigned interval = releaseInterval();
    if (carry_ + elapsed < interval)
        return;
    if (lastReleaseTime_ != 0)
        carry_ = carry_ + elapsed - interval;
    if (queue_.empty()) {
        carry_ = 0;
        return;
    }
    lastReleaseTime_ = now;
    ZVSNALPacketPtr packet = queue_.front();
    if (callback_)
        callback_->onReleaseVideoPacket(packet);
    queue_.pop_front();
    --queued_;
    updateCacheCount();
    updateCacheSpan();
    dequeued();
}

void ZVCVideoJitterBuffer::updateCacheSpan() {
    if (queue_.size() < 2) {
        cacheSpan_ = 0;
        return;
    }
    const uint64_t oldest = queue_.front()->dts;
    const uint64_t newest = queue_.back()->dts;
    cacheSpan_ = newest > oldest ? newest - oldest : 0;
}

void ZVCVideoJitterBuffer::clear() {
    queue_.clear();
    // A stopped play hands nothing more over.
    ends_.clear();
    dequeued_ = 0;
    cacheSpan_ = 0;
    inFlight_ = 0;
    queued_ = 0;
    fps_ = kDefaultFps;
    lastReleaseTime_ = 0;
    carry_ = 0;
    fpsSum_ = fpsSamples_ = 0;
    lastDecodeTime_ = 0;
    lastRenderedTime = 0;
    lastAppendedTime_ = 0;
}
