#include "peers/gate.h"

namespace peers {

void Gate::Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
    next_only_ = false;
}

void Gate::HoldNext() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
    next_only_ = true;
}

void Gate::Release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        next_only_ = false;
        ++releases_;
        // The released threads are on their way out: a Hold() right after
        // this waits for threads that come to it, not for these.
        waiting_ = 0;
    }
    changed_.notify_all();
}

bool Gate::Pass(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!held_)
        return false;
    if (next_only_) {
        // This thread is the one held; the gate is open to those after it.
        held_ = false;
        next_only_ = false;
    }
    const std::uint64_t release = releases_;
    ++waiting_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, limit, [&] { return releases_ != release; }))
        --waiting_;  // gave up: a release counts it out otherwise
    return true;
}

bool Gate::WaitForWaiting(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
}

std::size_t Gate::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

bool Gate::held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

}  // namespace peers
