// The job pool: one queue under one lock, workers that sleep on a
// condition variable, and jobs counted twice: `pending` (its own function
// plus unfinished children) decides when it has finished, `holds` (the
// system's until it finishes, plus one per runAndRetain) when it is freed.
#include "jobsystem/JobSystem.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace jobsystem {

struct Job {
    JobSystem::JobFunction function;
    Job* parent = nullptr;
    std::atomic<int32_t> pending{1};
    std::atomic<int32_t> holds{1};
    bool finished = false;  // guarded by the system's mutex
};

namespace {

// The system the calling thread works for (a worker) or was adopted by.
thread_local const JobSystem* tlsParticipantOf = nullptr;

void nameThread(size_t index) {
    char name[16];  // Linux keeps 15 characters
    std::snprintf(name, sizeof(name), "jobsys-%zu", index);
    pthread_setname_np(pthread_self(), name);
}

}  // namespace

size_t JobSystem::defaultWorkerCount() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 1 ? hardware - 1 : 1;
}

JobSystem::JobSystem(size_t workerCount, size_t adoptableThreads) : adoptable_(adoptableThreads) {
    if (workerCount == 0)
        workerCount = defaultWorkerCount();
    if (workerCount > kMaxWorkers)
        workerCount = kMaxWorkers;
    workers_.reserve(workerCount);
    for (size_t i = 0; i < workerCount; ++i)
        workers_.emplace_back([this, i] { workerLoop(i); });
}

JobSystem::~JobSystem() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        exiting_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

Job* JobSystem::createJob(Job* parent, JobFunction function) {
    Job* job = new Job;
    job->function = std::move(function);
    job->parent = parent;
    if (parent != nullptr)
        parent->pending.fetch_add(1, std::memory_order_relaxed);
    liveJobs_.fetch_add(1, std::memory_order_relaxed);
    return job;
}

void JobSystem::run(Job* job) {
    if (job == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.size() < kMaxQueuedJobs && !exiting_) {
            queue_.push_back(job);
            job = nullptr;
        }
    }
    if (job == nullptr) {
        changed_.notify_all();
        return;
    }
    // The queue is full (or the system is going): the work is not dropped.
    execute(job);
}

Job* JobSystem::runAndRetain(Job* job) {
    if (job == nullptr)
        return nullptr;
    job->holds.fetch_add(1, std::memory_order_relaxed);
    run(job);
    return job;
}

void JobSystem::waitAndRelease(Job*& job) {
    if (job == nullptr)
        return;
    const bool helps = participates();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!job->finished) {
        if (helps && !queue_.empty()) {
            Job* next = queue_.front();
            queue_.pop_front();
            lock.unlock();
            execute(next);
            lock.lock();
            continue;
        }
        changed_.wait(lock);
    }
    lock.unlock();
    release(job);
    job = nullptr;
}

bool JobSystem::adopt() {
    if (tlsParticipantOf == this)
        return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (tlsParticipantOf != nullptr || adopted_ >= adoptable_)
        return false;
    ++adopted_;
    tlsParticipantOf = this;
    return true;
}

void JobSystem::emancipate() {
    if (tlsParticipantOf != this)
        return;
    for (const std::thread& worker : workers_)
        if (worker.get_id() == std::this_thread::get_id())
            return;  // a worker stays one
    std::lock_guard<std::mutex> lock(mutex_);
    --adopted_;
    tlsParticipantOf = nullptr;
}

bool JobSystem::participates() const {
    return tlsParticipantOf == this;
}

void JobSystem::workerLoop(size_t index) {
    nameThread(index);
    tlsParticipantOf = this;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !queue_.empty() || exiting_; });
        if (queue_.empty())
            return;  // exiting, and everything queued has been taken
        Job* job = queue_.front();
        queue_.pop_front();
        lock.unlock();
        execute(job);
        lock.lock();
    }
}

void JobSystem::execute(Job* job) {
    if (job->function) {
        try {
            job->function();
        } catch (const std::exception& e) {
            // A job has no one to report to: its parent still finishes.
            std::fprintf(stderr, "jobsystem: a job threw: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "jobsystem: a job threw\n");
        }
        job->function = nullptr;  // what it captured goes now, not with the job
    }
    finish(job);
}

void JobSystem::finish(Job* job) {
    while (job != nullptr && job->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Job* parent = job->parent;
        {
            // The system's hold goes before a waiter can see the job
            // finished, so that once waitAndRelease returns the job is
            // freed (unless someone else retained it).
            std::lock_guard<std::mutex> lock(mutex_);
            job->finished = true;
            release(job);
        }
        changed_.notify_all();
        job = parent;
    }
}

void JobSystem::release(Job* job) {
    if (job->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete job;
        liveJobs_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

}  // namespace jobsystem
