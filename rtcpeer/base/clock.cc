/*
 * Reads the wall clock in milliseconds and renders such a time as local date-time text.
 */
#include "base/clock.h"

#include <ctime>

namespace rtcpeer {

int64_t GetTimeMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string FormatTimeString(int64_t ms) {
    time_t seconds = static_cast<time_t>(ms / 1000);
    tm local{};
    char text[64] = {};
    if (localtime_r(&seconds, &local)) {
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    }
    // When localtime_r fails, text is still all zeros and an empty string is returned.
    return text;
}

}  // namespace rtcpeer
