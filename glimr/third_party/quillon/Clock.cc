/*
 * Supplies the nanosecond time base for message due times. nowNanos reads a replaceable function
 * pointer, published with release and read with acquire, and otherwise falls back to
 * CLOCK_MONOTONIC. saturatingAdd clamps sums at the ends of the int64 range.
 */
#include "quillon/Clock.h"

#include <time.h>

#include <atomic>
#include <limits>

namespace qln {

namespace {

std::atomic<NanoClock> g_clock{nullptr};

int64_t monotonicNanos() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t nowNanos() {
    NanoClock clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : monotonicNanos();
}

void setNanoClock(NanoClock clock) {
    g_clock.store(clock, std::memory_order_release);
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    // On overflow, a positive b must have pushed the sum past the maximum, and a negative b past
    // the minimum.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace qln
