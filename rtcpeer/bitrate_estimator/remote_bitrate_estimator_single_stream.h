// The receive-side bandwidth estimator's interface as the RTP receiver
// drives it. This is the least form of it: it records nothing and never has
// an estimate; the delay-based estimator fills it in behind the same
// interface.
#pragma once

#include <cstdint>
#include <vector>

namespace rtcpeer {

enum OveruseState : int32_t {
    kBwNormal = 0,
    kBwUnderusing = 1,
    kBwOverusing = 2,
};

class RemoteBitrateObserver {
public:
    virtual void OnRembBitrateChange(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) = 0;
    virtual ~RemoteBitrateObserver() = default;
};

class RemoteBitrateEstimatorSingleStream {
public:
    explicit RemoteBitrateEstimatorSingleStream(RemoteBitrateObserver* observer)
        : observer_(observer) {}

    void IncomingPacket(int64_t /*arrival_ms*/, int64_t /*now_ms*/, int32_t /*size*/,
                        uint32_t /*ssrc*/, uint32_t /*rtp_timestamp*/) {}
    int64_t MsUntilPeriodic(int64_t /*now_ms*/) const { return 0; }
    void RunPeriodic(int64_t now_ms) { last_update_ = now_ms; }
    void UpdateRoundTripTime(int64_t /*rtt_ms*/) {}
    // False while there is no valid estimate.
    bool LatestEstimate(std::vector<uint32_t>* /*ssrcs*/, uint32_t* /*bitrate*/,
                        OveruseState* /*state*/) const {
        return false;
    }
    RemoteBitrateObserver* observer() const { return observer_; }

private:
    RemoteBitrateObserver* observer_;
    int64_t last_update_ = -1;
};

}  // namespace rtcpeer
