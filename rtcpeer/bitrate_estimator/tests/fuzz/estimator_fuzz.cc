// Packets of up to four streams with any RTP timestamps and sizes (what a
// peer controls) through the estimator, on a clock that moves by small
// steps, forwards or back. Each record: stream, time step (signed 16-bit
// ms), RTP timestamp, size, RTT.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitrate_estimator/remote_bitrate_estimator_single_stream.h"

namespace {

class Observer : public rtcpeer::RemoteBitrateObserver {
public:
    void OnRembBitrateChange(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) override {
        sum += bitrate + static_cast<uint32_t>(ssrcs.size());
    }
    uint32_t sum = 0;
};

constexpr size_t kRecordSize = 10;

uint32_t Read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Observer observer;
    rtcpeer::RemoteBitrateEstimatorSingleStream est(&observer);
    int64_t now = 1700000000000;
    for (size_t at = 0; at + kRecordSize <= size; at += kRecordSize) {
        const uint8_t* r = data + at;
        const uint32_t ssrc = 0x1000 + (r[0] & 3);
        now += static_cast<int16_t>(r[1] << 8 | r[2]);
        const uint32_t timestamp = Read32(r + 3);
        const int32_t length = (r[7] << 8 | r[8]) & 0x7FFF;
        est.UpdateRoundTripTime(r[9] * 4);
        est.IncomingPacket(now, now, length, ssrc, timestamp);
        if (est.MsUntilPeriodic(now) <= 0) {
            est.RunPeriodic(now);
        }
    }
    std::vector<uint32_t> ssrcs;
    uint32_t bitrate = 0;
    rtcpeer::OveruseState state = rtcpeer::kBwNormal;
    est.LatestEstimate(&ssrcs, &bitrate, &state);
    return 0;
}
