// An automatically-resetting event: Signal() lets exactly one wait through
// (the one waiting, or the next to come) and the event is clear again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace netkit {

class AutoResetEvent {
public:
    AutoResetEvent() = default;
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    void Signal();
    void Reset();
    // Waits until signalled, at most `timeout_ms` (0: only looks); true when
    // it was signalled (the signal is then consumed).
    bool TimedWait(int64_t timeout_ms);
    void Wait();
    bool IsSignaled();

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool signaled_ = false;
};

}  // namespace netkit
