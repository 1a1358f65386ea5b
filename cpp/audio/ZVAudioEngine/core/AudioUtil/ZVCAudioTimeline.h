// Time stamps of encoded audio frames, taken from the number of samples
// sent since an anchor on the clock rather than from the clock alone: a
// busy machine delivers frames late and then several at once, and stamps
// read from the clock at delivery would repeat or bunch up, which players
// and servers take for broken time. Each frame's stamp is the anchor plus
// the samples before it, so stamps rise by exactly a frame's length.
//
// The anchor only moves forward, so stamps never go back:
// - at once, to the clock, when a frame comes more than kGapMs later than
//   its samples say (the source really stopped: no stall explains that);
// - by the lateness that stayed, when no frame of a window of kWindowMs of
//   sound came within kLateMs of its time (samples were lost, or the
//   source's clock runs slower than ours).
// Every stamp is above the one before it, across resets too.
//
// Thread-safe: the engine's delivery thread stamps, the caller that starts
// a recording resets.
#pragma once

#include <cstdint>
#include <mutex>

class ZVCAudioTimeline {
public:
    static constexpr int64_t kGapMs = 500;
    static constexpr int64_t kWindowMs = 2000;
    static constexpr int64_t kLateMs = 50;

    // The next frame anchors afresh (a new recording); stamps still rise.
    void reset();
    // Forgets the stamps so far as well: for a clock of another origin.
    void restart();
    // The stamp, in the clock's milliseconds, of a frame of `samples`
    // samples (per channel) at `sample_rate`, delivered at `now_ms`.
    int64_t stamp(int64_t now_ms, int samples, int sample_rate);

private:
    void startWindow();

    std::mutex mutex_;
    bool anchored_ = false;
    int64_t anchor_ms_ = 0;
    int64_t samples_ = 0;  // since the anchor
    int sample_rate_ = 0;
    bool stamped_ = false;
    int64_t last_stamp_ = 0;
    // The window: sound seen and the least lateness of its frames.
    int64_t window_samples_ = 0;
    int64_t window_least_lag_ = 0;
};
