/*
 * Tests qln::Thread and HandlerThread: a single start, thread names, Run against a runnable,
 * priority, failed creation, getLooper waits, destruction and quit. Thread::setSpawner replaces
 * thread creation with counting or throwing spawners, and ThreadTest::TearDown resets it after
 * each test. Gates hold a thread at a chosen point so the test can watch intermediate states.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <system_error>

#include "TestSupport.h"
#include "peers/gate.h"
#include "quillon/Handler.h"
#include "quillon/HandlerThread.h"
#include "quillon/Looper.h"
#include "quillon/MessageQueue.h"
#include "quillon/Thread.h"

namespace {

using namespace std::chrono_literals;
using peers::Gate;
using qln::HandlerThread;
using qln::Looper;
using qln::Thread;
using qln_test::LogCapture;

std::string currentThreadName() {
    // Linux limits thread names to 16 bytes including the terminator, so 32 bytes is always
    // enough.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Spawners that stand in for the system: counting, or refusing.
std::atomic<int> g_spawned{0};
// Counts calls so a test can show that repeated Start calls spawn only one thread.
std::thread countingSpawner(std::function<void()> body) {
    ++g_spawned;
    return std::thread(std::move(body));
}
std::thread refusingSpawner(std::function<void()>) {
    // Throws like a failed system thread creation, with errno EAGAIN.
    throw std::system_error(EAGAIN, std::generic_category());
}
Gate* g_refusal_gate = nullptr;
std::thread slowRefusingSpawner(std::function<void()>) {
    // Waits at the gate first, so the test can see the thread in kStateStarting before creation
    // fails.
    g_refusal_gate->Pass();
    throw std::system_error(EAGAIN, std::generic_category());
}

class ThreadTest : public ::testing::Test {
protected:
    // Restores the default spawner, so a fake one set by a test cannot leak into later tests.
    void TearDown() override { Thread::setSpawner(nullptr); }
};

TEST_F(ThreadTest, RunsRunnableOnceWithStateAndName) {
    g_spawned = 0;
    Thread::setSpawner(countingSpawner);
    std::atomic<int> runs{0};
    std::promise<std::string> seen_name;
    std::promise<int32_t> seen_state;
    LogCapture capture;
    Thread* self = nullptr;
    {
        Thread thread(
            [&] {
                ++runs;
                seen_name.set_value(currentThreadName());
                // self is set before Start, so the runnable reads its own Thread's state while
                // running.
                seen_state.set_value(self->state());
            },
            "glimr-render-thread-long");
        self = &thread;
        EXPECT_EQ(thread.state(), Thread::kStateNew);
        EXPECT_EQ(thread.threadId(false), std::thread::id());
        thread.Start();
        // A second Start, and the one after join, are ignored: the spawner count stays at 1.
        thread.Start();
        thread.join();
        EXPECT_EQ(thread.state(), Thread::kStateFinished);
        EXPECT_NE(thread.threadId(false), std::thread::id());
        EXPECT_NE(thread.threadId(false), thread.threadId(true));
        EXPECT_EQ(thread.threadId(true), std::this_thread::get_id());
        thread.Start();  // after finishing: still one thread
    }
    EXPECT_EQ(g_spawned.load(), 1);
    EXPECT_EQ(runs.load(), 1);
    // The 24-character name is cut to its first 15 characters, the most a Linux thread name holds.
    EXPECT_EQ(seen_name.get_future().get(), "glimr-render-th");  // 15 characters
    EXPECT_EQ(seen_state.get_future().get(), Thread::kStateRunning);
    EXPECT_EQ(capture.count(kLogLevelEvent, "[thread_start]glimr-render-thread-long"), 1);
    EXPECT_EQ(capture.count(kLogLevelEvent, "[thread_end]glimr-render-thread-long"), 1);
    EXPECT_EQ(capture.count(kLogLevelError, "thread_ glimr-render-thread-long is null"), 0);
}

// A runnable given to the constructor runs instead of Run(); with a null runnable the overridden
// Run() runs, and the base Run() only logs.
TEST_F(ThreadTest, RunnableReplacesRun) {
    struct Counting : Thread {
        using Thread::Thread;
        void Run() override { ++run_calls; }
        std::atomic<int> run_calls{0};
    };
    std::atomic<int> runnable_calls{0};
    Counting with_runnable([&] { ++runnable_calls; }, "with");
    with_runnable.Start();
    with_runnable.join();
    Counting without_runnable(nullptr, "without");
    without_runnable.Start();
    without_runnable.join();
    EXPECT_EQ(runnable_calls.load(), 1);
    EXPECT_EQ(with_runnable.run_calls.load(), 0);
    EXPECT_EQ(without_runnable.run_calls.load(), 1);

    LogCapture capture;
    Thread plain(nullptr, "plain");
    plain.Start();
    plain.join();
    EXPECT_EQ(capture.count(kLogLevelDebug, "Thread::Run()"), 1);
}

TEST_F(ThreadTest, SetNameWithoutThreadLogsAndStillNamesTheCaller) {
    std::string before = currentThreadName();
    LogCapture capture;
    Thread never(nullptr, "never");
    std::thread other([&] {
        never.set_name("renamed-caller");
        EXPECT_EQ(currentThreadName(), "renamed-caller");
        // The empty name adds no second error entry, since the expected count of errors is 1.
        never.set_name("");  // nothing at all
    });
    other.join();
    EXPECT_EQ(capture.count(kLogLevelError, "thread_ never is null"), 1);
    // set_name renamed only the calling thread, so the test thread keeps its name.
    EXPECT_EQ(currentThreadName(), before);
}

TEST_F(ThreadTest, PriorityBeforeWhileAndAfterRunning) {
    // Before start: stored, applied when the thread runs.
    std::promise<int> nice_seen;
    // Priority 0.5 set before Start shows up as nice value 0 inside the new thread.
    Thread before([&] { nice_seen.set_value(getpriority(PRIO_PROCESS, 0)); }, "prio-before");
    EXPECT_TRUE(before.setPriority(0.5f));
    before.Start();
    EXPECT_EQ(nice_seen.get_future().get(), 0);
    before.join();
    // A finished thread refuses any priority change.
    EXPECT_FALSE(before.setPriority(0.5f));  // finished

    // While running: out of range refused; level 1 is whatever the system
    // allows (raising needs the right to), and the result says which.
    Gate gate;
    gate.Hold();
    std::atomic<int> nice_after{99};
    Thread running(
        [&] {
            gate.Pass();
            nice_after = getpriority(PRIO_PROCESS, 0);
        },
        "prio-running");
    running.Start();
    // Waits for a live thread, so setPriority acts on it instead of storing a value for later.
    ASSERT_TRUE(peers::WaitUntil([&] { return running.state() == Thread::kStateRunning; }));
    struct Case {
        float priority;
        bool in_range;
    } cases[] = {{1.5f, false}, {-0.1f, false}, {0.0f, true}, {1.0f, true}};
    bool raised = false;
    for (const Case& c : cases) {
        bool accepted = running.setPriority(c.priority);
        if (!c.in_range) {
            EXPECT_FALSE(accepted) << c.priority;
        }
        if (c.priority == 0.0f) {
            EXPECT_TRUE(accepted);
        }
        if (c.priority == 1.0f)
            raised = accepted;
    }
    gate.Release();
    running.join();
    // Nice -1 is expected only if level 1 was accepted; otherwise the thread is still at 0.
    EXPECT_EQ(nice_after.load(), raised ? -1 : 0);
}

TEST_F(ThreadTest, CreationFailureFinishesAndNobodyWaitsForTheLooper) {
    LogCapture capture;
    // With this spawner, Start fails synchronously, so the state is already final when it returns.
    Thread::setSpawner(refusingSpawner);
    HandlerThread thread("refused");
    thread.Start();
    EXPECT_EQ(thread.state(), Thread::kStateFinished);
    EXPECT_EQ(thread.threadId(false), std::thread::id());
    EXPECT_EQ(thread.getLooper(), nullptr);
    EXPECT_FALSE(thread.quit());
    // The warning carries the errno from the system_error the spawner threw.
    EXPECT_EQ(
        capture.count(kLogLevelWarning,
                      "Thread Create failed(Code=11, Reason=Resource temporarily unavailable)"),
        1);
}

TEST_F(ThreadTest, CreationFailureWakesAWaitingCaller) {
    Gate refuse;
    refuse.Hold();
    g_refusal_gate = &refuse;
    Thread::setSpawner(slowRefusingSpawner);
    HandlerThread thread("refused-late");
    std::thread starter([&] { thread.Start(); });
    // The starter thread is stuck in the spawner at the gate, so the Thread stays in
    // kStateStarting.
    ASSERT_TRUE(peers::WaitUntil([&] { return thread.state() == Thread::kStateStarting; }));
    auto waiter = std::async(std::launch::async, [&] { return thread.getLooper(); });
    // The waiter blocks while the thread is starting...
    EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
    refuse.Release();
    // ...and is released with no looper once creation failed.
    ASSERT_EQ(waiter.wait_for(qln_test::kPatience), std::future_status::ready);
    EXPECT_EQ(waiter.get(), nullptr);
    starter.join();
}

TEST_F(ThreadTest, GetLooperOfThreadNeverStartedReturnsAtOnce) {
    HandlerThread thread("idle");
    auto looper = std::async(std::launch::async, [&] { return thread.getLooper(); });
    ASSERT_EQ(looper.wait_for(qln_test::kPatience), std::future_status::ready);
    // A thread never started is not awaited, so getLooper returns null at once.
    EXPECT_EQ(looper.get(), nullptr);
    EXPECT_FALSE(thread.quit());
}

// A handler thread whose loop is prepared only when the test says so.
class GatedHandlerThread : public HandlerThread {
public:
    explicit GatedHandlerThread(Gate* gate) : HandlerThread("gated"), gate_(gate) {}
    // Quits and joins, so the thread has ended before the members it uses are destroyed.
    ~GatedHandlerThread() override {
        quit();
        join();
    }
    void Run() override {
        // Holding here, before HandlerThread::Run prepares the looper, keeps getLooper callers
        // blocked until the gate opens.
        gate_->Pass();
        HandlerThread::Run();
    }
    // Runs on the new thread, so the looper current there is the thread's own.
    void onLooperPrepared() override { prepared_ = Looper::currentLooper(); }
    std::shared_ptr<Looper> prepared_;

private:
    Gate* gate_;
};

TEST_F(ThreadTest, GetLooperWaitsUntilTheLooperIsPrepared) {
    Gate gate;
    gate.Hold();
    GatedHandlerThread thread(&gate);
    thread.Start();
    auto first = std::async(std::launch::async, [&] { return thread.getLooper(); });
    auto second = std::async(std::launch::async, [&] { return thread.getLooper(); });
    EXPECT_EQ(first.wait_for(30ms), std::future_status::timeout);
    // Zero wait is enough here: the first waiter already showed that 30 ms passed with the looper
    // still missing.
    EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
    gate.Release();
    ASSERT_EQ(first.wait_for(qln_test::kPatience), std::future_status::ready);
    ASSERT_EQ(second.wait_for(qln_test::kPatience), std::future_status::ready);
    std::shared_ptr<Looper> a = first.get();
    std::shared_ptr<Looper> b = second.get();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, thread.getLooper());
    // onLooperPrepared ran on the new thread with that looper current.
    std::promise<std::shared_ptr<Looper>> current;
    auto handler = std::make_shared<qln::Handler>(a);
    ASSERT_TRUE(handler->post([&] { current.set_value(Looper::currentLooper()); }));
    EXPECT_EQ(current.get_future().get(), a);
    EXPECT_EQ(thread.prepared_, a);
}

// Set on a thread's exit, after its thread-local objects are gone.
struct ExitFlag {
    std::atomic<bool>* flag;
    // Runs when the thread's thread_local copy is destroyed at thread exit, so the flag shows the
    // thread really ended.
    ~ExitFlag() { *flag = true; }
};

TEST_F(ThreadTest, DestroyingARunningHandlerThreadQuitsAndJoins) {
    std::atomic<bool> exited{false};
    std::atomic<bool> late_ran{false};
    auto payload = std::make_shared<int>(5);
    std::weak_ptr<int> payload_alive = payload;
    std::shared_ptr<qln::Handler> handler;
    {
        HandlerThread thread("doomed");
        thread.Start();
        std::shared_ptr<Looper> looper = thread.getLooper();
        ASSERT_NE(looper, nullptr);
        handler = std::make_shared<qln::Handler>(looper);
        std::promise<void> armed;
        ASSERT_TRUE(handler->post([&] {
            thread_local ExitFlag flag{&exited};
            (void)flag;
            armed.set_value();
        }));
        // Waits until the thread_local is created on the loop thread, so its destructor is tied to
        // that thread's exit.
        armed.get_future().wait();
        // Pending far in the future: dropped, never run, payload released.
        auto late = qln::Message::obtain(handler, 7, payload);
        late->task = [&] { late_ran = true; };
        ASSERT_TRUE(handler->SendMessageAtTime(late, 60000));
        payload.reset();
        // The queued message still holds the payload after the local reference is dropped.
        EXPECT_FALSE(payload_alive.expired());
        EXPECT_FALSE(exited.load());
    }
    // Leaving the scope destroyed the running HandlerThread, which quit and joined it: the thread
    // exited and the pending message was dropped unrun.
    EXPECT_TRUE(exited.load());
    EXPECT_FALSE(late_ran.load());
    EXPECT_TRUE(payload_alive.expired());
    // The handler outlives the thread: its sends fail, with a debug entry.
    LogCapture capture;
    // The handler's looper is gone, so sending fails and logs at debug level.
    EXPECT_FALSE(handler->post([] {}));
    EXPECT_EQ(capture.count(kLogLevelDebug, " SendMessageAtTime() called with no queue"), 1);
}

TEST_F(ThreadTest, QuitEndsTheLoopAndASecondQuitFails) {
    HandlerThread thread("quitter");
    thread.Start();
    ASSERT_NE(thread.getLooper(), nullptr);
    EXPECT_TRUE(thread.quit());
    thread.join();
    EXPECT_EQ(thread.state(), Thread::kStateFinished);
    // After the loop ends, getLooper returns null and a second quit fails.
    EXPECT_EQ(thread.getLooper(), nullptr);
    EXPECT_FALSE(thread.quit());
}

}  // namespace
