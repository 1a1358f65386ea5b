#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "quillon/Thread.h"

namespace qln {

class Looper;

// A thread whose body prepares a looper and runs its message loop, so that
// other threads can post work to it. It finishes when its queue quits.
// A subclass that overrides Run or onLooperPrepared calls quit() and join()
// in its own destructor: the thread must not call into a half-destroyed
// object.
class HandlerThread : public Thread {
public:
    explicit HandlerThread(const std::string& name);
    // Quits the queue without running pending messages, then joins.
    ~HandlerThread() override;

    void Run() override;
    // On the new thread, once the looper is ready and before the loop runs.
    virtual void onLooperPrepared() {}

    // The thread's looper, waiting for it while the thread is starting or
    // running; empty for a thread never started, or finished.
    std::shared_ptr<Looper> getLooper();
    // Quits the queue, dropping pending messages; false without a looper or
    // when the queue had already quit.
    bool quit();

private:
    // Wakes callers of getLooper when no looper will come.
    void wakeLooperWaiters();

    std::mutex mutex_;
    std::condition_variable cond_;
    std::shared_ptr<Looper> looper_;
};

}  // namespace qln
