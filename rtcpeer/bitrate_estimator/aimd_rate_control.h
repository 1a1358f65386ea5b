// The rate controller behind the receive-side estimate: multiplicative
// increase while the path's capacity is unknown, additive increase near a
// tracked capacity, a back-off to 0.85 of the measured throughput on
// over-use, and a hold otherwise. Bitrates in kbit/s, times in ms.
#pragma once

#include <cstdint>

#include "bitrate_estimator/overuse_state.h"

namespace rtcpeer {

enum RateControlState : int32_t {
    kRcHold = 0,
    kRcIncrease = 1,
    kRcDecrease = 2,
};

struct RateInput {
    OveruseState state = kBwNormal;
    double throughput_kbps = 0.0;  // 0: no measurement
};

// A smoothed estimate of the link capacity seen at over-use, with a
// deviation band around it.
class LinkCapacityTracker {
public:
    double UpperBound() const;
    double LowerBound() const;
    void OnSample(double sample_kbps, double weight);
    void Clear() { estimate_kbps_ = 0.0; }
    bool has_estimate() const { return estimate_kbps_ > 0.0; }
    double estimate() const { return estimate_kbps_; }
    double deviation() const { return deviation_; }

private:
    double estimate_kbps_ = 0.0;
    double deviation_ = 0.4;
};

class AimdRateControl {
public:
    double Update(const RateInput& input, int64_t now_ms);
    bool HasValidEstimate() const { return initialised_; }
    double CurrentEstimate() const { return current_kbps_; }
    uint64_t ReportInterval() const;
    bool ShouldReduceFurther(int64_t now_ms, double throughput_kbps) const;
    void SetRoundTripTime(int64_t rtt_ms) { rtt_ms_ = rtt_ms; }

    RateControlState state() const { return state_; }
    const LinkCapacityTracker& tracker() const { return tracker_; }

private:
    void ApplyInput(const RateInput& input, int64_t now_ms);
    void SwitchState(OveruseState input, int64_t now_ms);
    // Each returns the new estimate, the current one when it keeps it.
    double IncreaseStep(double throughput, int64_t now_ms, double limit);
    double DecreaseStep(double throughput, int64_t now_ms);
    double NearMaxIncreaseRate() const;
    double AdditiveIncrease(int64_t now_ms, int64_t last_ms) const;
    double MultiplicativeIncrease(int64_t now_ms, int64_t last_ms, double current) const;

    double min_kbps_ = 50.0;
    double current_kbps_ = 30000.0;
    double latest_throughput_kbps_ = 30000.0;
    LinkCapacityTracker tracker_;
    RateControlState state_ = kRcHold;
    int64_t last_change_ms_ = 0;
    int64_t first_throughput_ms_ = 0;  // 0: none yet
    bool initialised_ = false;
    double backoff_factor_ = 0.85;
    int64_t rtt_ms_ = 200;
    bool double_response_time_ = true;
};

}  // namespace rtcpeer
