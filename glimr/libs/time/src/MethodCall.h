#pragma once

#include <cstdint>
#include <string>

// One name's record in the profile registry, handed to the host in
// performance reports.
struct MethodCall {
    int32_t callTimes = 0;  // number of samples
    int64_t totalTime = 0;  // sum of the samples
    int32_t maxTime = 0;    // largest sample
    std::string unit;       // "Time" unless the first sample named another unit
};
