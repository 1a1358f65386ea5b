// The I/O loop behind netkit::Thread: one poll() over a wake-up eventfd and
// the watched descriptors, with the earliest delayed task's due time as its
// time-out.
#include "netkit/thread.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "netkit/log.h"
#include "netkit/time.h"

namespace netkit {

class IOLoop {
public:
    // The eventfd is non-blocking so draining it stops at EAGAIN; if it cannot be created, ok() is
    // false.
    explicit IOLoop(MicrosClock clock)
        : clock_(std::move(clock)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~IOLoop() {
        if (wake_fd_ >= 0)
            close(wake_fd_);
    }

    bool ok() const { return wake_fd_ >= 0; }

    // Returns false once Quit has run. Delayed tasks are keyed by (due time, sequence), so equal
    // due times run in posting order; e.g. a clock at 7,000,000 us and a 40 ms delay give due
    // 7,040,000. Waking after unlocking makes poll recompute its time-out.
    bool Post(const char* location, Task task, int64_t delay_ms) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (quit_)
                return false;
            if (delay_ms <= 0) {
                immediate_.push_back({location, std::move(task)});
            } else {
                int64_t due = clock_() + delay_ms * 1000;
                delayed_.emplace(std::make_pair(due, sequence_++),
                                 PendingTask{location, std::move(task)});
            }
        }
        Wake();
        return true;
    }

    void Quit() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        Wake();
    }

    // False before Run, since the default thread id matches no thread.
    bool OnLoopThread() const { return std::this_thread::get_id() == thread_id_.load(); }

    // current_ is thread-local, so IOWatcher only finds this loop from its own thread. The poll
    // set is rebuilt each round from watchers_, with the eventfd first, so watch changes apply
    // next round.
    void Run() {
        thread_id_.store(std::this_thread::get_id());
        current_ = this;
        std::vector<pollfd> fds;
        for (;;) {
            int timeout = RunReadyTasks();
            if (timeout == kQuit)
                break;
            fds.clear();
            fds.push_back({wake_fd_, POLLIN, 0});
            for (const auto& w : watchers_)
                fds.push_back({w.first, w.second.events, 0});
            int n = poll(fds.data(), fds.size(), timeout);
            if (n < 0 && errno != EINTR) {
                NETKIT_LOG(LOG_ERROR, "poll failed: errno %d", errno);
                break;
            }
            // A time-out or EINTR goes straight back to running due tasks.
            if (n <= 0)
                continue;
            // Drains the eventfd; the non-blocking read stops once it is empty.
            if (fds[0].revents) {
                uint64_t count;
                while (read(wake_fd_, &count, sizeof(count)) > 0) {
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                // A callback may unwatch or replace any watcher: look it up
                // again and hold a copy while it runs.
                auto it = watchers_.find(fds[i].fd);
                if (it == watchers_.end())
                    continue;
                auto ready = it->second.ready;
                ready(fds[i].revents);
            }
        }
        // Immediate tasks posted before the stop still run (they release
        // objects that live on this thread); delayed ones are dropped.
        RunImmediateTasks();
        // Leftover watchers are discarded; their callbacks never run again.
        watchers_.clear();
        current_ = nullptr;
    }

    static IOLoop* Current() { return current_; }

    struct Watcher {
        short events;
        std::function<void(short)> ready;
    };
    // One watcher per descriptor: Watch replaces an existing entry.
    std::map<int, Watcher> watchers_;

private:
    // Below poll's -1 (wait forever) and any real time-out.
    static constexpr int kQuit = -2;
    struct PendingTask {
        const char* location;
        Task task;
    };

    void Wake() {
        uint64_t one = 1;
        ssize_t ignored = write(wake_fd_, &one, sizeof(one));
        (void)ignored;
    }

    // Runs what is due; the poll time-out until the next delayed task (-1:
    // none), or kQuit.
    int RunReadyTasks() {
        std::deque<PendingTask> batch;
        int timeout = -1;
        {
            // Tasks are gathered under the lock but run outside it, so a task may Post without
            // deadlocking.
            std::lock_guard<std::mutex> lock(mutex_);
            if (quit_)
                return kQuit;
            int64_t now = clock_();
            // Due delayed tasks join the batch ahead of the immediate ones.
            while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
                batch.push_back(std::move(delayed_.begin()->second));
                delayed_.erase(delayed_.begin());
            }
            for (auto& t : immediate_)
                batch.push_back(std::move(t));
            immediate_.clear();
            if (!delayed_.empty()) {
                int64_t wait_us = delayed_.begin()->first.first - now;
                // Rounded up so poll never wakes early and spins: 1,500 us gives (1500 + 999) /
                // 1000 = 2 ms.
                timeout = static_cast<int>((wait_us + 999) / 1000);
            }
        }
        for (auto& t : batch)
            t.task();
        if (!batch.empty())
            return 0;  // tasks may have posted more or changed the watchers
        return timeout;
    }

    // Repeats until the queue is empty, clearing delayed tasks each round so none of them ever
    // runs after Quit.
    void RunImmediateTasks() {
        for (;;) {
            std::deque<PendingTask> batch;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                batch.swap(immediate_);
                delayed_.clear();
            }
            if (batch.empty())
                return;
            for (auto& t : batch)
                t.task();
        }
    }

    const MicrosClock clock_;
    int wake_fd_;
    std::mutex mutex_;
    bool quit_ = false;
    uint64_t sequence_ = 0;
    std::deque<PendingTask> immediate_;
    std::map<std::pair<int64_t, uint64_t>, PendingTask> delayed_;
    // Atomic because OnLoopThread is called from other threads.
    std::atomic<std::thread::id> thread_id_{};
    static thread_local IOLoop* current_;
};

thread_local IOLoop* IOLoop::current_ = nullptr;

bool TaskRunner::PostTask(const char* location, Task task) {
    return loop_->Post(location, std::move(task), 0);
}

bool TaskRunner::PostDelayedTask(const char* location, Task task, int64_t delay_ms) {
    return loop_->Post(location, std::move(task), delay_ms);
}

bool TaskRunner::RunsTasksOnCurrentThread() const {
    return loop_->OnLoopThread();
}

// False off the loop thread or for a negative descriptor; the events take effect at the loop's
// next poll.
bool IOWatcher::Watch(int fd, short events, std::function<void(short)> ready) {
    IOLoop* loop = IOLoop::Current();
    if (!loop || fd < 0)
        return false;
    loop->watchers_[fd] = IOLoop::Watcher{events, std::move(ready)};
    return true;
}

// Does nothing off the loop thread.
void IOWatcher::Unwatch(int fd) {
    IOLoop* loop = IOLoop::Current();
    if (loop)
        loop->watchers_.erase(fd);
}

// Without a clock, NowMicros is used.
Thread::Thread(std::string name, MicrosClock clock)
    : name_(std::move(name)), clock_(clock ? std::move(clock) : MicrosClock(NowMicros)) {}

Thread::~Thread() {
    Stop();
}

// False if already started or the eventfd failed. The loop is shared by the thread and the
// TaskRunner, so posting after Stop finds it and gets false. The name is cut to 15 characters, the
// Linux thread-name limit without its terminator.
bool Thread::StartWithIOLoop() {
    if (thread_.joinable())
        return false;
    auto loop = std::make_shared<IOLoop>(clock_);
    if (!loop->ok())
        return false;
    loop_ = loop;
    runner_.reset(new TaskRunner(loop));
    std::string system_name = name_.substr(0, 15);
    thread_ = std::thread([loop, system_name] {
        pthread_setname_np(pthread_self(), system_name.c_str());
        loop->Run();
    });
    return true;
}

// Quit lets queued immediate tasks run before join returns; delayed ones are dropped.
void Thread::Stop() {
    if (!thread_.joinable())
        return;
    loop_->Quit();
    thread_.join();
}

}  // namespace netkit
