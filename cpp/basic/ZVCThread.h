// Named worker threads. ZVCThread runs one ZVCRunnable once per start, at
// once or after a delay, and can be joined; its state is shared between the
// handle and the running thread through a shared_ptr, so a handle may go
// while its thread runs on (the runnable is deleted once both are done with
// it).
// ZVCAbstractThread is a loop-style worker on top of it that calls
// threadLoop until it returns false or an exit is requested. Its owner
// keeps it for as long as the loop may run: going, it asks the loop to end
// and waits for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

class ZVCRunnable {
public:
    virtual ~ZVCRunnable() = default;
    virtual void run() = 0;
};

template <typename Callable>
class ZVCRunnableFunctor : public ZVCRunnable {
public:
    explicit ZVCRunnableFunctor(Callable callable) : callable_(std::move(callable)) {}
    void run() override { callable_(); }

private:
    Callable callable_;
};

// A wake-up with a time-out. A notification that finds no waiter is kept
// for the next wait, so a wake-up given while the waiter is busy is not
// lost.
class ZVCCondition {
public:
    // Returns when notified or after `timeout_ms` milliseconds, whichever
    // comes first (spurious wake-ups do not end it).
    void wait(int64_t timeout_ms);
    void notifyAll();

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    int waiters_ = 0;
    uint64_t generation_ = 0;
    bool pending_ = false;
};

class ZVCThread {
public:
    class SharedState;
    static constexpr size_t kNameSize = 128;

    // Takes the runnable (deleted with the shared state); the name is copied
    // (at most 127 characters; none when null).
    ZVCThread(ZVCRunnable* runnable, const char* name);
    template <typename Callable,
              typename = std::enable_if_t<!std::is_convertible<Callable, ZVCRunnable*>::value>>
    ZVCThread(Callable callable, const char* name)
        : ZVCThread(new ZVCRunnableFunctor<std::decay_t<Callable>>(std::move(callable)), name) {}
    // Drops the handle's reference; the thread, if it runs, goes on.
    virtual ~ZVCThread();
    ZVCThread(const ZVCThread&) = delete;
    ZVCThread& operator=(const ZVCThread&) = delete;

    // Runs the runnable once on a new thread; false (nothing changes) while
    // a previous start still runs.
    bool start();
    // The same after waiting `delay_ms` milliseconds on the new thread.
    bool startAfter(int delay_ms);
    // Ends the wait of a startAfter in progress: the runnable runs now.
    // Nothing when the thread is not waiting (a stop that must not sit out
    // a reconnect's delay calls it before join).
    void endDelay();
    // Waits for the thread to end: true when it has ended (at once when it
    // never ran or already ended); false when called on the thread itself.
    bool join();

private:
    bool startWithDelay(bool delayed, int delay_ms);
    std::shared_ptr<SharedState> state_;
};

class ZVCAbstractThread {
public:
    ZVCAbstractThread() = default;
    ZVCAbstractThread(const ZVCAbstractThread&) = delete;
    ZVCAbstractThread& operator=(const ZVCAbstractThread&) = delete;

    // Asks the loop to end and waits for it (see stop). A class whose
    // threadLoop uses its own members calls stop in its destructor first:
    // by the time this one runs they are gone.
    virtual ~ZVCAbstractThread();
    // Starts the loop on a thread named `name`: 0, or -1 when it runs
    // already (until its onThreadExit has returned). The object stays its
    // owner's.
    virtual int run(const char* name, int /*unused*/ = 0);
    // Asks the loop to end after the current threadLoop; does not wait.
    virtual void requestExit();
    // requestExit, then waits until the loop has ended (onThreadExit
    // included): true then, or at once when it never ran; false when
    // called on the loop's own thread, which cannot wait for itself. Not
    // to be called while another thread calls run.
    bool stop();
    virtual int readyToRun() { return 0; }
    virtual int onThreadExit() { return 0; }
    // One unit of work; false ends the loop.
    virtual bool threadLoop() = 0;

private:
    void loop();

    std::mutex mutex_;
    bool exit_requested_ = false;
    bool running_ = false;
    std::unique_ptr<ZVCThread> thread_;
};
