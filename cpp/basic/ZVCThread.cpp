#include "basic/ZVCThread.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>

// The state one ZVCThread shares with its running thread, guarded by a spin
// lock that is held only for a few field updates.
class ZVCThread::ZVCRunnableReference {
public:
    explicit ZVCRunnableReference(ZVCRunnable* owned) : runnable(owned) {}
    ~ZVCRunnableReference() {
        delete runnable;
        delete thread;
    }

    void lock() {
        while (spin.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
    }
    void unlock() { spin.clear(std::memory_order_release); }

    // Drops one reference under the lock (which it releases); the last one
    // frees the state.
    void releaseLocked() {
        bool last = --count == 0;
        unlock();
        if (last)
            delete this;
    }

    ZVCRunnable* runnable;
    int count = 0;
    std::thread* thread = nullptr;
    bool join_pending = false;
    bool ended = true;
    bool delaying = false;  // between the start and the end of the delay
    int delay_ms = INT_MAX;
    ZVCCondition wake;
    std::atomic_flag spin = ATOMIC_FLAG_INIT;
    char name[ZVCThread::kNameSize] = {};
};

namespace {

using Reference = ZVCThread::ZVCRunnableReference;

void ExitStep(Reference* reference) {
    reference->lock();
    reference->ended = true;
    if (!reference->join_pending && reference->thread) {
        reference->thread->detach();
        delete reference->thread;
        reference->thread = nullptr;
    }
    reference->join_pending = false;
    reference->releaseLocked();
}

void ThreadEntry(Reference* reference, bool delayed) {
    char name[ZVCThread::kNameSize];
    int delay_ms;
    reference->lock();
    memcpy(name, reference->name, sizeof(name));
    delay_ms = reference->delay_ms;
    reference->unlock();
    (void)name;  // kept with the thread for identification only
    if (delayed) {
        // Marked by the start: a wake-up that comes before the wait is kept
        // for it.
        reference->wake.wait(delay_ms);
        reference->lock();
        reference->delaying = false;
        reference->unlock();
    }
    reference->runnable->run();
    ExitStep(reference);
}

}  // namespace

void ZVCCondition::wait(int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending_) {
        pending_ = false;
        return;
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    uint64_t generation = generation_;
    ++waiters_;
    condition_.wait_until(lock, deadline, [&] { return generation_ != generation; });
    --waiters_;
}

void ZVCCondition::notifyAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiters_ == 0) {
        pending_ = true;
        return;
    }
    ++generation_;
    condition_.notify_all();
}

ZVCThread::ZVCThread(ZVCRunnable* runnable, const char* name)
    : reference_(new ZVCRunnableReference(runnable)) {
    reference_->count = 1;
    if (name) {
        strncpy(reference_->name, name, kNameSize - 1);
        reference_->name[kNameSize - 1] = 0;
    }
}

ZVCThread::~ZVCThread() {
    reference_->lock();
    reference_->releaseLocked();
}

bool ZVCThread::start() {
    return startWithDelay(false, 0);
}

bool ZVCThread::startAfter(int delay_ms) {
    return startWithDelay(true, delay_ms);
}

bool ZVCThread::startWithDelay(bool delayed, int delay_ms) {
    reference_->lock();
    if (!reference_->ended) {
        reference_->unlock();
        return false;
    }
    // A thread object left by an earlier run was joined: it can go.
    delete reference_->thread;
    reference_->thread = nullptr;
    reference_->ended = false;
    if (delayed)
        reference_->delay_ms = delay_ms;
    reference_->delaying = delayed;
    ++reference_->count;
    Reference* reference = reference_;
    reference_->thread = new std::thread(ThreadEntry, reference, delayed);
    reference_->unlock();
    return true;
}

void ZVCThread::endDelay() {
    reference_->lock();
    if (reference_->delaying)
        reference_->wake.notifyAll();
    reference_->unlock();
}

bool ZVCThread::join() {
    reference_->lock();
    if (reference_->thread && reference_->thread->get_id() == std::this_thread::get_id()) {
        reference_->unlock();
        return false;
    }
    if (reference_->ended) {
        reference_->unlock();
        return true;
    }
    reference_->join_pending = true;
    std::thread* thread = reference_->thread;
    reference_->unlock();
    if (!thread || !thread->joinable())
        return false;
    thread->join();
    return true;
}

ZVCAbstractThread::~ZVCAbstractThread() {
    std::lock_guard<std::mutex> guard(mutex_);
    delete thread_;
    thread_ = nullptr;
}

int ZVCAbstractThread::run(const char* name, int /*unused*/) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (running_)
        return -1;
    exit_requested_ = false;
    running_ = true;
    delete thread_;
    thread_ = new ZVCThread([this] { loop(); }, name);
    thread_->start();
    return 0;
}

void ZVCAbstractThread::requestExit() {
    std::lock_guard<std::mutex> guard(mutex_);
    exit_requested_ = true;
}

void ZVCAbstractThread::loop() {
    readyToRun();
    bool exit_requested;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        exit_requested = exit_requested_;
    }
    bool go_on = exit_requested ? false : threadLoop();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!go_on || exit_requested_) {
                exit_requested_ = true;
                running_ = false;
                break;
            }
            if (!running_)
                break;
        }
        go_on = threadLoop();
    }
    onThreadExit();
    delete this;
}
