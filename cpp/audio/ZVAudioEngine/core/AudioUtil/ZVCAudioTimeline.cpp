#include "audio/ZVAudioEngine/core/AudioUtil/ZVCAudioTimeline.h"

#include <algorithm>
#include <limits>

void ZVCAudioTimeline::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    anchored_ = false;
}

void ZVCAudioTimeline::restart() {
    std::lock_guard<std::mutex> lock(mutex_);
    anchored_ = false;
    stamped_ = false;
}

void ZVCAudioTimeline::startWindow() {
    window_samples_ = 0;
    window_least_lag_ = std::numeric_limits<int64_t>::max();
}

int64_t ZVCAudioTimeline::stamp(int64_t now_ms, int samples, int sample_rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sample_rate <= 0)
        sample_rate = 48000;
    samples = std::max(samples, 0);
    if (!anchored_) {
        anchored_ = true;
        anchor_ms_ = now_ms;
        samples_ = 0;
        sample_rate_ = sample_rate;
        startWindow();
    } else if (sample_rate != sample_rate_) {
        // Another rate: go on from where the sound so far ends.
        anchor_ms_ += samples_ * 1000 / sample_rate_;
        samples_ = 0;
        sample_rate_ = sample_rate;
        startWindow();
    }
    int64_t stamp = anchor_ms_ + samples_ * 1000 / sample_rate_;
    const int64_t lag = now_ms - stamp;
    if (lag >= kGapMs) {
        anchor_ms_ = now_ms;
        samples_ = 0;
        stamp = now_ms;
        startWindow();
    } else {
        window_least_lag_ = std::min(window_least_lag_, lag);
        window_samples_ += samples;
        if (window_samples_ * 1000 / sample_rate_ >= kWindowMs) {
            if (window_least_lag_ > kLateMs) {
                // Every frame of the window was late: this one no less.
                anchor_ms_ += window_least_lag_;
                stamp += window_least_lag_;
            }
            startWindow();
        }
    }
    // After a reset the clock may stand below stamps that ran ahead of it:
    // the anchor moves on past them.
    if (stamped_ && stamp <= last_stamp_) {
        anchor_ms_ += last_stamp_ + 1 - stamp;
        stamp = last_stamp_ + 1;
    }
    stamped_ = true;
    last_stamp_ = stamp;
    samples_ += samples;
    return stamp;
}
