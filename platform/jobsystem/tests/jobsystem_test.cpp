// The job pool: parents finish after their children, retained jobs can be
// waited for from anywhere (also from inside a job), nothing queued is lost
// when the queue is full or the system goes, and jobs are freed once
// finished and let go of. Also under ThreadSanitizer.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jobsystem/JobSystem.h"
#include "peers/gate.h"

namespace {

using jobsystem::Job;
using jobsystem::JobSystem;

std::string ThreadName() {
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(JobSystem, DefaultWorkerCountIsHardwareThreadsLessOneAndAtLeastOne) {
    const unsigned hardware = std::thread::hardware_concurrency();
    EXPECT_EQ(JobSystem::defaultWorkerCount(), hardware > 1 ? hardware - 1 : 1u);
    JobSystem system;
    EXPECT_EQ(system.workerCount(),
              std::min(JobSystem::defaultWorkerCount(), JobSystem::kMaxWorkers));
    JobSystem three(3);
    EXPECT_EQ(three.workerCount(), 3u);
}

TEST(JobSystem, WaitingForParentWaitsForEveryChildAndFreesThem) {
    JobSystem system(3);
    std::atomic<int> done{0};
    std::mutex mutex;
    std::set<std::string> threads;
    Job* parent = system.createJob();
    for (int i = 0; i < 50; ++i) {
        // Children are run before their parent, as the frame loader does.
        system.run(system.createJob(parent, [&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(ThreadName());
            }
            done.fetch_add(1);
        }));
    }
    parent = system.runAndRetain(parent);
    system.waitAndRelease(parent);
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(done.load(), 50);
    for (const std::string& name : threads)
        EXPECT_EQ(name.rfind("jobsys-", 0), 0u) << name;
    EXPECT_EQ(system.liveJobs(), 0u);
}

TEST(JobSystem, ParentStaysUnfinishedWhileAChildIsHeld) {
    JobSystem system(2);
    peers::Gate gate;  // held: jobs wait at it until the test releases it
    gate.Hold();
    std::atomic<bool> parentDone{false};
    Job* parent = system.createJob(nullptr, [&] { parentDone = true; });
    system.run(system.createJob(parent, [&] { gate.Pass(); }));
    parent = system.runAndRetain(parent);
    EXPECT_TRUE(gate.WaitForWaiting(1));
    // The parent's own function may have run; the parent has not finished,
    // so its retained job is still alive along with the held child.
    EXPECT_EQ(system.liveJobs(), 2u);
    gate.Release();
    system.waitAndRelease(parent);
    EXPECT_TRUE(parentDone);
    EXPECT_EQ(system.liveJobs(), 0u);
}

TEST(JobSystem, JobsRunSideBySideOnTheWorkers) {
    // Each job waits until both stand at the gate: two workers must run
    // them at the same time for either to finish.
    JobSystem system(2);
    peers::Gate gate;
    gate.Hold();
    std::atomic<int> arrived{0};
    Job* parent = system.createJob();
    for (int i = 0; i < 2; ++i)
        system.run(system.createJob(parent, [&] {
            if (arrived.fetch_add(1) == 1)
                gate.Release();
            gate.Pass();
        }));
    parent = system.runAndRetain(parent);
    system.waitAndRelease(parent);
    EXPECT_EQ(arrived.load(), 2);
}

TEST(JobSystem, AJobWaitingForAnotherOnTheOnlyWorkerRunsItItself) {
    JobSystem system(1);
    std::atomic<bool> innerRan{false};
    Job* outer = system.createJob(nullptr, [&] {
        Job* inner = system.runAndRetain(system.createJob(nullptr, [&] { innerRan = true; }));
        system.waitAndRelease(inner);
    });
    outer = system.runAndRetain(outer);
    system.waitAndRelease(outer);
    EXPECT_TRUE(innerRan);
    EXPECT_EQ(system.liveJobs(), 0u);
}

TEST(JobSystem, FullQueueRunsTheJobOnTheCallerInsteadOfDroppingIt) {
    JobSystem system(1);
    peers::Gate gate;
    gate.Hold();
    std::atomic<int> done{0};
    Job* parent = system.createJob();
    system.run(system.createJob(parent, [&] { gate.Pass(); }));
    EXPECT_TRUE(gate.WaitForWaiting(1));  // the only worker is busy: the rest queue up
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> onCaller{0};
    for (size_t i = 0; i < JobSystem::kMaxQueuedJobs + 3; ++i)
        system.run(system.createJob(parent, [&] {
            if (std::this_thread::get_id() == caller)
                onCaller.fetch_add(1);
            done.fetch_add(1);
        }));
    EXPECT_EQ(onCaller.load(), 3);
    gate.Release();
    parent = system.runAndRetain(parent);
    system.waitAndRelease(parent);
    EXPECT_EQ(done.load(), int(JobSystem::kMaxQueuedJobs) + 3);
    EXPECT_EQ(system.liveJobs(), 0u);
}

TEST(JobSystem, OneThreadMayAdoptAndThenHelpsWhileItWaits) {
    JobSystem system(1, 1);
    EXPECT_TRUE(system.adopt());
    EXPECT_TRUE(system.adopt());  // again: still the one slot
    bool otherAdopted = true;
    std::thread other([&] { otherAdopted = system.adopt(); });
    other.join();
    EXPECT_FALSE(otherAdopted);

    // The only worker is held, so the job the adopted thread waits for can
    // only run on that thread.
    peers::Gate gate;
    gate.Hold();
    Job* blocker = system.runAndRetain(system.createJob(nullptr, [&] { gate.Pass(); }));
    EXPECT_TRUE(gate.WaitForWaiting(1));
    std::thread::id ranOn;
    Job* job =
        system.runAndRetain(system.createJob(nullptr, [&] { ranOn = std::this_thread::get_id(); }));
    system.waitAndRelease(job);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    gate.Release();
    system.waitAndRelease(blocker);

    system.emancipate();
    std::thread later([&] {
        otherAdopted = system.adopt();
        system.emancipate();
    });
    later.join();
    EXPECT_TRUE(otherAdopted);
}

TEST(JobSystem, AThrowingJobStillFinishesItsParent) {
    JobSystem system(2);
    std::atomic<int> done{0};
    Job* parent = system.createJob();
    system.run(system.createJob(parent, [] { throw std::runtime_error("decode failed"); }));
    system.run(system.createJob(parent, [&] { done.fetch_add(1); }));
    parent = system.runAndRetain(parent);
    system.waitAndRelease(parent);
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(system.liveJobs(), 0u);
}

TEST(JobSystem, GoingAwayRunsWhatIsStillQueued) {
    std::atomic<int> done{0};
    {
        // The gate outlives the system: the worker may still be on its way
        // out of pass() when the system starts going away.
        peers::Gate gate;
        gate.Hold();
        JobSystem system(1);
        system.run(system.createJob(nullptr, [&] { gate.Pass(); }));
        EXPECT_TRUE(gate.WaitForWaiting(1));
        for (int i = 0; i < 20; ++i)
            system.run(system.createJob(nullptr, [&] { done.fetch_add(1); }));
        gate.Release();
    }
    EXPECT_EQ(done.load(), 20);
}

TEST(JobSystem, NullJobsAreIgnored) {
    JobSystem system(1);
    system.run(nullptr);
    EXPECT_EQ(system.runAndRetain(nullptr), nullptr);
    Job* none = nullptr;
    system.waitAndRelease(none);
    EXPECT_EQ(system.liveJobs(), 0u);
}

}  // namespace
