// The reference that message loops are measured against: one worker thread
// over a deque of tasks under a mutex and a condition variable, and what it
// takes to time a post until its task starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace peers {

// Runs posted tasks in order on its own thread; the destructor runs what is
// queued, then joins.
class PlainTaskQueue {
public:
    PlainTaskQueue() : worker_([this] { Run(); }) {}
    ~PlainTaskQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_one();
        worker_.join();
    }
    PlainTaskQueue(const PlainTaskQueue&) = delete;
    PlainTaskQueue& operator=(const PlainTaskQueue&) = delete;

    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        changed_.notify_one();
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
                if (tasks_.empty())
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread worker_;
};

// A one-shot signal that re-arms when waited for.
class Latch {
public:
    void Set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_one();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return done_; });
        done_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

// Nanoseconds from posting a task to `queue` (anything with post(task)) until
// the task starts, the runner idle before.
template <typename Queue>
double PostToRunNs(Queue& queue, Latch& latch) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point ran;
    const Clock::time_point posted = Clock::now();
    queue.post([&] {
        ran = Clock::now();
        latch.Set();
    });
    latch.Wait();
    return std::chrono::duration<double, std::nano>(ran - posted).count();
}

}  // namespace peers
