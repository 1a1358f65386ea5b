#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qln {

// A named operating-system thread with a small state machine and an optional
// priority. Started at most once; the object must outlive its thread unless
// it is destroyed on that thread.
class Thread {
public:
    using Runnable = std::function<void()>;

    enum State : int32_t {
        kStateNew = 0,
        kStateStarting = 1,
        kStateRunning = 2,
        kStateFinished = 3,
    };

    // Creates the thread that runs `body`; throws std::system_error when the
    // system refuses. Replaceable so that a refusal can be reproduced.
    using Spawner = std::thread (*)(std::function<void()> body);
    static void setSpawner(Spawner spawner);  // nullptr: the standard one

    Thread(Runnable runnable, const std::string& name);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The body when no runnable was given.
    virtual void Run();

    void Start();
    // Names the calling thread (cut to the system's 15 characters).
    void set_name(const std::string& name);
    // p in [0, 1]: the integer part is the level above normal (0 or 1).
    bool setPriority(float priority);
    // The calling thread's id when `current`, otherwise this thread's.
    std::thread::id threadId(bool current) const;
    void join();

    int32_t state() const { return state_.load(std::memory_order_acquire); }
    const std::string& name() const { return name_; }

protected:
    // Called after the state became finished: when the body returned, or when
    // creating the thread failed (then on the starting thread). Set before
    // Start. Not a virtual call: it runs while a subclass may already be
    // going through its destructor.
    void setFinishedHook(std::function<void()> hook) { finished_hook_ = std::move(hook); }

private:
    void invoke();
    bool applyPriority(float priority);

    std::string name_;
    Runnable runnable_;
    std::function<void()> finished_hook_;
    // Guards thread_: Start records it while the new thread may already ask
    // for it (set_name).
    mutable std::mutex thread_mutex_;
    std::unique_ptr<std::thread> thread_;
    // Kept after the thread has been joined.
    std::thread::id thread_id_;
    std::atomic<int32_t> state_{kStateNew};
    std::atomic<float> priority_{0.0f};
    std::atomic<pid_t> tid_{0};
};

}  // namespace qln
