/*
 * Runs the receive-side estimator's per-packet and periodic paths. Each packet updates its
 * stream's Detector (send-time grouping, delay filter, over-use detector) and the shared incoming
 * byte rate. If a stream newly enters over-use, or stays in it and the rate controller allows a
 * further cut, the estimate is updated at once. Otherwise the caller polls MsUntilPeriodic and
 * calls RunPeriodic. That path drops streams silent for over 2 s, takes the largest state across
 * streams, and reports the controller's estimate to the observer once it is valid.
 */
#include "bitrate_estimator/remote_bitrate_estimator_single_stream.h"

#include <algorithm>
#include <limits>

#include "base/log.h"

namespace rtcpeer {

namespace {

// 5 ms of a 90 kHz clock.
constexpr uint32_t kGroupLengthTicks = 450;
// Turns 90 kHz timestamp deltas into milliseconds: 3000 ticks, one frame at 30 fps, is 33.3 ms.
constexpr double kTicksToMs = 1.0 / 90.0;
constexpr int64_t kRateWindowMs = 1000;
constexpr float kBytesPerMsToBps = 8000.0f;
constexpr int64_t kInitialUpdateIntervalMs = 500;
constexpr int64_t kStreamTimeoutMs = 2000;

// Clamps to the uint32 range. NaN also gives 0, because !(NaN > 0) is true; 5e9 gives 4294967295.
uint32_t SaturatedBps(double bps) {
    if (!(bps > 0)) {
        return 0;
    }
    if (bps >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(bps);
}

}  // namespace

RemoteBitrateEstimatorSingleStream::Detector::Detector(int64_t now_ms)
    : last_packet_ms(now_ms), inter_arrival(kGroupLengthTicks, kTicksToMs, true) {}

RemoteBitrateEstimatorSingleStream::RemoteBitrateEstimatorSingleStream(
    RemoteBitrateObserver* observer)
    : incoming_rate_(kRateWindowMs, kBytesPerMsToBps),
      rate_control_(new AimdRateControl()),
      observer_(observer),
      update_interval_ms_(kInitialUpdateIntervalMs) {}

RemoteBitrateEstimatorSingleStream::~RemoteBitrateEstimatorSingleStream() = default;

void RemoteBitrateEstimatorSingleStream::IncomingPacket(int64_t arrival_ms, int64_t now_ms,
                                                        int32_t size, uint32_t ssrc,
                                                        uint32_t rtp_timestamp) {
    auto it = detectors_.find(ssrc);
    if (it == detectors_.end()) {
        // A new stream is stamped with now, so the 2 s timeout counts from its first packet.
        it = detectors_.emplace(ssrc, std::make_unique<Detector>(now_ms)).first;
    }
    Detector& d = *it->second;
    d.last_packet_ms = now_ms;

    // A measurement that became unavailable (a gap longer than the window)
    // starts over rather than spreading old bytes over the new window.
    const int64_t rate = incoming_rate_.RateAt(now_ms);
    // The rate is read before this packet's bytes are added, so a gap longer than the window is
    // seen as a 0 here.
    if (rate != 0) {
        last_valid_incoming_bps_ = SaturatedBps(static_cast<double>(rate));
    } else if (last_valid_incoming_bps_ != 0) {
        incoming_rate_.Restart();
        last_valid_incoming_bps_ = 0;
    }
    // Negative sizes count as zero bytes.
    const uint32_t bytes = size > 0 ? static_cast<uint32_t>(size) : 0;
    incoming_rate_.AddSample(bytes, now_ms);

    // The state before this packet is classified; comparing against it tells a fresh over-use from
    // a continuing one.
    const OveruseState prior = d.detector.State();
    uint32_t ts_delta = 0;
    int64_t arrival_delta = 0;
    int32_t size_delta = 0;
    if (d.inter_arrival.ComputeDeltas(rtp_timestamp, arrival_ms, now_ms, bytes, &ts_delta,
                                      &arrival_delta, &size_delta)) {
        RTC_LOG(kLogDebug, "delta:timestamp_delta:%u time_delta:%llu size_delta:%d State:%d",
                ts_delta, static_cast<unsigned long long>(arrival_delta), size_delta,
                static_cast<int>(d.detector.State()));
        const double ts_ms = ts_delta * kTicksToMs;
        // The filter gets the state from before this update, then the detector classifies using
        // the filter's new offset; swapping the two calls changes which state the noise estimate
        // uses.
        d.estimator.Update(arrival_delta, ts_ms, size_delta, d.detector.State(), now_ms);
        d.detector.Classify(d.estimator.offset(), ts_ms, d.estimator.num_of_deltas(), now_ms);
    }
    if (d.detector.State() == kBwOverusing) {
        // Integer division truncates: under 1000 bit/s gives 0, which skips the immediate update.
        const int64_t incoming_kbps = incoming_rate_.RateAt(now_ms) / 1000;
        if (incoming_kbps != 0 &&
            (prior != kBwOverusing ||
             rate_control_->ShouldReduceFurther(now_ms, static_cast<double>(incoming_kbps)))) {
            // Back off at once rather than at the next periodic update.
            UpdateEstimate(now_ms);
        }
    }
}

int64_t RemoteBitrateEstimatorSingleStream::MsUntilPeriodic(int64_t now_ms) const {
    // Before the first periodic run, an update is due at once.
    if (last_update_ms_ == -1) {
        return 0;
    }
    // For example, last update 1000, interval 200, now 1150 gives 50 ms to wait.
    return last_update_ms_ + update_interval_ms_ - now_ms;
}

void RemoteBitrateEstimatorSingleStream::RunPeriodic(int64_t now_ms) {
    UpdateEstimate(now_ms);
    last_update_ms_ = now_ms;
}

void RemoteBitrateEstimatorSingleStream::UpdateRoundTripTime(int64_t rtt_ms) {
    rate_control_->SetRoundTripTime(rtt_ms);
}

void RemoteBitrateEstimatorSingleStream::UpdateEstimate(int64_t now_ms) {
    OveruseState state = kBwNormal;
    for (auto it = detectors_.begin(); it != detectors_.end();) {
        const int64_t last = it->second->last_packet_ms;
        // Streams are erased before the states are combined, so a silent stream's over-use no
        // longer counts.
        if (last >= 0 && now_ms - last > kStreamTimeoutMs) {
            it = detectors_.erase(it);
            continue;
        }
        state = std::max(state, it->second->detector.State());
        ++it;
    }
    last_state_ = state;
    // With no streams the controller is not updated and nothing is reported.
    if (detectors_.empty()) {
        RTC_LOG(kLogError, "overuse_detectors is  empty");
        return;
    }
    const double throughput_kbps = static_cast<double>(incoming_rate_.RateAt(now_ms) / 1000);
    const double estimate_kbps = rate_control_->Update({state, throughput_kbps}, now_ms);
    if (rate_control_->HasValidEstimate()) {
        // The controller sets the spacing of later periodic updates.
        update_interval_ms_ = static_cast<int64_t>(rate_control_->ReportInterval());
        std::vector<uint32_t> ssrcs;
        CollectSsrcs(&ssrcs);
        if (observer_ != nullptr) {
            // The controller works in kbit/s; multiplying by 1000 gives bit/s, saturated to
            // uint32.
            observer_->OnRembBitrateChange(ssrcs, SaturatedBps(estimate_kbps * 1000));
        }
    }
}

bool RemoteBitrateEstimatorSingleStream::LatestEstimate(std::vector<uint32_t>* ssrcs,
                                                        uint32_t* bitrate,
                                                        OveruseState* state) const {
    if (!rate_control_->HasValidEstimate()) {
        RTC_LOG(kLogDebug, "remote_rate_ is not ValidEstimate");
        return false;
    }
    if (ssrcs != nullptr) {
        CollectSsrcs(ssrcs);
    }
    if (bitrate != nullptr) {
        *bitrate = detectors_.empty() ? 0 : SaturatedBps(rate_control_->CurrentEstimate() * 1000);
    }
    if (state != nullptr) {
        *state = last_state_;
    }
    return true;
}

void RemoteBitrateEstimatorSingleStream::CollectSsrcs(std::vector<uint32_t>* ssrcs) const {
    // The map is ordered by key, so the SSRCs come out ascending.
    ssrcs->clear();
    for (const auto& entry : detectors_) {
        ssrcs->push_back(entry.first);
    }
}

}  // namespace rtcpeer
