// Waiting, with a time-out, for a condition that another thread or process
// brings about.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace peers {

// Polls `done` until it holds (true) or `timeout` passes (false). `done` is
// asked once more after the time-out, so a condition that became true at the
// last moment is not reported as a failure.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds poll = std::chrono::milliseconds(5));

// Runs `pump` on every poll of WaitUntil in this process, for tests whose
// conditions come true only while an event loop runs (Qt's queued
// signals). An empty function ends it.
void WhileWaiting(std::function<void()> pump);

// State that callbacks on other threads change and a test waits on: the
// callbacks change it under Lock() and call Notify(); WaitUntil asks `done`
// under the lock whenever it was notified, and every `poll` besides, so that
// `done` may also read state kept elsewhere.
class Notifier {
public:
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }
    void Notify() { changed_.notify_all(); }
    bool WaitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                   std::chrono::milliseconds poll = std::chrono::milliseconds(50));

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace peers
