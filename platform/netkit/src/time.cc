/*
 * Monotonic microseconds, unaffected by wall-clock changes, for timing and delays.
 */
#include "netkit/time.h"

#include <ctime>

namespace netkit {

int64_t NowMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace netkit
