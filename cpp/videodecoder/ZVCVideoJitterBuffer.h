// Paces received H.264 packets towards the decoder. A tick on the buffer's
// own loop releases the front packet once the release interval has passed.
// Ticks come every 5 ms while a release is due; while the front packet's
// time is still ahead the next tick is set for it (at most 20 ms on, so
// that a shorter interval is seen soon); with nothing queued the loop
// sleeps until its next sample of the cache (or the time an empty queue
// drops the carry) and an appended packet wakes it. That spares the thread
// the wake-ups of ticks that would release nothing; for the same reason an
// armed tick that comes in time is kept rather than armed anew (a retired
// tick still wakes the loop). The interval: while sound is buffered the
// packets in flight are spread over it; without sound it follows the frame
// rate estimated from the decode times and shortens as packets pile up.
// Time by which releases fell behind is carried, so a queue that filled
// while the loop was held up drains one packet per tick until the carry is
// used up. The end of a stream is queued behind its packets (appendEnd):
// once the last of them was released, the decoder is told to hand over
// the pictures it still holds, before any packet of a next stream.
//
// Threads: appendNAL and appendEnd on the receiving thread; all queue work, the ticks
// (armed on the loop alone) and the decoding (inside onReleaseVideoPacket)
// on the loop; the figures read for the quality report are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "basic/ZVCMessageLoopEx.h"
#include "network/ZVSMediaPacket.h"

class ZVIVideoJitterBufferCallback {
public:
    // ms of sound buffered for playing; 0 when none.
    virtual unsigned int getAudioCacheTime() = 0;
    // The packet is due: decode it within this call.
    virtual void onReleaseVideoPacket(ZVSNALPacketPtr packet) = 0;
    // Access units inside the decoder that have not yet come out as a picture.
    virtual int getPendingDecodeCount() = 0;
    // Every packet of the stream was released: hand over what the decoder
    // holds within this call.
    virtual void onVideoStreamEnded() = 0;

protected:
    ~ZVIVideoJitterBufferCallback() = default;
};

class ZVCVideoJitterBuffer {
public:
    using Clock = std::function<uint64_t()>;  // ms

    static constexpr unsigned kDefaultFps = 15;
    static constexpr unsigned kMaxFps = 200;
    static constexpr int kTickMs = 5;
    static constexpr int kLongestTickMs = 20;
    static constexpr uint64_t kSamplePeriodMs = 200;
    // Packets held at most: over 30 s at 30 fps, far past any wait the
    // release rule bridges. A buffer that is stopped, or whose decoder
    // stalls, drops its oldest packet for each new one past this instead of
    // growing with the sender.
    static constexpr size_t kMaxQueuedPackets = 1000;

    // The clock defaults to zvf_gettimems.
    explicit ZVCVideoJitterBuffer(ZVIVideoJitterBufferCallback* callback, Clock clock = nullptr);
    ~ZVCVideoJitterBuffer();
    ZVCVideoJitterBuffer(const ZVCVideoJitterBuffer&) = delete;
    ZVCVideoJitterBuffer& operator=(const ZVCVideoJitterBuffer&) = delete;

    void start();
    void stop();
    // Ends the buffer's loop and waits for it: no callback runs afterwards
    // and later calls do nothing. For an owner that must be sure of that
    // before it lets go of the buffer; never from the buffer's own callbacks.
    void close();
    void appendNAL(ZVSNALPacketPtr packet);
    // The stream ended after the packets appended so far.
    void appendEnd();
    void onFrameDecoded();
    // The mean of (last appended - last rendered) over the samples since the
    // last call; 0 without one.
    uint64_t getAverage();

    // The interval rule alone, ms: sound buffered, packets in flight and
    // queued, the estimated frame rate.
    static unsigned releaseInterval(unsigned audioCacheMs, unsigned inFlight, unsigned queued,
                                    unsigned fps);
    unsigned releaseInterval();
    // One tick's release; the loop's, or a test's on a buffer never started.
    void releaseDue();

    // Figures for the quality report and the tests.
    std::atomic<uint64_t> lastRenderedTime{0};
    unsigned inFlight() const { return inFlight_.load(); }
    unsigned queued() const { return queued_.load(); }
    unsigned fps() const { return fps_.load(); }
    unsigned cacheCount() const { return cacheCount_.load(); }
    unsigned cacheMax() const { return cacheMax_.load(); }
    unsigned cacheAverage() const { return cacheAverage_.load(); }
    uint64_t ticks() const { return ticks_.load(); }
    // dts of the newest queued packet minus that of the oldest, ms; 0 with
    // fewer than two. dts, not pts: with B-frames the newest packet's pts
    // can lie before the oldest's.
    uint64_t cacheSpan() const { return cacheSpan_.load(); }

private:
    void onTick(unsigned delayMs);
    // The wait before the next tick, on the loop.
    unsigned nextTickMs();
    // The wait before the next tick of an empty queue.
    unsigned idleTickMs();
    // The wait until the cache's next sample, seen from an arming.
    uint64_t untilSampleMs(uint64_t now) const;
    void appendTask(ZVSNALPacketPtr packet);
    void appendEndTask();
    // Counts a packet that left the queue, released or dropped, and ends
    // the streams whose last packet that was.
    void dequeued();
    void endStreamsDue();
    void updateFps(uint64_t dts);
    void updateCacheCount();
    void updateCacheSpan();
    void clear();

    ZVIVideoJitterBufferCallback* callback_;
    Clock clock_;
    std::unique_ptr<ZVCMessageLoopEx> loop_;
    std::once_flag closed_;

    // The loop's alone.
    std::deque<ZVSNALPacketPtr> queue_;
    uint64_t lastReleaseTime_ = 0;
    unsigned fpsSum_ = 0;
    unsigned fpsSamples_ = 0;
    uint64_t lastDecodeTime_ = 0;
    uint64_t carry_ = 0;
    // Packets that left the queue since the start, and for each stream
    // whose end is queued, the count at which its last packet has left.
    uint64_t dequeued_ = 0;
    std::deque<uint64_t> ends_;
    // The armed tick is the long wait of an empty queue.
    bool idle_ = false;
    // A tick of the current chain is armed, due at armedDue_.
    using SteadyClock = std::chrono::steady_clock;
    bool armed_ = false;
    SteadyClock::time_point armedDue_;

    // Read on other threads.
    std::atomic<unsigned> inFlight_{0};
    std::atomic<unsigned> queued_{0};
    std::atomic<unsigned> fps_{kDefaultFps};
    std::atomic<bool> running_{false};
    std::atomic<unsigned> cacheCount_{0};
    std::atomic<unsigned> cacheSum_{0};
    std::atomic<unsigned> cacheSamples_{0};
    std::atomic<unsigned> cacheMax_{0};
    std::atomic<unsigned> cacheAverage_{0};
    std::atomic<uint64_t> lastAppendedTime_{0};
    std::atomic<uint64_t> bufferedSum_{0};
    std::atomic<uint64_t> bufferedSamples_{0};
    std::atomic<uint64_t> lastSampleTime_{0};
    std::atomic<uint64_t> ticks_{0};
    // Of the tick armed last; an older one runs as nothing.
    std::atomic<uint64_t> tickGeneration_{0};
    std::atomic<uint64_t> cacheSpan_{0};
};
