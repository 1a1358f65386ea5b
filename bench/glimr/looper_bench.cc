// Post-to-run latency and throughput of a quillon looper thread, against a
// plain queue of tasks behind a mutex and a condition variable served by one
// thread. The two are measured in turn, round after round, and each figure
// and the ratio looper / plain are printed as the median and range over the
// rounds (for latency, above 1 means slower; for throughput, below 1 means
// fewer tasks a second).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "peers/stats.h"
#include "peers/task_queue.h"
#include "quillon/Handler.h"
#include "quillon/HandlerThread.h"

namespace {

using Clock = std::chrono::steady_clock;
using Task = std::function<void()>;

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

double median(std::vector<double> samples) {
    return peers::Summarize(std::move(samples)).median;
}

// One round: a fresh looper and a fresh plain queue (their threads land on
// processors anew, which is where the two modes of latency come from), the
// two sampled in turn so that whatever else the machine does falls on both.
// The medians of the round, looper and plain.
std::pair<double, double> latencyRound(int samples) {
    LooperQueue looper;
    peers::PlainTaskQueue plain;
    peers::Latch latch;
    std::vector<double> ours, reference;
    for (int i = 0; i < samples; ++i) {
        ours.push_back(peers::PostToRunNs(looper, latch));
        // Let the runners go back to sleep, as between frames.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        reference.push_back(peers::PostToRunNs(plain, latch));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return {median(std::move(ours)), median(std::move(reference))};
}

// Tasks a second: one thread posts `count` tasks as fast as it can, the
// runner runs them.
template <typename Queue>
double tasksPerSecond(int count) {
    Queue queue;
    peers::Latch latch;
    long sum = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i)
        queue.post([&sum, i] { sum += i; });
    queue.post([&] { latch.Set(); });
    latch.Wait();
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
            plain = tasksPerSecond<peers::PlainTaskQueue>(kTasks);
            looper = tasksPerSecond<LooperQueue>(kTasks);
        } else {
            looper = tasksPerSecond<LooperQueue>(kTasks);
            plain = tasksPerSecond<peers::PlainTaskQueue>(kTasks);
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
