/*
 * Update runs one filter step per pair of groups. MinFramePeriod first records the send spacing.
 * The extra delay d is then compared with slope times size delta plus offset. The covariance gets
 * process noise, the noise statistics learn from the clipped residual, and the gain then corrects
 * the slope, the offset and the covariance. previous_offset_ lets the next call notice an offset
 * moving against the detector's state.
 */
#include "bitrate_estimator/overuse_estimator.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"

namespace rtcpeer {

namespace {

constexpr double kInitialSlope = 8.0 / 512.0;
constexpr double kInitialOffset = 0.0;
constexpr double kInitialCovariance[2][2] = {{100.0, 0.0}, {0.0, 1e-1}};
constexpr double kProcessNoise[2] = {1e-13, 1e-3};
constexpr double kInitialNoiseMean = 0.0;
constexpr double kInitialNoiseVariance = 50.0;
constexpr uint16_t kMaxDeltaCount = 1000;
constexpr size_t kMinFramePeriodHistory = 60;
// Past this many deltas the noise statistics move more slowly.
constexpr uint16_t kSettledDeltaCount = 300;

}  // namespace

OveruseEstimator::OveruseEstimator()
    : slope_(kInitialSlope),
      offset_(kInitialOffset),
      previous_offset_(kInitialOffset),
      e_{{kInitialCovariance[0][0], kInitialCovariance[0][1]},
         {kInitialCovariance[1][0], kInitialCovariance[1][1]}},
      process_noise_{kProcessNoise[0], kProcessNoise[1]},
      noise_mean_(kInitialNoiseMean),
      noise_variance_(kInitialNoiseVariance) {}

void OveruseEstimator::Update(int64_t arrival_delta_ms, double timestamp_delta_ms,
                              int32_t size_delta, OveruseState state, int64_t /*now_ms*/) {
    // Returns the smallest send spacing among this one and up to 59 before it.
    const double min_period = MinFramePeriod(timestamp_delta_ms);
    const double d = static_cast<double>(arrival_delta_ms) - timestamp_delta_ms;
    // The count saturates at 1000.
    if (num_of_deltas_ < kMaxDeltaCount) {
        ++num_of_deltas_;
    }

    e_[0][0] += process_noise_[0];
    e_[1][1] += process_noise_[1];
    // The offset moving against the current state makes it less certain.
    if ((state == kBwOverusing && offset_ < previous_offset_) ||
        (state == kBwUnderusing && offset_ > previous_offset_)) {
        e_[1][1] += 10 * process_noise_[1];
    }

    const double h[2] = {static_cast<double>(size_delta), 1.0};
    const double eh[2] = {e_[0][0] * h[0] + e_[0][1] * h[1], e_[1][0] * h[0] + e_[1][1] * h[1]};
    const double residual = d - slope_ * h[0] - offset_;

    // Late frames (key frames, for one) do not fit the noise model: their
    // residual counts at most three deviations.
    const double max_residual = 3.0 * std::sqrt(noise_variance_);
    // The noise statistics are learned only in the normal state, so queuing during over-use or
    // under-use does not widen the noise band.
    const bool stable = state == kBwNormal;
    if (std::fabs(residual) < max_residual) {
        UpdateNoise(residual, min_period, stable);
    } else {
        UpdateNoise(residual < 0 ? -max_residual : max_residual, min_period, stable);
    }

    // The gain uses the noise variance just updated above.
    const double denom = noise_variance_ + h[0] * eh[0] + h[1] * eh[1];
    const double k[2] = {eh[0] / denom, eh[1] / denom};
    // E := (I - K h^T) E, from the old values.
    double e[2][2];
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            e[i][j] = e_[i][j] - k[i] * (h[0] * e_[0][j] + h[1] * e_[1][j]);
        }
    }
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            e_[i][j] = e[i][j];
        }
    }
    if (e_[0][0] + e_[1][1] < 0 || e_[0][0] * e_[1][1] - e_[0][1] * e_[1][0] < 0 || e_[0][0] < 0) {
        RTC_LOG_REMOTE(kLogError,
                       "The over-use estimator's covariance matrix is no longer semi-definite");
    }

    // The residual is the one taken before any state change. previous_offset_ keeps the
    // pre-correction offset for the next call.
    slope_ += k[0] * residual;
    previous_offset_ = offset_;
    offset_ += k[1] * residual;
}

double OveruseEstimator::MinFramePeriod(double timestamp_delta_ms) {
    if (timestamp_delta_history_.size() >= kMinFramePeriodHistory) {
        timestamp_delta_history_.pop_front();
    }
    double min_period = timestamp_delta_ms;
    for (double delta : timestamp_delta_history_) {
        min_period = std::min(min_period, delta);
    }
    timestamp_delta_history_.push_back(timestamp_delta_ms);
    return min_period;
}

void OveruseEstimator::UpdateNoise(double residual, double period_ms, bool stable) {
    if (!stable) {
        return;
    }
    // For example, with an alpha of 0.01 and a 100 ms period, beta = 0.99^3 ≈ 0.9703, while a 33.3
    // ms period gives about 0.99.
    const double alpha = num_of_deltas_ > kSettledDeltaCount ? 0.002 : 0.01;
    // Weighted as if frames came at 30 per second.
    const double beta = std::pow(1 - alpha, period_ms * 30.0 / 1000.0);
    noise_mean_ = beta * noise_mean_ + (1 - beta) * residual;
    noise_variance_ =
        beta * noise_variance_ + (1 - beta) * (noise_mean_ - residual) * (noise_mean_ - residual);
    // The floor keeps the clip in Update at three or more.
    noise_variance_ = std::max(noise_variance_, 1.0);
}

}  // namespace rtcpeer
