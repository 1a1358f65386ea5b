// The receive-side bandwidth estimator: from the arrival times of received
// video RTP packets alone, per stream a grouping of packets by send time, a
// delay-gradient filter and an over-use detector, all feeding one rate
// controller. Its estimate goes back to the sender as REMB. Times are the
// receive loop's milliseconds, passed in by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "bitrate_estimator/aimd_rate_control.h"
#include "bitrate_estimator/inter_arrival.h"
#include "bitrate_estimator/overuse_detector.h"
#include "bitrate_estimator/overuse_estimator.h"
#include "bitrate_estimator/overuse_state.h"
#include "bitrate_estimator/rate_statistics.h"

namespace rtcpeer {

class RemoteBitrateObserver {
public:
    // The estimate in bit/s for the streams listed.
    virtual void OnRembBitrateChange(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) = 0;
    virtual ~RemoteBitrateObserver() = default;
};

class RemoteBitrateEstimatorSingleStream {
public:
    explicit RemoteBitrateEstimatorSingleStream(RemoteBitrateObserver* observer);
    ~RemoteBitrateEstimatorSingleStream();
    RemoteBitrateEstimatorSingleStream(const RemoteBitrateEstimatorSingleStream&) = delete;
    RemoteBitrateEstimatorSingleStream& operator=(const RemoteBitrateEstimatorSingleStream&) =
        delete;

    // size: the whole RTP packet in bytes.
    void IncomingPacket(int64_t arrival_ms, int64_t now_ms, int32_t size, uint32_t ssrc,
                        uint32_t rtp_timestamp);
    // 0 or less when the periodic update is due.
    int64_t MsUntilPeriodic(int64_t now_ms) const;
    void RunPeriodic(int64_t now_ms);
    void UpdateRoundTripTime(int64_t rtt_ms);
    // False while there is no valid estimate; otherwise the streams, the
    // estimate in bit/s (0 without streams) and the last combined state.
    bool LatestEstimate(std::vector<uint32_t>* ssrcs, uint32_t* bitrate, OveruseState* state) const;
    // The SSRCs of the streams in ascending order.
    void CollectSsrcs(std::vector<uint32_t>* ssrcs) const;

    RemoteBitrateObserver* observer() const { return observer_; }

    struct Detector {
        explicit Detector(int64_t now_ms);
        int64_t last_packet_ms;
        InterArrival inter_arrival;
        OveruseEstimator estimator;
        OveruseDetector detector;
    };

private:
    void UpdateEstimate(int64_t now_ms);

    std::map<uint32_t, std::unique_ptr<Detector>> detectors_;
    RateStatistics incoming_rate_;
    uint32_t last_valid_incoming_bps_ = 0;
    std::unique_ptr<AimdRateControl> rate_control_;
    RemoteBitrateObserver* observer_;
    int64_t last_update_ms_ = -1;
    int64_t update_interval_ms_;
    OveruseState last_state_ = kBwNormal;
};

}  // namespace rtcpeer
