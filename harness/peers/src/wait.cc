/*
 * Provides a polling wait that, before each check, runs an optional process-wide pump function set
 * by WhileWaiting, and a Notifier wait that sleeps on a condition variable between checks.
 */
#include "peers/wait.h"

#include <algorithm>
#include <thread>

namespace peers {

namespace {

std::mutex pump_mutex;
std::function<void()> pump;  // guarded by pump_mutex

// The function is copied under the lock and called outside it. This way the pump may itself call
// WhileWaiting without deadlock, and a replacement from another thread does not race the call.
void Pump() {
    std::function<void()> current;
    {
        std::lock_guard<std::mutex> lock(pump_mutex);
        current = pump;
    }
    if (current) {
        current();
    }
}

}  // namespace

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        Pump();
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(poll);
    }
    // One last check after the deadline means a condition that becomes true just as time runs out
    // still counts. A zero timeout still checks once.
    Pump();
    return done();
}

void WhileWaiting(std::function<void()> next) {
    std::lock_guard<std::mutex> lock(pump_mutex);
    pump = std::move(next);
}

bool Notifier::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds poll) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return false;
        }
        // The wait is bounded by poll as well as by end, so a change made without Notify is still
        // seen within one poll. done is always evaluated with mutex_ held.
        changed_.wait_until(lock, std::min(end, now + poll));
    }
    return true;
}

}  // namespace peers
