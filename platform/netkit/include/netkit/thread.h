// The kit's thread: a named thread running an I/O loop over poll(), with a
// task queue that any thread may post to, immediate or delayed. Tasks run in
// the order they were posted (delayed ones once due, in order of their due
// time); descriptors watched by objects living on the thread are served
// between tasks. poll(), not select(): select breaks above 1024
// descriptors.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace netkit {

using Task = std::function<void()>;
// Monotonic microseconds; the delayed tasks' due times are read on it.
using MicrosClock = std::function<int64_t()>;

class IOLoop;

// Posts to one loop. Holders may outlive the loop: posts then return false
// and the task is dropped.
class TaskRunner {
public:
    // `location` names the poster, for the kit's log; a string literal.
    bool PostTask(const char* location, Task task);
    bool PostDelayedTask(const char* location, Task task, int64_t delay_ms);
    bool RunsTasksOnCurrentThread() const;

private:
    friend class Thread;
    friend class IOLoop;
    explicit TaskRunner(std::shared_ptr<IOLoop> loop) : loop_(std::move(loop)) {}
    std::shared_ptr<IOLoop> loop_;
};

// The loop of the calling thread's watchers. Only the loop's own thread
// calls these.
class IOWatcher {
public:
    // Calls `ready` with poll's revents while `fd` is ready for `events`
    // (POLLIN, POLLOUT); a second call for the same descriptor replaces the
    // first.
    static bool Watch(int fd, short events, std::function<void(short revents)> ready);
    static void Unwatch(int fd);
};

class Thread {
public:
    // The name the system shows is cut to 15 characters. `clock` times the
    // delayed tasks (NowMicros when empty); a test's own clock only moves
    // when the test moves it, and a post after each move wakes the loop to
    // run what became due.
    explicit Thread(std::string name, MicrosClock clock = {});
    // Stops the thread when it runs.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the thread with its I/O loop; false when it runs already or the
    // system refused.
    bool StartWithIOLoop();
    // Runs the immediate tasks already posted, drops the delayed ones, ends
    // the loop and joins the thread. Not from the thread itself.
    void Stop();
    bool IsRunning() const { return thread_.joinable(); }
    const std::string& name() const { return name_; }
    std::shared_ptr<TaskRunner> task_runner() const { return runner_; }

private:
    std::string name_;
    MicrosClock clock_;
    std::shared_ptr<IOLoop> loop_;
    std::shared_ptr<TaskRunner> runner_;
    std::thread thread_;
};

}  // namespace netkit
