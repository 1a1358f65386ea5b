// Post-to-run latency and throughput of a quillon looper thread, against a
// plain queue of tasks behind a mutex and a condition variable served by one
// thread. Prints each figure and the ratio looper / plain (for latency,
// above 1 means slower; for throughput, below 1 means fewer tasks a second).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quillon/Handler.h"
#include "quillon/HandlerThread.h"

namespace {

using Clock = std::chrono::steady_clock;
using Task = std::function<void()>;

// The reference: one worker thread over a deque of tasks.
class PlainQueue {
public:
    PlainQueue() : worker_([this] { run(); }) {}
    ~PlainQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cond_.notify_one();
        worker_.join();
    }
    void post(Task task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cond_.notify_one();
    }

private:
    void run() {
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cond_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
                if (tasks_.empty())
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Task> tasks_;
    bool stop_ = false;
    std::thread worker_;
};

class LooperQueue {
public:
    LooperQueue() : thread_("bench") {
        thread_.Start();
        handler_ = std::make_shared<qln::Handler>(thread_.getLooper());
    }
    void post(Task task) { handler_->post(std::move(task)); }

private:
    qln::HandlerThread thread_;
    std::shared_ptr<qln::Handler> handler_;
};

class Latch {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cond_.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return done_; });
        done_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
};

// Median nanoseconds from post to the start of the task, the runner idle.
template <typename Queue>
double medianLatencyNs(int rounds) {
    Queue queue;
    Latch latch;
    std::vector<double> samples;
    samples.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        Clock::time_point ran;
        Clock::time_point posted = Clock::now();
        queue.post([&] {
            ran = Clock::now();
            latch.set();
        });
        latch.wait();
        samples.push_back(std::chrono::duration<double, std::nano>(ran - posted).count());
        // Let the runner go back to sleep, as between frames.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::nth_element(samples.begin(), samples.begin() + rounds / 2, samples.end());
    return samples[rounds / 2];
}

// Best of a few runs of tasks a second: one thread posts `count` tasks as
// fast as it can, the runner runs them.
template <typename Queue>
double tasksPerSecond(int count, int runs) {
    double best = 0;
    for (int r = 0; r < runs; ++r) {
        Queue queue;
        Latch latch;
        long sum = 0;
        Clock::time_point start = Clock::now();
        for (int i = 0; i < count; ++i)
            queue.post([&sum, i] { sum += i; });
        queue.post([&] { latch.set(); });
        latch.wait();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, count / seconds);
        if (sum != static_cast<long>(count) * (count - 1) / 2)
            std::fprintf(stderr, "lost tasks\n");
    }
    return best;
}

}  // namespace

int main() {
    constexpr int kRounds = 3000;
    constexpr int kTasks = 200000;
    constexpr int kRuns = 5;

    double looper_latency = medianLatencyNs<LooperQueue>(kRounds);
    double plain_latency = medianLatencyNs<PlainQueue>(kRounds);
    std::printf(
        "post-to-run latency (median of %d): looper %.1f us, plain mutex+condvar queue %.1f us, "
        "ratio %.2f\n",
        kRounds, looper_latency / 1000, plain_latency / 1000, looper_latency / plain_latency);

    double looper_rate = tasksPerSecond<LooperQueue>(kTasks, kRuns);
    double plain_rate = tasksPerSecond<PlainQueue>(kTasks, kRuns);
    std::printf(
        "throughput (best of %d, %d tasks): looper %.2f M tasks/s, plain mutex+condvar queue "
        "%.2f M tasks/s, ratio %.2f\n",
        kRuns, kTasks, looper_rate / 1e6, plain_rate / 1e6, looper_rate / plain_rate);
    return 0;
}
