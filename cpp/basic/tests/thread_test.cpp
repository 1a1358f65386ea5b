// Named worker threads, loop-style workers and the wake-up they wait on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "basic/ZVCThread.h"
#include "peers/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counts its runs and its deletion.
class CountingRunnable : public ZVCRunnable {
public:
    // The counters belong to the test so that they outlive the runnable. The default gate is an
    // invalid shared_future, so run() does not block.
    CountingRunnable(std::atomic<int>* runs, std::atomic<bool>* deleted,
                     std::shared_future<void> gate = {})
        : runs_(runs), deleted_(deleted), gate_(std::move(gate)) {}
    // The test watches this flag to learn when the runnable has been deleted.
    ~CountingRunnable() override { *deleted_ = true; }
    void run() override {
        if (gate_.valid())
            gate_.wait();
        ++*runs_;
    }

private:
    std::atomic<int>* runs_;
    std::atomic<bool>* deleted_;
    std::shared_future<void> gate_;
};

// join must wait through both the 3,000 ms delay and the run itself.
TEST(NamedThread, DelayedStartRunsAfterTheDelayAndJoinWaitsForIt) {
    std::atomic<int> runs{0};
    std::atomic<bool> deleted{false};
    ZVCThread thread(new CountingRunnable(&runs, &deleted), "rtmp_send_thread");
    Clock::time_point started = Clock::now();
    ASSERT_TRUE(thread.startAfter(3000));
    EXPECT_TRUE(thread.join());
    EXPECT_GE(Clock::now() - started, milliseconds(3000));
    EXPECT_EQ(runs, 1);
}

TEST(NamedThread, EndingTheDelayRunsTheRunnableAtOnce) {
    std::atomic<int> runs{0};
    std::atomic<bool> deleted{false};
    ZVCThread thread(new CountingRunnable(&runs, &deleted), "rtmp_recv_thread");
    Clock::time_point started = Clock::now();
    ASSERT_TRUE(thread.startAfter(600000));
    // Ending the delay makes the runnable start at once instead of after ten minutes.
    thread.endDelay();
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(runs, 1);
    // Far below the ten minutes asked for, however slow the machine.
    EXPECT_LT(Clock::now() - started, milliseconds(120000));
    // Without a wait in progress it changes nothing.
    thread.endDelay();
    // The same runnable is reused by a plain start after join, so runs reaches 2.
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(runs, 2);
}

// While the runnable is blocked on its gate, both start and startAfter are refused. After join a
// start is accepted again.
TEST(NamedThread, SecondStartIsRefusedWhileRunningAndAllowedAfterJoin) {
    std::atomic<int> runs{0};
    std::atomic<bool> deleted{false};
    std::promise<void> release;
    ZVCThread thread(new CountingRunnable(&runs, &deleted, release.get_future().share()),
                     "x264EncoderThread");
    ASSERT_TRUE(thread.start());
    EXPECT_FALSE(thread.start());
    EXPECT_FALSE(thread.startAfter(10));
    release.set_value();
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(runs, 2);
    // An ended thread joins at once.
    EXPECT_TRUE(thread.join());
    // Through joins and restarts the handle keeps the runnable alive.
    EXPECT_FALSE(deleted);
}

TEST(NamedThread, JoinOfAHandleNeverStartedReturnsAtOnce) {
    ZVCThread thread([] {}, nullptr);
    EXPECT_TRUE(thread.join());
}

// The thread waits on ready because handle is assigned only after construction. A join called from
// the thread itself must return false.
TEST(NamedThread, JoinFromTheThreadItselfIsRefused) {
    std::promise<bool> joined_itself;
    ZVCThread* handle = nullptr;
    std::promise<void> handle_ready;
    auto ready = handle_ready.get_future().share();
    ZVCThread thread(
        [&, ready] {
            ready.wait();
            joined_itself.set_value(handle->join());
        },
        "self");
    handle = &thread;
    ASSERT_TRUE(thread.start());
    handle_ready.set_value();
    EXPECT_FALSE(joined_itself.get_future().get());
    EXPECT_TRUE(thread.join());
}

// Destroying the handle neither joins nor deletes the runnable, which is deleted only after its
// run ends.
TEST(NamedThread, DestroyedHandleLeavesItsThreadRunning) {
    std::atomic<int> runs{0};
    std::atomic<bool> deleted{false};
    std::promise<void> release;
    {
        ZVCThread thread(new CountingRunnable(&runs, &deleted, release.get_future().share()),
                         "ScreenCaptureThread");
        ASSERT_TRUE(thread.start());
    }
    EXPECT_FALSE(deleted);
    release.set_value();
    // The runnable finishes and goes with the thread's last reference.
    EXPECT_TRUE(peers::WaitUntil([&] { return deleted.load(); }));
    EXPECT_EQ(runs, 1);
}

TEST(NamedThread, LongNameIsCutAndNullNameAllowed) {
    std::string name(300, 'n');
    std::atomic<int> runs{0};
    ZVCThread named([&] { ++runs; }, name.c_str());
    ZVCThread unnamed([&] { ++runs; }, nullptr);
    ASSERT_TRUE(named.start());
    ASSERT_TRUE(unnamed.start());
    EXPECT_TRUE(named.join());
    EXPECT_TRUE(unnamed.join());
    EXPECT_EQ(runs, 2);
}

// These counters are atomic because the worker thread updates them while the test polls them.
struct Calls {
    std::atomic<int> ready{0};
    std::atomic<int> loops{0};
    std::atomic<int> exits{0};
    std::atomic<int> destroyed{0};
};

class Worker : public ZVCAbstractThread {
public:
    // A negative count loops forever in 1 ms steps until stopped. A count of n makes threadLoop
    // return false on the n-th call: with 2, the first call returns true and the second returns
    // false.
    Worker(Calls* calls, int loops_before_false)
        : calls_(calls), loops_before_false_(loops_before_false) {}
    ~Worker() override {
        // The loop reads the members: it ends before they go.
        stop();
        ++calls_->destroyed;
    }
    int readyToRun() override {
        ++calls_->ready;
        return 0;
    }
    int onThreadExit() override {
        // The destructor calls stop() before ++destroyed, so this checks that stop waits for the
        // exit hook.
        EXPECT_EQ(calls_->destroyed, 0);
        ++calls_->exits;
        return 0;
    }
    bool threadLoop() override {
        int n = ++calls_->loops;
        if (loops_before_false_ < 0) {
            std::this_thread::sleep_for(milliseconds(1));
            return true;
        }
        return n < loops_before_false_;
    }

private:
    Calls* calls_;
    int loops_before_false_;
};

// The loop ends on its own; the object stays its owner's, who may start
// it again.
TEST(AbstractThread, LoopReturningFalseEndsAndTheOwnerKeepsTheObject) {
    Calls calls;
    auto worker = std::make_unique<Worker>(&calls, 1);
    ASSERT_EQ(worker->run("zv_dr_thread"), 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return calls.exits.load() == 1; }));
    ASSERT_TRUE(worker->stop());
    EXPECT_EQ(calls.ready, 1);
    EXPECT_EQ(calls.loops, 1);
    EXPECT_EQ(calls.exits, 1);
    EXPECT_EQ(calls.destroyed, 0);

    Calls again;
    auto second = std::make_unique<Worker>(&again, 2);
    ASSERT_EQ(second->run("zv_dr_thread"), 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return again.exits.load() == 1; }));
    // Ended by itself: it runs again (a run still in onThreadExit is -1).
    ASSERT_TRUE(peers::WaitUntil([&] { return second->run("zv_dr_thread") == 0; }));
    ASSERT_TRUE(second->stop());
    // The loops counter carries over from the first run: in the second run n = 3, and 3 < 2 is
    // false, so that run ends after a single call.
    EXPECT_EQ(again.ready, 2);
    EXPECT_EQ(again.exits, 2);
    second.reset();
    EXPECT_EQ(again.destroyed, 1);
}

TEST(AbstractThread, RequestedExitEndsALoopThatGoesOn) {
    Calls calls;
    auto worker = std::make_unique<Worker>(&calls, -1);
    ASSERT_EQ(worker->run("zv_dr_thread"), 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return calls.loops.load() >= 3; }));
    // A second run on a running worker is refused with -1.
    EXPECT_EQ(worker->run("again"), -1);
    worker->requestExit();
    ASSERT_TRUE(peers::WaitUntil([&] { return calls.exits.load() == 1; }));
    EXPECT_EQ(calls.ready, 1);
    EXPECT_EQ(calls.destroyed, 0);
    int loops = calls.loops;
    std::this_thread::sleep_for(milliseconds(20));
    // Once exited, the loop must not be called again.
    EXPECT_EQ(calls.loops, loops);
}

// An owner that lets a running worker go ends its loop first: onThreadExit
// runs before the object goes, and nothing runs after (AddressSanitizer
// would see a loop touching the freed object).
TEST(AbstractThread, OwnerLettingARunningWorkerGoEndsTheLoopFirst) {
    Calls calls;
    auto worker = std::make_unique<Worker>(&calls, -1);
    ASSERT_EQ(worker->run("zv_dr_thread"), 0);
    ASSERT_TRUE(peers::WaitUntil([&] { return calls.loops.load() >= 3; }));
    // Destroying a running worker ends its loop inside the destructor, so onThreadExit has run by
    // the time reset returns.
    worker.reset();
    EXPECT_EQ(calls.exits, 1);
    EXPECT_EQ(calls.destroyed, 1);
    int loops = calls.loops;
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(calls.loops, loops);

    // Never run: nothing to wait for.
    Calls idle;
    { Worker never_run(&idle, 1); }
    // A worker that was never run skips readyToRun, and its destructor's stop has nothing to wait
    // for.
    EXPECT_EQ(idle.ready, 0);
    EXPECT_EQ(idle.destroyed, 1);
}

TEST(Condition, WakeGivenBeforeTheWaitIsKept) {
    ZVCCondition condition;
    condition.notifyAll();
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        condition.wait(600000);
        returned = true;
    });
    EXPECT_TRUE(peers::WaitUntil([&] { return returned.load(); }));
    // If the wait did not return, a second notify frees it so that join does not hang for ten
    // minutes.
    if (!returned) {
        condition.notifyAll();
    }
    waiter.join();
}

TEST(Condition, NotifyWakesEveryWaiterAndWaitEndsAtItsTimeout) {
    ZVCCondition condition;
    std::atomic<int> woken{0};
    std::thread a([&] {
        condition.wait(600000);
        ++woken;
    });
    std::thread b([&] {
        condition.wait(600000);
        ++woken;
    });
    // Both are waiting by now (a notification that finds no waiter would
    // be kept for one wait only).
    std::this_thread::sleep_for(milliseconds(200));
    condition.notifyAll();
    EXPECT_TRUE(peers::WaitUntil([&] { return woken.load() == 2; }));
    // Extra notifications free any waiter that is still stuck, so the joins below cannot hang.
    if (woken != 2)
        condition.notifyAll();
    a.join();
    b.join();

    ZVCCondition quiet;
    Clock::time_point started = Clock::now();
    // With no notify, the wait must last at least its 50 ms timeout.
    quiet.wait(50);
    EXPECT_GE(Clock::now() - started, milliseconds(50));
}

}  // namespace
