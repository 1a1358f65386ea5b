// The library clock and its time text.
#pragma once

#include <cstdint>
#include <string>

namespace rtcpeer {

// Wall-clock milliseconds since 1970-01-01 UTC. Not monotonic: it follows
// changes of the system clock, and every timer of the library uses it.
int64_t GetTimeMs();

// Local date and time of ms / 1000 as "%Y-%m-%d %H:%M:%S".
std::string FormatTimeString(int64_t ms);

}  // namespace rtcpeer
