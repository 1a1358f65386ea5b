// A rate over a sliding window of time: counts added per millisecond, the
// rate taken as their sum over the window times a scale (8000 turns bytes
// per millisecond into bits per second).
#pragma once

#include <cstdint>
#include <deque>

namespace rtcpeer {

class RateStatistics {
public:
    RateStatistics(int64_t window_ms, float scale);

    void AddSample(int64_t count, int64_t now_ms);
    // The rate over the window ending at now; 0 when there is too little to
    // measure.
    int64_t RateAt(int64_t now_ms);
    void Restart();

private:
    struct Bucket {
        int64_t sum = 0;
        uint32_t samples = 0;
        int64_t time_ms = 0;
    };

    void DropOld(int64_t now_ms);

    std::deque<Bucket> buckets_;
    int64_t accumulated_ = 0;
    int64_t first_sample_ms_ = -1;
    bool overflow_ = false;
    uint32_t samples_ = 0;
    float scale_;
    int64_t max_window_ms_;
    int64_t current_window_ms_;
};

}  // namespace rtcpeer
