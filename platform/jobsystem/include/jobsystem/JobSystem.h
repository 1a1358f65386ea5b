// Background jobs on a small pool of worker threads. A job is a function
// with an optional parent; a job is finished once its function has run and
// every child it was given has finished, so waiting for a parent waits for
// the whole tree under it. Error rule: calls never throw; a null job given
// to run, runAndRetain or waitAndRelease is ignored.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace jobsystem {

struct Job;

class JobSystem {
public:
    using JobFunction = std::function<void()>;

    // Jobs that may wait in the queue; run() executes a job on the calling
    // thread instead of queueing it beyond this, so memory stays bounded
    // whatever the callers submit.
    static constexpr size_t kMaxQueuedJobs = 4096;
    // Workers are capped: more threads than this buy nothing for decoding
    // and each one holds a stack.
    static constexpr size_t kMaxWorkers = 32;

    // The hardware threads less one (the caller's own), at least one.
    static size_t defaultWorkerCount();

    // workerCount 0 takes defaultWorkerCount(). adoptableThreads is the
    // number of outside threads that may adopt() at the same time.
    explicit JobSystem(size_t workerCount = 0, size_t adoptableThreads = 1);
    // Runs what is still queued, then joins the workers. Waiting on this
    // system must have ended before it goes.
    ~JobSystem();
    JobSystem(const JobSystem&) = delete;
    JobSystem& operator=(const JobSystem&) = delete;

    // A new job, not yet queued. With a parent, the parent does not finish
    // before this job has; the parent must not have finished yet. An empty
    // function makes a job that only gathers children. Every created job is
    // to be run (or runAndRetain) exactly once.
    Job* createJob(Job* parent = nullptr, JobFunction function = {});
    // Queues the job; the caller may not touch it afterwards.
    void run(Job* job);
    // Queues the job and keeps a hold on it for waitAndRelease.
    Job* runAndRetain(Job* job);
    // Blocks until the retained job (and all its children) has finished,
    // lets go of the hold and sets `job` to null. A worker or an adopted
    // thread runs queued jobs while it waits, so waiting from inside a job
    // cannot starve the pool.
    void waitAndRelease(Job*& job);

    // Makes the calling thread take part in the work while it waits; false
    // when every adoptable slot is taken. Adopting twice is harmless.
    bool adopt();
    // Gives the calling thread's slot back (nothing for other threads).
    void emancipate();

    size_t workerCount() const { return workers_.size(); }
    // Jobs created and not yet freed; a job is freed once it has finished
    // and is no longer retained (by the time waitAndRelease returns, for
    // the job it waited for).
    size_t liveJobs() const { return liveJobs_.load(std::memory_order_acquire); }

private:
    void workerLoop(size_t index);
    void execute(Job* job);
    void finish(Job* job);
    void release(Job* job);
    bool participates() const;

    // queue_, exiting_, adopted_ and every Job::finished are guarded by
    // mutex_; changed_ is signalled when a job is queued or finishes.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job*> queue_;
    bool exiting_ = false;
    size_t adopted_ = 0;
    const size_t adoptable_;
    std::vector<std::thread> workers_;
    std::atomic<size_t> liveJobs_{0};
};

}  // namespace jobsystem
