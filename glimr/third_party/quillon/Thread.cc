/*
 * Wraps one operating-system thread that runs either the given runnable or the virtual Run body,
 * moving through the new, starting, running and finished states. Start creates the thread through
 * a process-wide spawner and records it under thread_mutex_. invoke then runs on the new thread:
 * it records the kernel id, names the thread, applies any priority stored before it ran, runs the
 * body and calls the finished hook. join and the destructor wait for the thread, except when they
 * are called on it.
 */
#include "quillon/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>

#include "quillon/Logger.h"

namespace qln {

namespace {

// Release in setSpawner and acquire in Start pair up, so a Start that runs after the store sees
// the new spawner.
std::atomic<Thread::Spawner> g_spawner{nullptr};

std::thread standardSpawner(std::function<void()> body) {
    return std::thread(std::move(body));
}

// Linux thread names hold 15 bytes.
constexpr size_t kMaxThreadName = 15;

}  // namespace

void Thread::setSpawner(Spawner spawner) {
    g_spawner.store(spawner, std::memory_order_release);
}

Thread::Thread(Runnable runnable, const std::string& name)
    : name_(name), runnable_(std::move(runnable)) {}

Thread::~Thread() {
    join();
    std::lock_guard<std::mutex> lock(thread_mutex_);
    // Destroyed on its own thread: that thread finishes by itself.
    if (thread_ && thread_->joinable())
        thread_->detach();
    thread_.reset();
}

void Thread::Run() {
    QLN_LOGD("Thread::Run()");
}

void Thread::Start() {
    {
        std::lock_guard<std::mutex> lock(thread_mutex_);
        // Once a thread exists, Start does nothing. After a spawner failure thread_ stays empty,
        // so a later Start tries again.
        if (thread_)
            return;
        state_.store(kStateStarting, std::memory_order_release);
        Spawner spawner = g_spawner.load(std::memory_order_acquire);
        if (spawner == nullptr)
            spawner = standardSpawner;
        try {
            // Assigned while the lock is held. The new thread's set_name takes the same lock, so
            // it can only look at thread_ after this assignment.
            thread_ = std::make_unique<std::thread>(spawner([this] { invoke(); }));
            thread_id_ = thread_->get_id();
            return;
        } catch (const std::system_error& e) {
            QLN_LOGW("Thread Create failed(Code=%d, Reason=%s)", e.code().value(),
                     e.code().message().c_str());
        }
    }
    // No thread will ever run: finish here so that nobody waits for it.
    state_.store(kStateFinished, std::memory_order_release);
    if (finished_hook_)
        finished_hook_();
}

void Thread::invoke() {
    QLN_LOGEV("[thread_start]%s", name_.c_str());
    tid_.store(gettid(), std::memory_order_release);
    state_.store(kStateRunning, std::memory_order_release);
    set_name(name_);
    float priority = priority_.load(std::memory_order_acquire);
    // Only a positive stored value is applied. The integer cut in applyPriority turns 0.5 into
    // level 0 and 1.0 into level 1.
    if (priority > 0)
        applyPriority(priority);
    if (runnable_) {
        runnable_();
    } else {
        Run();
    }
    state_.store(kStateFinished, std::memory_order_release);
    QLN_LOGEV("[thread_end]%s", name_.c_str());
    if (finished_hook_)
        finished_hook_();
}

void Thread::set_name(const std::string& name) {
    if (name.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(thread_mutex_);
        if (!thread_)
            QLN_LOGE("thread_ %s is null", name_.c_str());
    }
    // A 20-character name keeps its first 15 characters, because pthread_setname_np refuses longer
    // names.
    std::string cut = name.substr(0, kMaxThreadName);
    pthread_setname_np(pthread_self(), cut.c_str());
}

bool Thread::setPriority(float priority) {
    bool has_thread;
    {
        std::lock_guard<std::mutex> lock(thread_mutex_);
        has_thread = thread_ != nullptr;
    }
    int32_t state = state_.load(std::memory_order_acquire);
    // A running thread gets the level at once, and priority_ is left as it was. Before the thread
    // runs, the value is stored for invoke to apply.
    if (has_thread && state == kStateRunning)
        return applyPriority(priority);
    if (state == kStateFinished)
        return false;
    priority_.store(priority, std::memory_order_release);
    return true;
}

bool Thread::applyPriority(float priority) {
    if (!(priority >= 0.0f && priority <= 1.0f))
        return false;
    pid_t tid = tid_.load(std::memory_order_acquire);
    if (tid == 0)
        return false;
    // Level 0 is the normal nice value, level 1 one step above it; raising
    // needs the right to (CAP_SYS_NICE), else the system refuses.
    int level = static_cast<int>(priority);
    // Sets the nice value of this one thread, found by its kernel id. A negative value raises its
    // priority.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -level) == 0;
}

std::thread::id Thread::threadId(bool current) const {
    if (current)
        return std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(thread_mutex_);
    return thread_id_;
}

void Thread::join() {
    std::thread* thread;
    {
        std::lock_guard<std::mutex> lock(thread_mutex_);
        // Only the pointer is read under the lock. Joining while holding it would block the
        // thread's own set_name, which takes the same lock.
        thread = thread_.get();
    }
    if (thread == nullptr || !thread->joinable())
        return;
    // A thread cannot join itself, so the call returns. The destructor then detaches instead.
    if (thread->get_id() == std::this_thread::get_id())
        return;
    try {
        thread->join();
    } catch (const std::system_error&) {
    }
}

}  // namespace qln
