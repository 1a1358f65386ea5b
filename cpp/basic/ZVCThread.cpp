#include "basic/ZVCThread.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <pthread.h>

// The state one ZVCThread shares with its running thread: the handle and
// each run hold it, and the last of them frees it (and the runnable). The
// lock is held only for a few field updates, never across a run or a join.
class ZVCThread::SharedState {
public:
    explicit SharedState(ZVCRunnable* owned) : runnable(owned) {}

    std::mutex mutex;
    std::unique_ptr<ZVCRunnable> runnable;
    std::unique_ptr<std::thread> thread;
    bool join_pending = false;
    bool ended = true;
    bool delaying = false;  // between the start and the end of the delay
    int delay_ms = INT_MAX;
    ZVCCondition wake;
    char name[ZVCThread::kNameSize] = {};
};

namespace {

using State = ZVCThread::SharedState;

// The longest thread name the system keeps, without its terminator.
constexpr size_t kThreadNameChars = 15;

// The run is over: a thread nobody joins is detached and its object goes.
void ExitStep(State& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.ended = true;
    if (!state.join_pending && state.thread) {
        state.thread->detach();
        state.thread.reset();
    }
    state.join_pending = false;
}

// The run holds its own reference, so the handle may go meanwhile.
void ThreadEntry(std::shared_ptr<State> state, bool delayed) {
    int delay_ms;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        delay_ms = state->delay_ms;
        name = state->name;
    }
    // Named as the system lists threads, so a profile or top tells them
    // apart (the system keeps the first 15 characters).
    if (!name.empty())
        pthread_setname_np(pthread_self(), name.substr(0, kThreadNameChars).c_str());
    if (delayed) {
        // Marked by the start: a wake-up that comes before the wait is kept
        // for it.
        state->wake.wait(delay_ms);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->delaying = false;
    }
    state->runnable->run();
    ExitStep(*state);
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
    : state_(std::make_shared<SharedState>(runnable)) {
    if (name) {
        strncpy(state_->name, name, kNameSize - 1);
        state_->name[kNameSize - 1] = 0;
    }
}

ZVCThread::~ZVCThread() = default;

bool ZVCThread::start() {
    return startWithDelay(false, 0);
}

bool ZVCThread::startAfter(int delay_ms) {
    return startWithDelay(true, delay_ms);
}

bool ZVCThread::startWithDelay(bool delayed, int delay_ms) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->ended)
        return false;
    // A thread object left by an earlier run was joined: it can go.
    state_->thread.reset();
    state_->ended = false;
    if (delayed)
        state_->delay_ms = delay_ms;
    state_->delaying = delayed;
    state_->thread = std::make_unique<std::thread>(ThreadEntry, state_, delayed);
    return true;
}

void ZVCThread::endDelay() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->delaying)
        state_->wake.notifyAll();
}

bool ZVCThread::join() {
    std::thread* thread;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->thread && state_->thread->get_id() == std::this_thread::get_id())
            return false;
        if (state_->ended)
            return true;
        state_->join_pending = true;
        thread = state_->thread.get();
    }
    if (!thread || !thread->joinable())
        return false;
    thread->join();
    return true;
}

ZVCAbstractThread::~ZVCAbstractThread() {
    stop();
}

int ZVCAbstractThread::run(const char* name, int /*unused*/) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (running_)
        return -1;
    // An earlier loop has returned (running_ is cleared last); its thread
    // has at most its exit step left, which touches nothing of this object.
    if (thread_)
        thread_->join();
    exit_requested_ = false;
    running_ = true;
    thread_ = std::make_unique<ZVCThread>([this] { loop(); }, name);
    thread_->start();
    return 0;
}

void ZVCAbstractThread::requestExit() {
    std::lock_guard<std::mutex> guard(mutex_);
    exit_requested_ = true;
}

bool ZVCAbstractThread::stop() {
    ZVCThread* thread;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        exit_requested_ = true;
        thread = thread_.get();
    }
    // Joined outside the lock: the loop takes it between its calls.
    return thread == nullptr || thread->join();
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
                break;
            }
        }
        go_on = threadLoop();
    }
    onThreadExit();
    // The last touch of this object on its thread: from here on the owner
    // may start it again or let it go.
    std::lock_guard<std::mutex> guard(mutex_);
    running_ = false;
}
