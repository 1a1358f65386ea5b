// A two-state Kalman filter over the group deltas of one stream: the slope
// follows how arrival spacing grows with the size difference (the inverse
// of the path's capacity), the offset the queuing-delay gradient that the
// over-use detector judges.
#pragma once

#include <cstdint>
#include <deque>

#include "bitrate_estimator/overuse_state.h"

namespace rtcpeer {

class OveruseEstimator {
public:
    OveruseEstimator();

    // One pair of groups: arrival delta in ms, send-time delta in ms, size
    // delta in bytes, and the detector's current state.
    void Update(int64_t arrival_delta_ms, double timestamp_delta_ms, int32_t size_delta,
                OveruseState state, int64_t now_ms);

    double offset() const { return offset_; }
    double slope() const { return slope_; }
    uint16_t num_of_deltas() const { return num_of_deltas_; }
    double noise_variance() const { return noise_variance_; }
    double noise_mean() const { return noise_mean_; }

private:
    double MinFramePeriod(double timestamp_delta_ms);
    void UpdateNoise(double residual, double period_ms, bool stable);

    uint16_t num_of_deltas_ = 0;
    double slope_;
    double offset_;
    double previous_offset_;
    double e_[2][2];
    double process_noise_[2];
    double noise_mean_;
    double noise_variance_;
    std::deque<double> timestamp_delta_history_;
};

}  // namespace rtcpeer
