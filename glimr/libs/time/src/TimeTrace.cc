/*
 * Supplies two millisecond clocks, a wall clock and a local-time clock, each replaceable through
 * setClocks. TimeTrace measures spans between begin() and end(), or averages them over n
 * endCount() calls, and adds them to ProfileRegistry. ProfileRegistry is a process-wide map from
 * name to call count, total and maximum, guarded by one mutex. The registry takes samples only
 * while it is enabled and between start() and a clear(). stop() adds a "session" sample of the
 * time since start() but does not end recording.
 */
#include "TimeTrace.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "quillon/Logger.h"

namespace timeutil {

namespace {

// Null means the system clock. The atomics let setClocks swap a clock while other threads read it.
std::atomic<MillisClock> g_wall_clock{nullptr};
std::atomic<MillisClock> g_local_clock{nullptr};

// The system time in 100-nanosecond units, divided down to milliseconds.
int64_t systemWallMillis() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Example: 2 s and 345678901 ns give 23456789 units, which divide down to 2345 ms.
    int64_t units = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    return units / 10000;
}

int64_t systemLocalMillis() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The seconds go through the local calendar round trip below; the nanoseconds are cut to whole
    // milliseconds.
    return localTimeMillisAt(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

// Samples are 32-bit: hold out-of-range values at the ends instead of
// wrapping them (or, for doubles, leaving the result undefined).
int32_t toInt32(double value) {
    // NaN has no order to clamp by, so it maps to 0. A value such as 3e9 clamps to INT32_MAX.
    if (std::isnan(value))
        return 0;
    if (value >= std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value <= std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

int32_t toInt32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

int64_t currentTimeMillis() {
    MillisClock clock = g_wall_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : systemWallMillis();
}

double currentTimeMillisDouble() {
    return static_cast<double>(currentTimeMillis());
}

int64_t localTimeMillis() {
    MillisClock clock = g_local_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : systemLocalMillis();
}

// localtime_r splits the seconds into local calendar fields. mktime rebuilds them with tm_isdst =
// -1, which lets the library decide daylight saving. If the split fails, the plain seconds are
// used: 10 s and 250 ms give 10250.
int64_t localTimeMillisAt(int64_t seconds, int millis) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr)
        return seconds * 1000 + millis;
    local.tm_isdst = -1;
    // 64-bit seconds: the local time stays right past 2038.
    int64_t back = static_cast<int64_t>(mktime(&local));
    return back * 1000 + millis;
}

// The two stores are separate, so a reader may briefly see one new clock and one old. Passing
// nullptr returns a clock to the system time.
void setClocks(MillisClock wall, MillisClock local) {
    g_wall_clock.store(wall, std::memory_order_release);
    g_local_clock.store(local, std::memory_order_release);
}

TimeTrace::TimeTrace(const char* name, bool enabled)
    : name_(name != nullptr ? name : ""), enabled_(enabled) {}

void TimeTrace::begin() {
    begin_ = currentTimeMillis();
}

// The span is measured on the wall clock from the last begin(). It is stored and returned whether
// or not reporting is enabled.
int64_t TimeTrace::end() {
    last_ = currentTimeMillis() - begin_;
    if (enabled_)
        ProfileRegistry::add(name_, toInt32(last_), "");
    return last_;
}

// Each call adds the time since the last begin(). On the nth call the average is stored and
// reported, and the counters restart. For example, with n = 3 and spans of 10, 20 and 33 ms, the
// stored value is 63 / 3 = 21. n = 0 is only logged, with nothing counted.
void TimeTrace::endCount(int64_t n) {
    if (n == 0) {
        QLN_LOGD("%s count = %lld error", name_.c_str(), 0LL);
        return;
    }
    ++count_;
    accumulated_ += currentTimeMillis() - begin_;
    if (count_ == n) {
        last_ = accumulated_ / n;
        if (enabled_)
            ProfileRegistry::add(name_, toInt32(last_), "");
        count_ = 0;
        accumulated_ = 0;
    }
}

ProfileRegistry& ProfileRegistry::instance() {
    // Never destroyed: threads still timing while the process exits find it
    // intact.
    static ProfileRegistry* registry = new ProfileRegistry;
    return *registry;
}

void ProfileRegistry::setEnable(bool enabled) {
    ProfileRegistry& r = instance();
    std::lock_guard<std::mutex> lock(r.mutex_);
    r.enabled_ = enabled;
}

void ProfileRegistry::start() {
    ProfileRegistry& r = instance();
    // The clock is read before locking, so a replaced clock function never runs under the registry
    // mutex.
    double now = currentTimeMillisDouble();
    std::lock_guard<std::mutex> lock(r.mutex_);
    r.clearLocked();
    r.started_ = true;
    r.start_time_ = now;
}

void ProfileRegistry::stop() {
    ProfileRegistry& r = instance();
    double now = currentTimeMillisDouble();
    std::lock_guard<std::mutex> lock(r.mutex_);
    r.end_time_ = now;
    // The session sample passes through the same enabled/started check, and started_ stays set, so
    // later samples are still recorded.
    r.addLocked("session", toInt32(r.end_time_ - r.start_time_), "");
}

void ProfileRegistry::clear() {
    ProfileRegistry& r = instance();
    std::lock_guard<std::mutex> lock(r.mutex_);
    r.clearLocked();
}

void ProfileRegistry::clearLocked() {
    samples_.clear();
    start_time_ = -1;
    end_time_ = -1;
    started_ = false;
}

void ProfileRegistry::clearSamples() {
    ProfileRegistry& r = instance();
    std::lock_guard<std::mutex> lock(r.mutex_);
    r.samples_.clear();
}

std::map<std::string, MethodCall> ProfileRegistry::snapshot() {
    ProfileRegistry& r = instance();
    std::lock_guard<std::mutex> lock(r.mutex_);
    return r.samples_;
}

void ProfileRegistry::add(const std::string& name, int32_t value, const std::string& unit) {
    ProfileRegistry& r = instance();
    std::lock_guard<std::mutex> lock(r.mutex_);
    r.addLocked(name, value, unit);
}

// The first sample for a name sets count 1 and makes total and maximum equal to the value. An
// empty unit becomes "Time", and the units of later samples are ignored.
void ProfileRegistry::addLocked(const std::string& name, int32_t value, const std::string& unit) {
    if (!enabled_ || !started_)
        return;
    auto it = samples_.find(name);
    if (it == samples_.end()) {
        MethodCall call;
        call.callTimes = 1;
        call.totalTime = value;
        call.maxTime = value;
        call.unit = unit.empty() ? "Time" : unit;
        samples_.emplace(name, std::move(call));
        return;
    }
    MethodCall& call = it->second;
    call.callTimes += 1;
    call.totalTime += value;
    if (value > call.maxTime)
        call.maxTime = value;
}

// Returns -1 for an unknown name, or for a name with no calls, rather than dividing by zero.
int64_t ProfileRegistry::averageOf(const std::string& name) {
    ProfileRegistry& r = instance();
    std::lock_guard<std::mutex> lock(r.mutex_);
    auto it = r.samples_.find(name);
    if (it == r.samples_.end() || it->second.callTimes == 0)
        return -1;
    return it->second.totalTime / it->second.callTimes;
}

// Returns -1 only for a name that has never been sampled.
int ProfileRegistry::countOf(const std::string& name) {
    ProfileRegistry& r = instance();
    std::lock_guard<std::mutex> lock(r.mutex_);
    auto it = r.samples_.find(name);
    return it == r.samples_.end() ? -1 : it->second.callTimes;
}

double ProfileRegistry::startTime() {
    ProfileRegistry& r = instance();
    std::lock_guard<std::mutex> lock(r.mutex_);
    return r.start_time_;
}

double ProfileRegistry::endTime() {
    ProfileRegistry& r = instance();
    std::lock_guard<std::mutex> lock(r.mutex_);
    return r.end_time_;
}

bool ProfileRegistry::started() {
    ProfileRegistry& r = instance();
    std::lock_guard<std::mutex> lock(r.mutex_);
    return r.started_;
}

}  // namespace timeutil
