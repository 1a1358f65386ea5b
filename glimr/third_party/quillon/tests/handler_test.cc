/*
 * Tests Handler, HandlerThread and WorkThread against a real looper thread. They check delays on a
 * fake nanosecond clock, ordering and thread affinity of posted tasks, and coded messages versus
 * tasks. They check refusal when there is no queue, and WorkThread's dropping, waiting and release
 * when the queue quits. Waiting is bounded by peers::WaitUntil or by futures with kPatience, so a
 * hang fails the test instead of stalling it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "TestSupport.h"
#include "peers/gate.h"
#include "quillon/Clock.h"
#include "quillon/Handler.h"
#include "quillon/HandlerThread.h"
#include "quillon/Looper.h"
#include "quillon/Message.h"
#include "quillon/MessageQueue.h"
#include "quillon/WorkThread.h"

namespace {

using namespace std::chrono_literals;
using peers::Gate;
using qln::Handler;
using qln::HandlerThread;
using qln::Message;
using qln::WorkThread;
using qln_test::LogCapture;

// Nanoseconds per millisecond, for the nanosecond clock.
constexpr int64_t kMs = 1000000;

std::atomic<int64_t> g_fake_now{0};
int64_t fakeNow() {
    return g_fake_now.load();
}

// Records (code, due time) of handled messages.
class RecordingHandler : public Handler {
public:
    using Handler::Handler;
    void handleMessage(const std::shared_ptr<Message>& m) override {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.emplace_back(m->code, m->when);
    }
    std::vector<std::pair<int, int64_t>> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, int64_t>> seen_;
};

TEST(HandlerTest, DelayIsCountedFromNowAndNegativeMeansNow) {
    g_fake_now = 5000 * kMs;
    // The queue's notion of now comes from g_fake_now from here on, so due times are exact and
    // advance only when the test moves the clock. It is reset to the default clock at the end.
    qln::setNanoClock(fakeNow);
    HandlerThread thread("delays");
    thread.Start();
    auto handler = std::make_shared<RecordingHandler>(thread.getLooper());
    struct Case {
        int code;
        int64_t delay_ms;
        int64_t due;
    } cases[] = {
        {1, -5, 5000 * kMs},
        {2, 0, 5000 * kMs},
        {3, 3, 5003 * kMs},
        {4, INT64_MAX, INT64_MAX},
    };
    // The test expects a due time of now plus the delay, with these cases. A delay of -5 counts as
    // 0, so the message is due at 5000 ms. A delay of 3 gives 5003 ms. INT64_MAX stays INT64_MAX
    // instead of overflowing.
    for (const Case& c : cases)
        ASSERT_TRUE(handler->SendMessageAtTime(Message::obtain(handler, c.code), c.delay_ms));
    // Codes 1 and 2 are due at once. Code 3 must wait for the clock.
    ASSERT_TRUE(peers::WaitUntil([&] { return handler->seen().size() == 2; }));
    // Moving the fake clock by 3 ms makes code 3 due at exactly 5003 ms.
    g_fake_now += 3 * kMs;
    ASSERT_TRUE(peers::WaitUntil([&] { return handler->seen().size() == 3; }));
    auto seen = handler->seen();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].first, cases[i].code);
        EXPECT_EQ(seen[i].second, cases[i].due);
    }
    // The message due at INT64_MAX is still queued, so it was not treated as already due.
    EXPECT_TRUE(thread.getLooper()->queue()->hasMessages(handler, 4, nullptr));
    EXPECT_TRUE(thread.quit());
    thread.join();
    qln::setNanoClock(nullptr);
}

TEST(HandlerTest, TasksRunOnTheLooperThreadInPostingOrder) {
    HandlerThread thread("order");
    thread.Start();
    auto handler = std::make_shared<Handler>(thread.getLooper());
    constexpr int kPosters = 4;
    constexpr int kTasks = 500;
    std::mutex mutex;
    std::vector<std::vector<int>> runs(kPosters);
    std::atomic<int> wrong_thread{0};
    // Valid right after Start, because Start records the id before it returns.
    std::thread::id loop_id = thread.threadId(false);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kTasks; ++i) {
                EXPECT_TRUE(handler->post([&, p, i] {
                    if (std::this_thread::get_id() != loop_id)
                        ++wrong_thread;
                    std::lock_guard<std::mutex> lock(mutex);
                    runs[p].push_back(i);
                }));
            }
        });
    }
    for (auto& t : posters)
        t.join();
    ASSERT_TRUE(peers::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& r : runs)
            if (r.size() != kTasks)
                return false;
        return true;
    }));
    // The test only checks the order within each poster. Tasks from different posters may
    // interleave.
    for (auto& r : runs)
        for (int i = 0; i < kTasks; ++i)
            ASSERT_EQ(r[i], i);
    EXPECT_EQ(wrong_thread.load(), 0);
}

TEST(HandlerTest, CodedMessagesReachHandleMessageAndTasksDoNot) {
    HandlerThread thread("coded");
    thread.Start();
    auto handler = std::make_shared<RecordingHandler>(thread.getLooper());
    std::promise<void> task_ran;
    // Code 11 with arguments 1 and 2 is a plain coded message, so it reaches handleMessage.
    auto coded = Message::obtain(handler, 11, 1, 2);
    EXPECT_TRUE(coded->sendToTarget());
    // A message that carries a task runs the task instead of handleMessage. Only code 11 is then
    // expected in seen().
    ASSERT_TRUE(
        handler->SendMessageAtTime(Message::obtain(handler, 12, [&] { task_ran.set_value(); }), 0));
    task_ran.get_future().wait();
    ASSERT_TRUE(peers::WaitUntil([&] { return handler->seen().size() == 1; }));
    EXPECT_EQ(handler->seen()[0].first, 11);
    EXPECT_FALSE(Message::obtain()->sendToTarget());  // no target
}

TEST(HandlerTest, HandlerWithoutQueueRefusesWithADebugEntry) {
    LogCapture capture;
    auto handler = std::make_shared<Handler>(nullptr);
    EXPECT_FALSE(handler->post([] {}));
    EXPECT_FALSE(handler->SendMessageAtTime(Message::obtain(handler, 1), 0));
    // Both calls are expected to log the same debug text, once each.
    EXPECT_EQ(capture.count(kLogLevelDebug, " SendMessageAtTime() called with no queue"), 2);
}

struct WorkThreadTest : ::testing::Test {
    void startBoth(WorkThread& w) {
        w.Start();
        // Start comes first, because start() without a handler builds its WorkHandler on the
        // looper that Start creates.
        w.start();
        ASSERT_NE(w.getHandler(), nullptr);
    }
};

TEST_F(WorkThreadTest, NotRunningDropsEverythingAndReturnsAtOnce) {
    std::atomic<int> ran{0};
    WorkThread never_started("never");
    never_started.start();  // no looper: a handler that cannot send
    never_started.post([&] { ++ran; });
    never_started.postAndWait([&] { ++ran; });
    never_started.flush();

    // Started but never bound: handler_ stays empty, so every posting call returns at once.
    WorkThread unbound("unbound");
    unbound.Start();
    unbound.post([&] { ++ran; });
    unbound.postAndWait([&] { ++ran; });
    unbound.flush();
    EXPECT_EQ(ran.load(), 0);
}

TEST_F(WorkThreadTest, PostAndWaitRunsOnTheWorkThreadAndReturnsAfterIt) {
    WorkThread w("kmn_thread");
    startBoth(w);
    std::thread::id ran_on;
    bool done = false;
    w.postAndWait([&] {
        // The sleep makes the task end noticeably later. A postAndWait that returned early would
        // then see done still false.
        std::this_thread::sleep_for(5ms);
        ran_on = std::this_thread::get_id();
        done = true;
    });
    // Reading done without an atomic is fine here. The completion's mutex orders the task's writes
    // before postAndWait returns.
    EXPECT_TRUE(done);
    EXPECT_EQ(ran_on, w.threadId(false));
}

TEST_F(WorkThreadTest, FlushReturnsAfterEveryEarlierTask) {
    WorkThread w("flusher");
    startBoth(w);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i)
        w.post([&] {
            std::this_thread::sleep_for(1ms);
            ++ran;
        });
    // flush posts an empty task behind the ten. The queue is first-in first-out, so all ten have
    // run when it returns.
    w.flush();
    EXPECT_EQ(ran.load(), 10);
}

TEST_F(WorkThreadTest, SeveralThreadsWaitAtOnce) {
    WorkThread w("shared");
    startBoth(w);
    std::atomic<int> ran{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                int before = ran.load();
                w.postAndWait([&] { ++ran; });
                // Each caller's own task has run before postAndWait returns, so the counter has
                // grown, whatever the other callers do. 4 callers with 50 calls each give 200.
                EXPECT_GT(ran.load(), before);
                w.flush();
            }
        });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(ran.load(), 200);
}

TEST_F(WorkThreadTest, WaitingEndsWhenTheQueueQuits) {
    // Quit before: the post fails and the call returns at once.
    {
        WorkThread w("quit-before");
        startBoth(w);
        ASSERT_TRUE(w.quit());
        bool ran = false;
        // Run on another thread, so that a hang shows up as a timeout instead of a stuck test.
        auto call = std::async(std::launch::async, [&] {
            w.postAndWait([&] { ran = true; });
            w.flush();
        });
        ASSERT_EQ(call.wait_for(qln_test::kPatience), std::future_status::ready);
        EXPECT_FALSE(ran);
    }
    // Quit while waiting: the task is dropped unrun and the waiter released,
    // though the task ahead of it still runs.
    {
        WorkThread w("quit-during");
        startBoth(w);
        Gate gate;
        // The gate keeps the worker inside the first task. The waiter's task then stays queued
        // behind it.
        gate.Hold();
        std::promise<void> busy;
        w.post([&] {
            busy.set_value();
            gate.Pass();
        });
        busy.get_future().wait();
        std::atomic<bool> ran{false};
        auto waiter = std::async(std::launch::async, [&] { w.postAndWait([&] { ran = true; }); });
        auto queue = w.getLooper()->queue();
        ASSERT_TRUE(
            peers::WaitUntil([&] { return queue->hasMessages(w.getHandler(), 0, nullptr); }));
        // The worker is still held at the gate, so the waiter must still be blocked.
        EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
        ASSERT_TRUE(w.quit());
        // The waiter is released while the worker is still held, so the release comes from the
        // dropped task and not from running it.
        ASSERT_EQ(waiter.wait_for(qln_test::kPatience), std::future_status::ready);
        gate.Release();
        w.join();
        EXPECT_FALSE(ran.load());
    }
}

TEST_F(WorkThreadTest, OwnHandlerIsBoundAndOutlivesTheThread) {
    LogCapture capture;
    std::shared_ptr<Handler> kept;
    {
        WorkThread w("own");
        w.Start();
        auto own = std::make_shared<RecordingHandler>(w.getLooper());
        // A caller-made handler on the same looper is bound as it is, and no WorkHandler is built.
        w.start(own);
        EXPECT_EQ(w.getHandler(), own);
        std::atomic<int> ran{0};
        w.post([&] { ++ran; });
        w.flush();
        EXPECT_EQ(ran.load(), 1);
        kept = w.getHandler();
    }
    // Once the work thread is gone, the kept handler has no queue and refuses, with one debug
    // entry.
    EXPECT_FALSE(kept->post([] {}));
    EXPECT_EQ(capture.count(kLogLevelDebug, " SendMessageAtTime() called with no queue"), 1);
}

}  // namespace
