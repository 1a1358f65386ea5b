// The profile registry's record, which performance reports hand to the host
// as well (GlimrTypes.h includes it).
#pragma once

#include <cstdint>
#include <string>

// One profile entry handed to the host with performance reports.
struct MethodCall {
    int32_t callTimes = 0;  // number of samples
    int64_t totalTime = 0;  // sum of the samples
    int32_t maxTime = 0;    // largest sample
    std::string unit;       // "Time" unless the first sample named another unit
};
