// Distances between counters that wrap: RTP sequence numbers and time stamps.
#pragma once

#include <cstdint>

namespace rtcpeer {

// a - b when a is greater; (a - b - 1) modulo the type's range when a is
// smaller; 0 when equal.
uint16_t GetSeqDistance(uint16_t a, uint16_t b);
uint32_t GetU32Distance(uint32_t a, uint32_t b);
uint64_t GetU64Distance(uint64_t a, uint64_t b);

}  // namespace rtcpeer
