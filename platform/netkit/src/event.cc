/*
 * Implements an auto-reset event. Signal sets a flag under the mutex and wakes one waiter; a Wait
 * or a successful TimedWait clears the flag again, so each Signal releases at most one wait.
 */
#include "netkit/event.h"

#include <chrono>

namespace netkit {

void AutoResetEvent::Signal() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signaled_ = true;
    }
    condition_.notify_one();
}

void AutoResetEvent::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = false;
}

bool AutoResetEvent::TimedWait(int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A zero or negative timeout does not wait: it only tests, and consumes, a signal that is
    // already set.
    if (timeout_ms > 0)
        condition_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this] { return signaled_; });
    if (!signaled_)
        return false;
    signaled_ = false;
    return true;
}

void AutoResetEvent::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return signaled_; });
    signaled_ = false;
}

bool AutoResetEvent::IsSignaled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signaled_;
}

}  // namespace netkit
