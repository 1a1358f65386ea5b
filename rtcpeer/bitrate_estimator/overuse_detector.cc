/*
 * Classify scales the estimator's offset by the number of deltas seen, capped at 60, and compares
 * it with the threshold to set over-use, under-use or normal. It then moves the threshold toward
 * the scaled offset through AdaptThreshold. Each pair is therefore judged against the threshold
 * left by the previous call.
 */
#include "bitrate_estimator/overuse_detector.h"

#include <algorithm>
#include <cmath>

namespace rtcpeer {

namespace {

constexpr int kMinDeltasToClassify = 2;
constexpr int kMaxDeltaWeight = 60;
// Far outliers (a late key frame) do not move the threshold.
constexpr double kMaxAdaptOffsetMs = 15.0;
constexpr int64_t kMaxThresholdStepMs = 100;
constexpr double kMinThreshold = 6.0;
constexpr double kMaxThreshold = 600.0;

}  // namespace

OveruseState OveruseDetector::Classify(double offset, double timestamp_delta_ms, int num_of_deltas,
                                       int64_t now_ms) {
    // Returns normal without touching the stored state, the timers or the threshold.
    if (num_of_deltas < kMinDeltasToClassify) {
        return kBwNormal;
    }
    // For example, an offset of 0.5 with 30 deltas gives 15, which is above the initial 12.5.
    const double t = std::min(num_of_deltas, kMaxDeltaWeight) * offset;
    if (t > threshold_) {
        if (time_over_using_ms_ == -1.0) {
            // The gradient went over somewhere within this pair: count half.
            time_over_using_ms_ = timestamp_delta_ms / 2;
        } else {
            time_over_using_ms_ += timestamp_delta_ms;
        }
        ++overuse_counter_;
        // Over-use needs all three: more than 100 ms above the threshold, at least two pairs in a
        // row, and an offset that is not falling. Until then the previous state stands. Resetting
        // the counters means a further over-use must build up again.
        if (time_over_using_ms_ > overusing_time_limit_ms_ && overuse_counter_ > 1 &&
            offset >= previous_offset_) {
            time_over_using_ms_ = 0;
            overuse_counter_ = 0;
            state_ = kBwOverusing;
        }
    } else if (t < -threshold_) {
        time_over_using_ms_ = -1.0;
        overuse_counter_ = 0;
        state_ = kBwUnderusing;
    } else {
        time_over_using_ms_ = -1.0;
        overuse_counter_ = 0;
        state_ = kBwNormal;
    }
    previous_offset_ = offset;
    AdaptThreshold(t, now_ms);
    return state_;
}

void OveruseDetector::AdaptThreshold(double modified_offset, int64_t now_ms) {
    if (!adaptive_threshold_) {
        return;
    }
    // The first call has a dt of 0, so it leaves the threshold unchanged.
    if (last_threshold_update_ms_ == -1) {
        last_threshold_update_ms_ = now_ms;
    }
    const double magnitude = std::fabs(modified_offset);
    if (magnitude > threshold_ + kMaxAdaptOffsetMs) {
        last_threshold_update_ms_ = now_ms;
        return;
    }
    // The threshold falls faster than it rises. For example, threshold 12.5, magnitude 2.5 and dt
    // 10 give 12.5-0.039*10*10 = 8.6.
    const double k = magnitude < threshold_ ? k_down_ : k_up_;
    const int64_t dt = std::min(now_ms - last_threshold_update_ms_, kMaxThresholdStepMs);
    threshold_ += k * (magnitude - threshold_) * static_cast<double>(dt);
    threshold_ = std::clamp(threshold_, kMinThreshold, kMaxThreshold);
    last_threshold_update_ms_ = now_ms;
}

}  // namespace rtcpeer
