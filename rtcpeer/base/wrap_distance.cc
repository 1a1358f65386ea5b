/*
 * Computes wrap-aware distances between unsigned counters, with one template shared by the 16-,
 * 32- and 64-bit versions.
 */
#include "base/wrap_distance.h"

namespace rtcpeer {

namespace {

template <typename T>
T Distance(T a, T b) {
    if (a > b) {
        return static_cast<T>(a - b);
    }
    if (a < b) {
        // For uint16_t, a=1 and b=3 gives 1-3-1 = -3, which the cast wraps to 65533.
        return static_cast<T>(a - b - 1);
    }
    return 0;
}

}  // namespace

uint16_t GetSeqDistance(uint16_t a, uint16_t b) {
    return Distance<uint16_t>(a, b);
}

uint32_t GetU32Distance(uint32_t a, uint32_t b) {
    return Distance<uint32_t>(a, b);
}

uint64_t GetU64Distance(uint64_t a, uint64_t b) {
    return Distance<uint64_t>(a, b);
}

}  // namespace rtcpeer
