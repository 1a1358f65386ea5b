// Judges the delay gradient of one stream against an adaptive threshold:
// over-use only when it has stayed above the threshold for a while and is
// not falling, under-use as soon as it is below the negative threshold.
#pragma once

#include <cstdint>

#include "bitrate_estimator/overuse_state.h"

namespace rtcpeer {

class OveruseDetector {
public:
    OveruseDetector() = default;
    virtual ~OveruseDetector() = default;

    // offset: the estimator's delay gradient; timestamp_delta_ms: the send
    // spacing of the pair; num_of_deltas: how many pairs the estimator saw.
    OveruseState Classify(double offset, double timestamp_delta_ms, int num_of_deltas,
                          int64_t now_ms);
    OveruseState State() const { return state_; }
    double threshold() const { return threshold_; }

private:
    void AdaptThreshold(double modified_offset, int64_t now_ms);

    bool adaptive_threshold_ = true;
    double k_up_ = 0.0087;
    double k_down_ = 0.039;
    double overusing_time_limit_ms_ = 100;
    double threshold_ = 12.5;
    int64_t last_threshold_update_ms_ = -1;
    double previous_offset_ = 0.0;
    double time_over_using_ms_ = -1.0;
    int32_t overuse_counter_ = 0;
    OveruseState state_ = kBwNormal;
};

}  // namespace rtcpeer
