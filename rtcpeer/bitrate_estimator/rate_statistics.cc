/*
 * Sums counts into one bucket per millisecond in a time-ordered deque. DropOld evicts buckets that
 * fall out of the window before every add and read. RateAt divides the running total by the part
 * of the window covered since the first sample and applies the scale. The overflow flag holds the
 * rate at 0 until Restart.
 */
#include "bitrate_estimator/rate_statistics.h"

#include <limits>

namespace rtcpeer {

RateStatistics::RateStatistics(int64_t window_ms, float scale)
    : scale_(scale), max_window_ms_(window_ms), current_window_ms_(window_ms) {}

void RateStatistics::Restart() {
    current_window_ms_ = max_window_ms_;
    accumulated_ = 0;
    samples_ = 0;
    overflow_ = false;
    first_sample_ms_ = -1;
    buckets_.clear();
}

void RateStatistics::DropOld(int64_t now_ms) {
    // The window includes now. For example, a 1000 ms window at 5000 keeps buckets stamped 4001 to
    // 5000.
    const int64_t oldest_kept = now_ms - current_window_ms_ + 1;
    while (!buckets_.empty() && buckets_.front().time_ms < oldest_kept) {
        accumulated_ -= buckets_.front().sum;
        samples_ -= buckets_.front().samples;
        buckets_.pop_front();
    }
}

void RateStatistics::AddSample(int64_t count, int64_t now_ms) {
    DropOld(now_ms);
    if (first_sample_ms_ == -1) {
        first_sample_ms_ = now_ms;
    }
    if (buckets_.empty() || buckets_.back().time_ms != now_ms) {
        // A clock that stepped back stamps the new bucket with the newest
        // time, keeping the queue in time order.
        Bucket bucket;
        bucket.time_ms =
            buckets_.empty() || now_ms > buckets_.back().time_ms ? now_ms : buckets_.back().time_ms;
        buckets_.push_back(bucket);
    }
    Bucket& bucket = buckets_.back();
    bucket.sum += count;
    ++bucket.samples;
    // An overflowing count is left out of the total. The flag stays set until Restart.
    if (count > 0 && accumulated_ > std::numeric_limits<int64_t>::max() - count) {
        overflow_ = true;
    } else {
        accumulated_ += count;
    }
    ++samples_;
}

int64_t RateStatistics::RateAt(int64_t now_ms) {
    DropOld(now_ms);
    int64_t active_window = 0;
    // The covered span grows from the first sample until the window is full. For example, a first
    // sample at 4500 with now at 4999 gives 500.
    if (first_sample_ms_ != -1) {
        active_window = first_sample_ms_ <= now_ms - current_window_ms_
                            ? current_window_ms_
                            : static_cast<int32_t>(now_ms - first_sample_ms_ + 1);
    }
    // The rate is 0 in each of these cases: no samples, a span of 1 ms or less, a lone sample
    // before the window has filled, or overflow.
    if (samples_ == 0 || active_window <= 1 ||
        (samples_ <= 1 && active_window < current_window_ms_) || overflow_) {
        return 0;
    }
    // For example, 1000 over a 500 ms span with a scale of 8000 gives 16000.
    const float scale = scale_ / static_cast<float>(active_window);
    const float rate = static_cast<float>(accumulated_) * scale + 0.5f;
    if (!(rate < static_cast<float>(std::numeric_limits<int64_t>::max()))) {
        return 0;
    }
    return static_cast<int64_t>(rate);
}

}  // namespace rtcpeer
