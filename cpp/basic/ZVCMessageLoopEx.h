// The per-object task thread of the SDK's pipeline objects: tasks posted
// from any thread run one at a time on the loop's thread, immediate ones in
// posting order and before timed ones that are due. A post hands back a
// future of the task's result, or an empty future once the loop was told to
// quit. After quit the queued immediate tasks still run, timed ones are
// dropped (their futures report a broken promise), and the thread ends.
//
// Owners stop a loop in this order: post a final task if needed, quit(),
// join(), destroy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

class ZVCMessageLoopEx {
public:
    // Starts the loop thread.
    ZVCMessageLoopEx();
    // Frees what is still queued without running it. A loop whose owner did
    // not join it is told to quit and joined here.
    ~ZVCMessageLoopEx();
    ZVCMessageLoopEx(const ZVCMessageLoopEx&) = delete;
    ZVCMessageLoopEx& operator=(const ZVCMessageLoopEx&) = delete;

    template <typename Callable>
    auto postTask(Callable&& callable)
        -> std::future<std::invoke_result_t<std::decay_t<Callable>>> {
        using Result = std::invoke_result_t<std::decay_t<Callable>>;
        if (quit_.load(std::memory_order_acquire))
            return std::future<Result>();
        auto task =
            std::make_shared<std::packaged_task<Result()>>(std::forward<Callable>(callable));
        std::future<Result> future = task->get_future();
        pushImmediate([task] { (*task)(); });
        return future;
    }

    // The same, run no earlier than `delay_ms` milliseconds from now.
    template <typename Callable>
    auto postTask(Callable&& callable, int64_t delay_ms)
        -> std::future<std::invoke_result_t<std::decay_t<Callable>>> {
        using Result = std::invoke_result_t<std::decay_t<Callable>>;
        if (quit_.load(std::memory_order_acquire))
            return std::future<Result>();
        auto task =
            std::make_shared<std::packaged_task<Result()>>(std::forward<Callable>(callable));
        std::future<Result> future = task->get_future();
        pushTimed([task] { (*task)(); }, delay_ms);
        return future;
    }

    // Sets the quit flag and wakes the loop; does not wait.
    void quit();
    // The standard thread join (std::system_error when not joinable or
    // called from the loop's own thread).
    void join();
    std::thread::id threadId() const { return thread_.get_id(); }

private:
    using Task = std::function<void()>;
    struct TimedTask {
        uint64_t due_ns;
        Task task;
    };
    struct LaterFirst {
        bool operator()(const TimedTask& a, const TimedTask& b) const {
            return a.due_ns > b.due_ns;
        }
    };

    void pushImmediate(Task task);
    void pushTimed(Task task, int64_t delay_ms);
    // Wakes the loop for a task just queued, unless the loop posted it.
    void wake();
    void run();

    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<Task> immediate_;
    std::vector<TimedTask> timed_;  // a min-heap by due time
    std::atomic<bool> quit_{false};
    std::thread thread_;
};
