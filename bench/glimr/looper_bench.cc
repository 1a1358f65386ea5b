// Post-to-run latency and throughput of a quillon looper thread, against a
// plain queue of tasks behind a mutex and a condition variable served by one
// thread. The two are measured in turn, round after round, and each figure
// and the ratio looper / plain are printed as the median and range over the
// rounds (for latency, above 1 means slower; for throughput, below 1 means
// fewer tasks a second).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "peers/stats.h"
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

// Nanoseconds from post to the start of the task, the runner idle.
template <typename Queue>
double latencyNs(Queue& queue, Latch& latch) {
    Clock::time_point ran;
    const Clock::time_point posted = Clock::now();
    queue.post([&] {
        ran = Clock::now();
        latch.set();
    });
    latch.wait();
    return std::chrono::duration<double, std::nano>(ran - posted).count();
}

double median(std::vector<double> samples) {
    return peers::Summarize(std::move(samples)).median;
}

// One round: a fresh looper and a fresh plain queue (their threads land on
// processors anew, which is where the two modes of latency come from), the
// two sampled in turn so that whatever else the machine does falls on both.
// The medians of the round, looper and plain.
std::pair<double, double> latencyRound(int samples) {
    LooperQueue looper;
    PlainQueue plain;
    Latch latch;
    std::vector<double> ours, reference;
    for (int i = 0; i < samples; ++i) {
        ours.push_back(latencyNs(looper, latch));
        // Let the runners go back to sleep, as between frames.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        reference.push_back(latencyNs(plain, latch));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return {median(std::move(ours)), median(std::move(reference))};
}

// Tasks a second: one thread posts `count` tasks as fast as it can, the
// runner runs them.
template <typename Queue>
double tasksPerSecond(int count) {
    Queue queue;
    Latch latch;
    long sum = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i)
        queue.post([&sum, i] { sum += i; });
    queue.post([&] { latch.set(); });
    latch.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (sum != static_cast<long>(count) * (count - 1) / 2)
        std::fprintf(stderr, "lost tasks\n");
    return count / seconds;
}

}  // namespace

int main() {
    constexpr int kRounds = 15;
    constexpr int kSamples = 400;  // of each, a round
    constexpr int kTasks = 200000;

    std::vector<double> looper_us, plain_us, latency_ratio;
    for (int round = 0; round < kRounds; ++round) {
        const auto [looper, plain] = latencyRound(kSamples);
        looper_us.push_back(looper / 1000);
        plain_us.push_back(plain / 1000);
        latency_ratio.push_back(looper / plain);
    }
    std::printf("post-to-run latency, the medians of %d rounds of %d posts to each, in turn:\n",
                kRounds, kSamples);
    std::printf("  looper                           %s\n",
                peers::Describe(peers::Summarize(looper_us), 1, "us").c_str());
    std::printf("  plain mutex+condvar queue        %s\n",
                peers::Describe(peers::Summarize(plain_us), 1, "us").c_str());
    std::printf("  ratio looper / plain             %s\n",
                peers::Describe(peers::Summarize(latency_ratio)).c_str());

    // The two alternate, and which goes first alternates too.
    std::vector<double> looper_rate, plain_rate, rate_ratio;
    for (int round = 0; round < kRounds; ++round) {
        double looper = 0, plain = 0;
        if (round % 2) {
            plain = tasksPerSecond<PlainQueue>(kTasks);
            looper = tasksPerSecond<LooperQueue>(kTasks);
        } else {
            looper = tasksPerSecond<LooperQueue>(kTasks);
            plain = tasksPerSecond<PlainQueue>(kTasks);
        }
        looper_rate.push_back(looper / 1e6);
        plain_rate.push_back(plain / 1e6);
        rate_ratio.push_back(looper / plain);
    }
    std::printf("throughput, %d rounds of %d tasks to each, in turn:\n", kRounds, kTasks);
    std::printf("  looper                           %s\n",
                peers::Describe(peers::Summarize(looper_rate), 2, "M tasks/s").c_str());
    std::printf("  plain mutex+condvar queue        %s\n",
                peers::Describe(peers::Summarize(plain_rate), 2, "M tasks/s").c_str());
    std::printf("  ratio looper / plain             %s\n",
                peers::Describe(peers::Summarize(rate_ratio)).c_str());
    return 0;
}
