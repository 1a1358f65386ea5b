/*
 * Millisecond wall-clock helpers built on zvf_system_filetime, a process-wide origin for elapsed
 * file time, and a microsecond sleep against an absolute realtime deadline.
 */
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "basic/zv_system.h"
#include "basic/zvf_util.h"

uint64_t zvf_gettimems() {
    uint64_t micros = zvf_system_filetime() / 10u;
    // Example: 1234567890 µs gives 1234 s * 1000 + 567 = 1234567 ms.
    return micros / 1000000u * 1000u + micros % 1000000u / 1000u;
}

uint64_t zvf_elapsedms_since(uint64_t t) {
    uint64_t now = zvf_gettimems();
    if (now < t)
        return UINT64_MAX - t + now;
    return now - t;
}

uint64_t zvf_filetime_elapsed() {
    static std::atomic<uint64_t> first{0};
    uint64_t now = zvf_system_filetime();
    uint64_t expected = 0;
    // The first caller stores its time as the origin and gets 0; for later callers the failed
    // exchange leaves the stored origin in expected.
    if (first.compare_exchange_strong(expected, now))
        return 0;
    return now > expected ? now - expected : 0;
}

int64_t zvf_getsystemtick() {
    return static_cast<int64_t>(zvf_system_filetime() / 1000u);
}

void zvf_sleep_us(int us) {
    if (us <= 0)
        return;
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += us / 1000000;
    until.tv_nsec += static_cast<long>(us % 1000000) * 1000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    // The deadline is absolute, so a restart after EINTR sleeps only what remains.
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}
