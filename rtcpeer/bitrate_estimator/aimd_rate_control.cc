/*
 * Turns the over-use state and the measured throughput into a bitrate estimate through Update,
 * which first decides whether the estimate can be trusted and then calls ApplyInput. ApplyInput
 * maps the detector state onto hold, increase or decrease, and then takes a step from IncreaseStep
 * or DecreaseStep. The result is floored at min_kbps_. The capacity tracker is fed only at
 * over-use, and it decides between additive and multiplicative increase. last_change_ms_ is shared
 * by the steps, the state switch and ShouldReduceFurther, and it marks when the estimate last
 * moved or was held.
 */
#include "bitrate_estimator/aimd_rate_control.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"

namespace rtcpeer {

namespace {

// Without an over-use the estimate is first trusted after this long of
// throughput measurements.
constexpr int64_t kInitialMeasurementMs = 5000;
constexpr double kCapacityWeight = 0.05;
constexpr double kMinCapacityDeviation = static_cast<double>(0.4f);
constexpr double kMaxCapacityDeviation = 2.5;
constexpr double kFramesPerSecond = 30.0;
constexpr double kPacketSize = 1200.0;
constexpr double kMinNearMaxIncreaseBpsPerSecond = 4000.0;
constexpr int64_t kMinReduceIntervalMs = 20;
constexpr int64_t kMaxReduceIntervalMs = 200;
constexpr uint64_t kMinReportIntervalMs = 200;
constexpr uint64_t kMaxReportIntervalMs = 1000;

}  // namespace

// The band is three deviations wide, with the deviation scaled by the estimate. For example, an
// estimate of 1000 with a deviation of 0.4 gives 1000+3*sqrt(400) = 1060. With no estimate there
// is no bound, so no throughput clears the tracker.
double LinkCapacityTracker::UpperBound() const {
    if (!has_estimate()) {
        return std::numeric_limits<double>::max();
    }
    return estimate_kbps_ + 3 * std::sqrt(deviation_ * estimate_kbps_);
}

// With no estimate the bound is 0, so no throughput falls below it.
double LinkCapacityTracker::LowerBound() const {
    if (!has_estimate()) {
        return 0.0;
    }
    return std::max(0.0, estimate_kbps_ - 3 * std::sqrt(deviation_ * estimate_kbps_));
}

// The first sample sets the estimate outright, and later samples are mixed in with the given
// weight. The error is taken against the updated estimate and normalised by it (at least 1).
void LinkCapacityTracker::OnSample(double sample_kbps, double weight) {
    if (!has_estimate()) {
        estimate_kbps_ = sample_kbps;
    } else {
        estimate_kbps_ = (1 - weight) * estimate_kbps_ + weight * sample_kbps;
    }
    const double error = estimate_kbps_ - sample_kbps;
    deviation_ = (1 - weight) * deviation_ + weight * error * error / std::max(estimate_kbps_, 1.0);
    deviation_ = std::clamp(deviation_, kMinCapacityDeviation, kMaxCapacityDeviation);
}

// While untrusted, the first nonzero throughput starts the clock. The first nonzero throughput
// more than 5000 ms after that seeds the estimate. An over-use reaching DecreaseStep also makes it
// trusted.
double AimdRateControl::Update(const RateInput& input, int64_t now_ms) {
    if (!initialised_) {
        if (first_throughput_ms_ == 0 && input.throughput_kbps != 0.0) {
            first_throughput_ms_ = now_ms;
            RTC_LOG(kLogDebug, "time_first_throughput_estimate_:%llu estimated_throughput_kbps:%f",
                    static_cast<unsigned long long>(first_throughput_ms_), input.throughput_kbps);
        } else if (first_throughput_ms_ != 0 &&
                   now_ms - first_throughput_ms_ > kInitialMeasurementMs &&
                   input.throughput_kbps != 0.0) {
            current_kbps_ = input.throughput_kbps;
            initialised_ = true;
            RTC_LOG(kLogDebug, "time_first_throughput_estimate_:%llu",
                    static_cast<unsigned long long>(first_throughput_ms_));
        }
    }
    ApplyInput(input, now_ms);
    return current_kbps_;
}

void AimdRateControl::ApplyInput(const RateInput& input, int64_t now_ms) {
    // A zero throughput means no measurement, so the last nonzero one is reused. It starts at
    // 30000.
    double throughput = latest_throughput_kbps_;
    if (input.throughput_kbps != 0.0) {
        throughput = input.throughput_kbps;
        latest_throughput_kbps_ = throughput;
    }
    // Until the estimate is trusted only an over-use may set it.
    if (!initialised_ && input.state != kBwOverusing) {
        return;
    }
    SwitchState(input.state, now_ms);
    double next = current_kbps_;
    switch (state_) {
        case kRcHold:
            break;
        case kRcIncrease:
            // The increase is capped at 1.5 times the throughput plus 10. For example, a
            // throughput of 1000 allows at most 1510.
            next = IncreaseStep(throughput, now_ms, 1.5 * throughput + 10);
            break;
        case kRcDecrease:
            next = DecreaseStep(throughput, now_ms);
            break;
    }
    // The floor applies in every state, hold included.
    current_kbps_ = std::max(min_kbps_, next);
}

// Normal only leaves hold, and it stamps last_change_ms_ so that the first increment counts time
// from now. Under-use always holds and over-use always decreases.
void AimdRateControl::SwitchState(OveruseState input, int64_t now_ms) {
    switch (input) {
        case kBwNormal:
            if (state_ == kRcHold) {
                state_ = kRcIncrease;
                last_change_ms_ = now_ms;
            }
            break;
        case kBwUnderusing:
            state_ = kRcHold;
            break;
        case kBwOverusing:
            state_ = kRcDecrease;
            break;
    }
}

// Clearing the tracker here sends the increment below back to multiplicative. last_change_ms_
// moves even when the limit blocks an increase, so idle time does not pile up into one large step.
double AimdRateControl::IncreaseStep(double throughput, int64_t now_ms, double limit) {
    // Throughput well above the tracked capacity means the capacity moved.
    if (throughput > tracker_.UpperBound()) {
        tracker_.Clear();
    }
    double next = current_kbps_;
    if (limit > current_kbps_) {
        const double increment =
            tracker_.has_estimate()
                ? AdditiveIncrease(now_ms, last_change_ms_)
                : MultiplicativeIncrease(now_ms, last_change_ms_, current_kbps_);
        next = std::min(current_kbps_ + increment, limit);
    }
    last_change_ms_ = now_ms;
    return next;
}

// For example, a throughput of 1000 with a current estimate of 900 gives 850, which is kept. If
// 0.85 of the throughput is above the current estimate and a capacity is tracked, 0.85 of that
// capacity is used instead.
double AimdRateControl::DecreaseStep(double throughput, int64_t now_ms) {
    double decreased = backoff_factor_ * throughput;
    if (decreased > current_kbps_ && tracker_.has_estimate()) {
        decreased = backoff_factor_ * tracker_.estimate();
    }
    // An over-use never raises the estimate.
    const double next = std::min(decreased, current_kbps_);
    // Clearing before OnSample makes the tracker restart at exactly this throughput.
    if (throughput < tracker_.LowerBound()) {
        tracker_.Clear();
    }
    initialised_ = true;
    tracker_.OnSample(throughput, kCapacityWeight);
    // Decrease lasts one step. The next normal input finds hold and switches to increase.
    state_ = kRcHold;
    last_change_ms_ = now_ms;
    return next;
}

// At 300 kbps: 10000 bits per frame, ceil(10000/1200) = 9 packets, averaging 1111.1. The response
// time is (200+100)*2 = 600 ms, which gives 1851.9, so the 4000 floor wins.
double AimdRateControl::NearMaxIncreaseRate() const {
    const double bits_per_frame = current_kbps_ * 1000 / kFramesPerSecond;
    const auto packets_per_frame = static_cast<uint32_t>(std::ceil(bits_per_frame / kPacketSize));
    const double average_packet = bits_per_frame / packets_per_frame;
    const double response_time_ms =
        static_cast<double>(rtt_ms_ + 100) * (double_response_time_ ? 2 : 1);
    return std::max(kMinNearMaxIncreaseBpsPerSecond, average_packet * 1000 / response_time_ms);
}

double AimdRateControl::AdditiveIncrease(int64_t now_ms, int64_t last_ms) const {
    const double elapsed_ms = static_cast<double>(now_ms) - static_cast<double>(last_ms);
    // With the 4000 floor and 100 ms elapsed, this gives (400+1000)/1000 = 1.4 kbps.
    return (NearMaxIncreaseRate() * elapsed_ms / 1000 + 1000) / 1000;
}

// The estimate grows 8% per second of elapsed time, with at most one second counted. A last_ms of
// 0 counts a full second. For example, 1000 kbps after 500 ms gives 1.08^0.5, which adds about
// 39.2 kbps. The increment is never below 1.
double AimdRateControl::MultiplicativeIncrease(int64_t now_ms, int64_t last_ms,
                                               double current) const {
    double alpha = 1.08;
    if (last_ms != 0) {
        const double elapsed_s = static_cast<double>(now_ms - last_ms) / 1000;
        alpha = std::pow(alpha, std::min(elapsed_s, 1.0));
    }
    return std::max((alpha - 1) * current, 1.0);
}

uint64_t AimdRateControl::ReportInterval() const {
    // The interval shrinks as the rate grows. 1000 kbps gives 1.6, clamped to 200. 2 kbps gives
    // 800.
    const double interval = 80 / (0.05 * current_kbps_);
    return std::clamp(static_cast<uint64_t>(interval), kMinReportIntervalMs, kMaxReportIntervalMs);
}

// Returns true once a round trip (clamped to 20..200 ms) has passed since the last change. Sooner
// than that, it is true only if a trusted estimate is more than twice the throughput.
bool AimdRateControl::ShouldReduceFurther(int64_t now_ms, double throughput_kbps) const {
    const int64_t interval = std::clamp(rtt_ms_, kMinReduceIntervalMs, kMaxReduceIntervalMs);
    if (now_ms - last_change_ms_ >= interval) {
        return true;
    }
    return initialised_ && throughput_kbps < 0.5 * current_kbps_;
}

}  // namespace rtcpeer
