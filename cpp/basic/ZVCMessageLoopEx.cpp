#include "basic/ZVCMessageLoopEx.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "basic/zv_system.h"

namespace {

// Due times are points of the monotonic clock in nanoseconds.
std::chrono::steady_clock::time_point SteadyPoint(uint64_t ns) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// The loop whose thread this is, if any.
thread_local const ZVCMessageLoopEx* t_currentLoop = nullptr;

uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

ZVCMessageLoopEx::ZVCMessageLoopEx()
    : thread_([this] {
          // Named so that a profile or top tells the loops from the rest.
          pthread_setname_np(pthread_self(), "zv_message_loop");
          t_currentLoop = this;
          run();
      }) {}

ZVCMessageLoopEx::~ZVCMessageLoopEx() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        quit();
        thread_.join();
    }
}

void ZVCMessageLoopEx::pushImmediate(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        immediate_.push_back(std::move(task));
    }
    wake();
}

void ZVCMessageLoopEx::wake() {
    // A task posted from the loop's own thread is seen before the loop next
    // waits: a notify there finds no waiter, yet can cost a system call.
    if (t_currentLoop != this)
        condition_.notify_one();
}

void ZVCMessageLoopEx::pushTimed(Task task, int64_t delay_ms) {
    int64_t delay_ns = delay_ms * 1000000;
    uint64_t now = NowNs();
    uint64_t due =
        delay_ns >= 0
            ? now + static_cast<uint64_t>(delay_ns)
            : (now > static_cast<uint64_t>(-delay_ns) ? now - static_cast<uint64_t>(-delay_ns) : 0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timed_.push_back({due, std::move(task)});
        std::push_heap(timed_.begin(), timed_.end(), LaterFirst());
    }
    wake();
}

void ZVCMessageLoopEx::quit() {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_.store(true, std::memory_order_release);
    condition_.notify_all();
}

void ZVCMessageLoopEx::join() {
    thread_.join();
}

void ZVCMessageLoopEx::run() {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (timed_.empty()) {
                condition_.wait(lock, [this] {
                    return quit_.load(std::memory_order_relaxed) || !immediate_.empty() ||
                           !timed_.empty();
                });
                // A timed task posted meanwhile is examined next cycle.
                if (immediate_.empty() && !quit_.load(std::memory_order_relaxed))
                    continue;
            } else if (quit_.load(std::memory_order_relaxed)) {
                timed_.clear();
                continue;
            } else {
                // A newly posted timed task does not shorten this wait.
                uint64_t due = timed_.front().due_ns;
                condition_.wait_until(lock, SteadyPoint(due), [this] {
                    return quit_.load(std::memory_order_relaxed) || !immediate_.empty();
                });
            }
            if (!immediate_.empty()) {
                task = std::move(immediate_.front());
                immediate_.pop_front();
            } else if (!timed_.empty() && timed_.front().due_ns < NowNs()) {
                std::pop_heap(timed_.begin(), timed_.end(), LaterFirst());
                task = std::move(timed_.back().task);
                timed_.pop_back();
            }
        }
        if (task)
            task();
        std::lock_guard<std::mutex> lock(mutex_);
        if (quit_.load(std::memory_order_relaxed) && immediate_.empty())
            return;
    }
}
