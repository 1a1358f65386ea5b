#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "MethodCall.h"

namespace timeutil {

// Wall-clock milliseconds since 1970-01-01 00:00 UTC; follows changes of the
// system clock.
int64_t currentTimeMillis();
double currentTimeMillisDouble();
// The local broken-down time converted back to milliseconds since 1970 by
// the C library's local-time conversion.
int64_t localTimeMillis();
// The conversion behind localTimeMillis, for a given instant.
int64_t localTimeMillisAt(int64_t seconds, int millis);

// Replaces the two clocks (functions safe to call from any thread); nullptr
// restores the system's.
using MillisClock = int64_t (*)();
void setClocks(MillisClock wall, MillisClock local);

// A named stopwatch whose results can go to the profile registry. Belongs to
// one thread.
class TimeTrace {
public:
    TimeTrace(const char* name, bool enabled);

    void begin();
    // Milliseconds since begin; added to the registry when enabled.
    int64_t end();
    // Counts one lap; every `n` laps the mean lap goes to the registry (when
    // enabled) and the count starts again.
    void endCount(int64_t n);
    int64_t lastValue() const { return last_; }

private:
    std::string name_;
    int64_t begin_ = 0;
    int64_t accumulated_ = 0;
    int64_t last_ = 0;
    int64_t count_ = 0;
    bool enabled_;
};

// The process-wide table of collected timings. Safe to use from any thread.
class ProfileRegistry {
public:
    static ProfileRegistry& instance();

    static void setEnable(bool enabled);
    static void start();
    static void stop();
    static void clear();
    static void clearSamples();
    static std::map<std::string, MethodCall> snapshot();
    static void add(const std::string& name, int32_t value, const std::string& unit);
    // totalTime / callTimes, or -1 for an unknown name.
    static int64_t averageOf(const std::string& name);
    // callTimes, or -1 for an unknown name.
    static int countOf(const std::string& name);

    // Start and end times of the session, in wall-clock milliseconds.
    static double startTime();
    static double endTime();
    static bool started();

private:
    ProfileRegistry() = default;
    void clearLocked();
    void addLocked(const std::string& name, int32_t value, const std::string& unit);

    std::mutex mutex_;
    std::map<std::string, MethodCall> samples_;
    double start_time_ = 0;
    double end_time_ = 0;
    bool started_ = false;
    bool enabled_ = true;
};

}  // namespace timeutil
