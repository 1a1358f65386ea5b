// A link of a fixed rate in virtual time: a token bucket that fills at the
// link's rate and holds one datagram of the largest size a relay carries,
// behind a first-in first-out queue of queue_ms at that rate which drops
// what does not fit (drop-tail). A datagram's departure is computed when it
// arrives, so the link's timing does not depend on when a thread happens to
// wake; a simulation gets the same departures from the same arrivals. Times
// are milliseconds on any clock the caller keeps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace rtcpeer_test {

class TokenBucketLink {
public:
    static constexpr size_t kLargestDatagram = 2048;

    // bits_per_second 0: no limit (limited() is false).
    TokenBucketLink(uint32_t bits_per_second, int queue_ms)
        : bytes_per_ms_(bits_per_second / 8000.0), queue_bytes_(bytes_per_ms_ * queue_ms) {}
    bool limited() const { return bytes_per_ms_ > 0; }

    // When a datagram of `bytes` arriving at `now_ms` leaves the queue; false
    // when it does not fit in the queue. Arrivals come in time order.
    bool Admit(double now_ms, size_t bytes, double* departure_ms) {
        while (!waiting_.empty() && waiting_.front().departure_ms <= now_ms) {
            queued_bytes_ -= waiting_.front().bytes;
            waiting_.pop_front();
        }
        const auto size = static_cast<double>(bytes);
        if (queued_bytes_ + size > queue_bytes_) {
            return false;
        }
        // Behind the datagram before it, once the bucket holds enough.
        const double start = std::max(now_ms, last_departure_ms_);
        const double tokens = std::min<double>(
            kLargestDatagram, tokens_ + (start - last_departure_ms_) * bytes_per_ms_);
        const double wait_ms = tokens >= size ? 0 : (size - tokens) / bytes_per_ms_;
        *departure_ms = start + wait_ms;
        tokens_ = tokens + wait_ms * bytes_per_ms_ - size;
        last_departure_ms_ = *departure_ms;
        waiting_.push_back({*departure_ms, size});
        queued_bytes_ += size;
        return true;
    }

private:
    struct Waiting {
        double departure_ms;
        double bytes;
    };
    double bytes_per_ms_;
    double queue_bytes_;
    double tokens_ = kLargestDatagram;
    double last_departure_ms_ = 0;
    double queued_bytes_ = 0;
    std::deque<Waiting> waiting_;
};

}  // namespace rtcpeer_test
