// Deferred calls for the GL thread, without a thread of its own: settings
// made on other threads are posted here and run at the start of the next
// draw, where the context is current. Tasks posted while the queue runs are
// run in the same pass; a stopped queue takes nothing more and runs nothing.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

class CGLTaskQueue {
public:
    // Beyond this many waiting settings the oldest are dropped: a queue
    // nobody drains (no pictures) must not grow without end.
    static constexpr size_t kMaxPending = 1024;

    void post(std::function<void()> task) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopped_)
            return;
        if (tasks_.size() >= kMaxPending)
            tasks_.pop_front();
        tasks_.push_back(std::move(task));
    }

    void runPending() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (stopped_ || tasks_.empty())
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    void stop() {
        std::lock_guard<std::mutex> hold(mutex_);
        stopped_ = true;
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool stopped_ = false;
};
