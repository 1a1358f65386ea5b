// A gate the code under test stops at while a test holds it: what a test
// uses to keep a thread inside a call (a picture in its hand-over, a job at
// work, a log line being written) while it checks what others do meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace peers {

class Gate {
public:
    // Held: every thread that comes to Pass() waits there until Release().
    void Hold();
    // Held for the next thread to come only: the threads after it pass.
    void HoldNext();
    // Lets every waiting thread go on; later ones pass until held again.
    void Release();

    // Where the code under test stops: returns at once while the gate is
    // open, else once it is released (or `limit` passed: a test that failed
    // before releasing leaves no thread stuck). True when it waited.
    bool Pass(std::chrono::milliseconds limit = std::chrono::hours(1));

    // True once `count` threads wait at the gate (false after `timeout`).
    // A released thread no longer counts, even before it has run on: after
    // Release() and Hold() this waits for a thread to come to the new hold.
    bool WaitForWaiting(std::size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::size_t waiting();
    bool held();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool next_only_ = false;  // held for one thread, which has not come yet
    std::uint64_t releases_ = 0;
    std::size_t waiting_ = 0;
};

}  // namespace peers
