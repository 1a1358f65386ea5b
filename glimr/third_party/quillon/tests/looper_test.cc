/*
 * Tests a message queue driven by a looper. They cover ordering by due time, the one-millisecond
 * delivery window, how the idle loop sleeps, quitting, refused enqueues, queries and removals,
 * poll results, per-thread setup and the message pool. Most tests install a fake monotonic clock
 * through qln::setNanoClock, so delivery depends only on advance(). Every clock read is counted,
 * which shows whether the loop sleeps or spins. LoopFixture starts a HandlerThread and puts a
 * RecordingHandler on its looper; block() parks the loop inside a posted task behind a Gate, so
 * messages can be queued while nothing is delivered.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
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

namespace {

using namespace std::chrono_literals;
using peers::Gate;
using qln::Handler;
using qln::HandlerThread;
using qln::Looper;
using qln::Message;
using qln::MessageQueue;
using qln_test::LogCapture;

// Clock values are nanoseconds, so one millisecond is 1,000,000 of them; offsets such as 10 * kMs
// are 10 ms.
constexpr int64_t kMs = 1000000;

// A monotonic clock the test moves by hand; counts how often it is read.
std::atomic<int64_t> g_fake_now{0};
// Both fakeNow and countedRealNow increment this, so a test can take the difference over a window
// to see how often the loop looked at the time.
std::atomic<int64_t> g_clock_reads{0};
int64_t fakeNow() {
    ++g_clock_reads;
    return g_fake_now.load();
}
// The real clock, counted.
int64_t countedRealNow() {
    ++g_clock_reads;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // tv_sec is widened to int64_t before the multiply, so seconds times 1e9 plus tv_nsec gives
    // one nanosecond count.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Installs fakeNow for its lifetime and hands the clock back to the library default (nullptr) on
// destruction; each test or loop iteration makes its own, which also resets the start value.
class FakeClock {
public:
    FakeClock() {
        // Starts at 1e12 ns (1000 s), so times before now, such as t - kMs in the quit test, stay
        // positive.
        g_fake_now = 1000 * 1000 * kMs;
        qln::setNanoClock(fakeNow);
    }
    ~FakeClock() { qln::setNanoClock(nullptr); }
    int64_t now() const { return g_fake_now.load(); }
    void advance(int64_t ns) { g_fake_now += ns; }
};

// Records the code of every message it handles, in order.
class RecordingHandler : public Handler {
public:
    using Handler::Handler;
    // Runs on the loop thread while the test thread may read the vectors, hence the lock on every
    // access.
    void handleMessage(const std::shared_ptr<Message>& m) override {
        std::lock_guard<std::mutex> lock(mutex_);
        codes_.push_back(m->code);
        whens_.push_back(m->when);
    }
    std::vector<int> codes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy taken under the lock, so the caller can inspect it without holding the
        // mutex.
        return codes_;
    }
    std::vector<int64_t> whens() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return whens_;
    }
    size_t handled() const { return codes().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<int> codes_;
    std::vector<int64_t> whens_;
};

// A started handler thread with a recording handler on its looper.
struct LoopFixture {
    // thread is declared before the other members, so it is constructed first and destroyed last;
    // Start must precede getLooper for the looper to exist.
    explicit LoopFixture(const char* name = "loop") : thread(name) {
        thread.Start();
        looper = thread.getLooper();
        queue = looper->queue();
        handler = std::make_shared<RecordingHandler>(looper);
    }
    bool enqueue(int code, int64_t when) {
        return queue->EnqueueMessage(Message::obtain(handler, code), when);
    }
    // Keeps the loop busy until the returned gate opens.
    void block(Gate* gate) {
        // block returns only once the loop thread is inside the posted task, so anything queued
        // afterwards meets a loop that is already busy.
        std::promise<void> entered;
        handler->post([gate, &entered] {
            entered.set_value();
            // The loop thread stays here while the gate is held, so no other message can be
            // delivered.
            gate->Pass();
        });
        entered.get_future().wait();
    }
    HandlerThread thread;
    std::shared_ptr<Looper> looper;
    std::shared_ptr<MessageQueue> queue;
    std::shared_ptr<RecordingHandler> handler;
};

// Nothing gets delivered within a short real time (the clock has not moved
// far enough, so nothing may be).
bool staysUndelivered(const RecordingHandler& handler, size_t count) {
    // The fake clock does not move during this real sleep, so any delivery in it would be
    // premature.
    std::this_thread::sleep_for(30ms);
    return handler.handled() == count;
}

// Equal due times keep enqueue order (1, 2, 4 at +10 ms; 3, 6 at +20 ms), and +5 ms goes ahead of
// them; kNoTime jumps ahead of all.
TEST(LooperTest, EqualTimesRunInEnqueueOrderEarlierTimesFirst) {
    FakeClock clock;
    LoopFixture f;
    int64_t t = clock.now();
    ASSERT_TRUE(f.enqueue(1, t + 10 * kMs));
    ASSERT_TRUE(f.enqueue(2, t + 10 * kMs));
    ASSERT_TRUE(f.enqueue(3, t + 20 * kMs));
    ASSERT_TRUE(f.enqueue(4, t + 10 * kMs));
    ASSERT_TRUE(f.enqueue(5, t + 5 * kMs));
    ASSERT_TRUE(f.enqueue(6, t + 20 * kMs));
    // The earliest message is 5 ms ahead and the fake clock is frozen, so nothing may run yet.
    EXPECT_TRUE(staysUndelivered(*f.handler, 0));
    // The minimum time means "now": ahead of everything, stamped with now.
    ASSERT_TRUE(f.enqueue(7, Message::kNoTime));
    ASSERT_TRUE(peers::WaitUntil([&] { return f.handler->handled() == 1; }));
    // The kNoTime message was stamped with the clock's value at enqueue, t, not left at the
    // minimum.
    EXPECT_EQ(f.handler->whens()[0], t);
    // 30 ms puts every queued time (at most +20 ms) in the past, so the remaining six drain.
    clock.advance(30 * kMs);
    ASSERT_TRUE(peers::WaitUntil([&] { return f.handler->handled() == 7; }));
    EXPECT_EQ(f.handler->codes(), (std::vector<int>{7, 5, 1, 2, 4, 3, 6}));
}

// A message runs once less than 1 ms is left. For an offset of 1,500,000 ns the clock must move
// 500,001 ns, leaving 999,999; exactly kMs left still waits, so the kMs case needs 1 ns.
TEST(LooperTest, DueWithinOneMillisecondIsDeliveredAtOnce) {
    struct Case {
        int64_t offset;
        int64_t advance_needed;  // 0: delivered without the clock moving
    } cases[] = {
        {-5 * kMs, 0},          {0, 0}, {400000, 0}, {999999, 0}, {kMs, 1}, {1500000, 500001},
        {3 * kMs, 2 * kMs + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        FakeClock clock;
        LoopFixture f;
        ASSERT_TRUE(f.enqueue(1, clock.now() + c.offset));
        if (c.advance_needed > 0) {
            EXPECT_TRUE(staysUndelivered(*f.handler, 0));
            // Moving to one nanosecond short of the threshold must still deliver nothing; only the
            // final 1 ns releases the message.
            clock.advance(c.advance_needed - 1);
            EXPECT_TRUE(staysUndelivered(*f.handler, 0));
            clock.advance(1);
        }
        EXPECT_TRUE(peers::WaitUntil([&] { return f.handler->handled() == 1; }));
    }
}

TEST(LooperTest, WaitsForTheRemainingWholeMilliseconds) {
    // The loop sleeps the whole milliseconds left, so over a window it reads
    // the clock about once per millisecond left (or never, with nothing
    // queued), never in a busy loop. The window is measured: on a busy
    // machine the test's own sleep may last longer than asked.
    struct Case {
        // Distance of the single queued message from the frozen now; 0 means none is queued.
        int64_t ahead;
        int64_t sleep_ms;  // between two reads; 0: it does not wake by itself
        // Reads allowed on top of the expected count, for startup and wakeups at the edges of the
        // window.
        int64_t slack;
    } cases[] = {
        {0, 0, 1},
        {1500000, 1, 5},
        {10 * kMs, 10, 3},
        {60000 * kMs, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ahead);
        FakeClock clock;
        LoopFixture f;
        if (c.ahead > 0) {
            // The fake clock never moves, so a message 1.5 ms ahead stays 1.5 ms ahead and keeps
            // waking the loop for the whole window.
            ASSERT_TRUE(f.enqueue(1, clock.now() + c.ahead));
        }
        // Lets startup reads finish before the counted window begins.
        std::this_thread::sleep_for(20ms);
        const auto start = std::chrono::steady_clock::now();
        int64_t before = g_clock_reads.load();
        std::this_thread::sleep_for(100ms);
        int64_t reads = g_clock_reads.load() - before;
        // The truncated millisecond count is rounded up by one. For the 10 ms case with a 100 ms
        // window, at most 101 / 10 + 3 = 13 reads are allowed.
        const int64_t window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count() +
                                  1;
        EXPECT_LE(reads, (c.sleep_ms > 0 ? window_ms / c.sleep_ms : 0) + c.slack)
            << "in " << window_ms << " ms";
        // The clock never moved, so even the 1.5 ms message must still be pending.
        EXPECT_EQ(f.handler->handled(), 0u);
    }
}

// Uses the real clock: no FakeClock is installed, so qln::nowNanos reads real time.
TEST(LooperTest, RealClockDeliversNoEarlierThanOneMillisecondBeforeDue) {
    LoopFixture f;
    std::mutex mutex;
    std::vector<std::pair<int, int64_t>> seen;  // code, time run
    auto stamped = [&](int code) {
        // Each message carries a task that records its code and the real time at which the loop
        // ran it.
        return Message::obtain(f.handler, code, [&, code] {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(code, qln::nowNanos());
        });
    };
    auto ran = [&](size_t n) {
        return peers::WaitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return seen.size() == n;
        });
    };

    // An idle loop woken for a message due in 1.5 ms waits a whole
    // millisecond, then delivers it with less than one left.
    int64_t t0 = qln::nowNanos();
    ASSERT_TRUE(f.queue->EnqueueMessage(stamped(15), t0 + 1500000));
    ASSERT_TRUE(ran(1));
    // 500,000 ns is the 1.5 ms due offset minus the 1 ms window, the earliest allowed delivery;
    // the upper bound is a loose one second.
    EXPECT_GE(seen[0].second - t0, 500000);
    EXPECT_LT(seen[0].second - t0, 1000 * kMs);

    // Held up, the loop then delivers by due time, not by arrival.
    Gate gate;
    gate.Hold();
    f.block(&gate);
    int64_t t1 = qln::nowNanos();
    // Message 25 is enqueued before message 4 but is due later; the loop is blocked, so both are
    // waiting when the gate opens.
    ASSERT_TRUE(f.queue->EnqueueMessage(stamped(25), t1 + 2500000));
    ASSERT_TRUE(f.queue->EnqueueMessage(stamped(4), t1 + 400000));
    gate.Release();
    ASSERT_TRUE(ran(3));
    EXPECT_EQ(seen[1].first, 4);
    EXPECT_EQ(seen[2].first, 25);
    // 1,500,000 ns is message 25's 2.5 ms offset minus the 1 ms window.
    EXPECT_GE(seen[2].second - t1, 1500000);
}

// A safe quit still delivers messages already due (1 at t - 1 ms, 2 at t) but drops 3 and 4, which
// are in the future; an unsafe quit drops everything.
TEST(LooperTest, SafeQuitDeliversWhatIsDueUnsafeQuitNothing) {
    struct Case {
        bool safe;
        bool some_due;
        std::vector<int> delivered;
    } cases[] = {{true, true, {1, 2}}, {false, true, {}}, {true, false, {}}};
    for (const Case& c : cases) {
        bool safe = c.safe;
        SCOPED_TRACE(std::string(safe ? "safe" : "unsafe") + (c.some_due ? ", some due" : ""));
        FakeClock clock;
        LoopFixture f;
        Gate gate;
        gate.Hold();
        f.block(&gate);
        int64_t t = clock.now();
        auto payload = std::make_shared<int>(1);
        // Once the local reference is reset, this weak pointer shows whether the queued message 3
        // still holds the payload.
        std::weak_ptr<int> payload_alive = payload;
        if (c.some_due) {
            ASSERT_TRUE(f.enqueue(1, t - kMs));
            ASSERT_TRUE(f.enqueue(2, t));
        }
        ASSERT_TRUE(f.queue->EnqueueMessage(Message::obtain(f.handler, 3, payload), t + 5 * kMs));
        ASSERT_TRUE(f.enqueue(4, t + 60000 * kMs));
        payload.reset();

        // Only the first quit succeeds; any later call returns false, whichever flag it passes.
        EXPECT_TRUE(f.queue->Quit(safe));
        EXPECT_FALSE(f.queue->Quit(safe));
        EXPECT_FALSE(f.queue->Quit(!safe));
        // Dropped messages let go of what they hold at once.
        EXPECT_TRUE(payload_alive.expired());
        // After a quit nothing is accepted; the refused message is recycled.
        auto refused = Message::obtain(f.handler, 9);
        EXPECT_FALSE(f.queue->EnqueueMessage(refused, t - kMs));
        EXPECT_EQ(refused->target, nullptr);

        gate.Release();
        // The join can only return because the quit ended the loop once the gate opened.
        f.thread.join();
        EXPECT_EQ(f.thread.state(), qln::Thread::kStateFinished);
        EXPECT_EQ(f.handler->codes(), c.delivered);
        // After the quit and the drain, next() yields no message.
        EXPECT_EQ(f.queue->next(), nullptr);
    }
}

// Three kinds of refusal: a message already queued, a message with no target and a null message.
TEST(LooperTest, EnqueueRefusals) {
    FakeClock clock;
    LoopFixture f;
    int64_t far = clock.now() + 60000 * kMs;
    auto m = Message::obtain(f.handler, 1);
    EXPECT_TRUE(f.queue->EnqueueMessage(m, far));
    // A queued message is marked in use, which is what makes the second enqueue of the same
    // message fail.
    EXPECT_TRUE(m->isInUse());
    EXPECT_FALSE(f.queue->EnqueueMessage(m, far));  // already queued
    auto orphan = Message::obtain();
    EXPECT_FALSE(f.queue->EnqueueMessage(orphan, far));  // no target
    // The targetless message is refused before it is marked, so it stays reusable.
    EXPECT_FALSE(orphan->isInUse());
    EXPECT_FALSE(f.queue->EnqueueMessage(nullptr, far));
}

TEST(LooperTest, QueriesAndRemovals) {
    FakeClock clock;
    LoopFixture f;
    auto other = std::make_shared<RecordingHandler>(f.looper);
    auto p = std::make_shared<int>(1);
    auto q = std::make_shared<int>(2);
    // 60 s ahead of a frozen clock, so the loop never delivers these during the test.
    int64_t far = clock.now() + 60000 * kMs;
    struct Spec {
        bool first_handler;
        int code;
        std::shared_ptr<void> payload;
    };
    const std::vector<Spec> specs = {
        {true, 1, p}, {true, 1, q}, {true, 2, p}, {false, 1, p}, {true, 1, nullptr}, {true, 3, q},
    };
    // Queues one message per spec; a removed message is recycled, which
    // clears its target.
    auto fill = [&] {
        std::vector<std::shared_ptr<Message>> messages;
        for (const Spec& s : specs) {
            // Only spec 3 goes to other; the rest belong to f.handler.
            auto h = s.first_handler ? f.handler : other;
            messages.push_back(Message::obtain(h, s.code, s.payload));
            EXPECT_TRUE(f.queue->EnqueueMessage(messages.back(), far));
        }
        return messages;
    };
    auto clearAll = [&] {
        f.queue->removeHandlerMessages(f.handler, nullptr);
        f.queue->removeHandlerMessages(other, nullptr);
    };
    std::shared_ptr<Handler> none;

    struct HasCase {
        std::shared_ptr<Handler> handler;
        int code;
        std::shared_ptr<void> payload;
        bool expected;
    } has_cases[] = {
        {f.handler, 1, nullptr, true},  {f.handler, 1, q, true},   {f.handler, 2, q, false},
        {f.handler, 4, nullptr, false}, {other, 1, p, true},       {other, 2, nullptr, false},
        {other, 1, q, false},           {none, 1, nullptr, false},
    };
    auto held = fill();
    // A null payload matches any payload: (f.handler, 1, nullptr) matches spec 0, which holds p,
    // while (f.handler, 2, q) fails because spec 2 holds p.
    for (const HasCase& c : has_cases)
        EXPECT_EQ(f.queue->hasMessages(c.handler, c.code, c.payload), c.expected) << c.code;

    struct RemoveCase {
        const char* name;
        std::function<void()> remove;
        std::vector<bool> remaining;  // per spec
    } remove_cases[] = {
        {"code 1 of first",
         [&] { f.queue->removeMessages(f.handler, 1, nullptr); },
         {false, false, true, true, false, true}},
        {"code 1 of first with p",
         [&] { f.queue->removeMessages(f.handler, 1, p); },
         {false, true, true, true, true, true}},
        {"all of first with q",
         [&] { f.queue->removeHandlerMessages(f.handler, q); },
         {true, false, true, true, true, false}},
        {"all of first",
         [&] { f.queue->removeHandlerMessages(f.handler, nullptr); },
         {false, false, false, true, false, false}},
        {"all of other",
         [&] { f.queue->removeHandlerMessages(other, nullptr); },
         {true, true, true, false, true, true}},
        {"empty handler",
         [&] {
             f.queue->removeMessages(none, 1, nullptr);
             f.queue->removeHandlerMessages(none, nullptr);
         },
         {true, true, true, true, true, true}},
    };
    for (const RemoveCase& c : remove_cases) {
        SCOPED_TRACE(c.name);
        // The queue is emptied each round, so leftovers from the previous fill cannot match or be
        // counted.
        clearAll();
        std::vector<std::shared_ptr<Message>> messages = fill();
        // For example, removeMessages(f.handler, 1, nullptr) removes specs 0, 1 and 4: code 1 of
        // the first handler, whatever the payload.
        c.remove();
        for (size_t i = 0; i < specs.size(); ++i)
            EXPECT_EQ(messages[i]->target != nullptr, c.remaining[i]) << "spec " << i;
    }
    clearAll();
    EXPECT_FALSE(f.queue->hasMessages(f.handler, 1, nullptr));
    EXPECT_FALSE(f.queue->hasMessages(other, 1, nullptr));
}

TEST(LooperTest, PollResults) {
    // The looper is built directly with no thread or loop, so pollInner can be called from the
    // test thread.
    auto looper = std::make_shared<Looper>(true);
    EXPECT_EQ(looper->pollInner(0), Looper::kPollTimeout);
    looper->wake();
    looper->wake();
    EXPECT_EQ(looper->pollInner(0), Looper::kPollWake);
    // Manual reset: one wait consumes every signal given before it.
    EXPECT_EQ(looper->pollInner(0), Looper::kPollTimeout);
    EXPECT_EQ(looper->poll(0), Looper::kPollTimeout);

    auto start = std::chrono::steady_clock::now();
    // A positive timeout is in milliseconds and is slept in full when no wake arrives.
    EXPECT_EQ(looper->pollInner(20), Looper::kPollTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    // A timeout of -1 waits with no limit, so the future stays pending past 30 ms until wake() is
    // called.
    auto woken = std::async(std::launch::async, [&] { return looper->pollInner(-1); });
    EXPECT_EQ(woken.wait_for(30ms), std::future_status::timeout);
    looper->wake();
    ASSERT_EQ(woken.wait_for(qln_test::kPatience), std::future_status::ready);
    EXPECT_EQ(woken.get(), Looper::kPollWake);
}

void ignoreSignal(int) {}

TEST(LooperTest, InterruptedWaitReportsAnError) {
    // Zero-initialised flags with a no-op handler, so SIGUSR1 interrupts the waiting call instead
    // of ending the process.
    struct sigaction action = {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    LogCapture capture;
    auto looper = std::make_shared<Looper>(true);
    std::atomic<int> result{0};
    std::atomic<pthread_t> waiter_id{};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        waiter_id = pthread_self();
        started = true;
        result = looper->pollInner(-1);
    });
    ASSERT_TRUE(peers::WaitUntil([&] { return started.load(); }));
    // Signals are resent until the result changes, because a signal sent before the waiter enters
    // its wait would be lost; result stays 0 until pollInner returns.
    ASSERT_TRUE(peers::WaitUntil([&] {
        if (result.load() == 0)
            pthread_kill(waiter_id.load(), SIGUSR1);
        return result.load() != 0;
    }));
    waiter.join();
    EXPECT_EQ(result.load(), Looper::kPollError);
    EXPECT_EQ(capture.count(kLogLevelWarning,
                            "Poll failed with an unexpected error, errno=" + std::to_string(EINTR)),
              1);
    // Restores the previous disposition of SIGUSR1 for later tests.
    sigaction(SIGUSR1, &previous, nullptr);
}

// Stands in for descriptor creation failing: it sets errno to EMFILE and returns -1.
int noDescriptorsLeft() {
    errno = EMFILE;
    return -1;
}

TEST(LooperTest, LooperWithoutWakeEventStillRunsWithoutSpinning) {
    LogCapture capture;
    // The real clock, but counted, so idle wakeups can be measured while time still advances.
    qln::setNanoClock(countedRealNow);
    std::promise<std::shared_ptr<Looper>> prepared;
    std::thread loop_thread([&] {
        Looper::setWakeEventFactory(noDescriptorsLeft);
        Looper::SetupQueue(true);
        // The factory is reset right after setup, so only this looper is built without a wake
        // event.
        Looper::setWakeEventFactory(nullptr);
        // The looper is handed back before loop() blocks this thread for good.
        prepared.set_value(Looper::currentLooper());
        Looper::loop();
    });
    std::shared_ptr<Looper> looper = prepared.get_future().get();
    ASSERT_NE(looper, nullptr);
    EXPECT_EQ(
        capture.count(kLogLevelError, "Could not create pipe!  errno=" + std::to_string(EMFILE)),
        1);

    auto handler = std::make_shared<RecordingHandler>(looper);
    // A due time of 0 lies in the past, so the message is due at once even without a working wake.
    ASSERT_TRUE(handler->SendMessageAtTime(Message::obtain(handler, 1), 0));
    ASSERT_TRUE(peers::WaitUntil([&] { return handler->handled() == 1; }));
    // Baseline count, since sending the message may already have tried to wake the loop.
    int wake_failures = capture.count(
        kLogLevelWarning, "Could not write wake signal, errno=" + std::to_string(EBADF));
    looper->wake();
    EXPECT_EQ(capture.count(kLogLevelWarning,
                            "Could not write wake signal, errno=" + std::to_string(EBADF)),
              wake_failures + 1);

    // Idle, it looks at its queue every 10 ms or less often, never in a
    // busy loop.
    std::this_thread::sleep_for(20ms);
    int64_t before = g_clock_reads.load();
    std::this_thread::sleep_for(100ms);
    // At most 100 ms / 10 ms plus 3 slack reads, which shows the loop polls on a timer instead of
    // spinning.
    EXPECT_LE(g_clock_reads.load() - before, 10 + 3);

    // The loop thread exits only after this quit, which is what lets the join return.
    EXPECT_TRUE(looper->queue()->Quit(true));
    loop_thread.join();
    qln::setNanoClock(nullptr);
    // Each failed wait is an error, logged once per looper.
    EXPECT_EQ(capture.count(kLogLevelWarning,
                            "Poll failed with an unexpected error, errno=" + std::to_string(EBADF)),
              1);
}

// loop() without a looper logs and returns; a second SetupQueue keeps the first looper, its queue
// and its quit flag.
TEST(LooperTest, SetupKeepsTheFirstLooperAndLoopNeedsOne) {
    LogCapture capture;
    std::thread([&] {
        EXPECT_EQ(Looper::currentLooper(), nullptr);
        Looper::loop();  // nothing prepared: returns at once
        Looper::SetupQueue(true);
        std::shared_ptr<Looper> first = Looper::currentLooper();
        ASSERT_NE(first, nullptr);
        std::shared_ptr<MessageQueue> queue = first->queue();
        ASSERT_NE(queue, nullptr);
        Looper::SetupQueue(false);
        EXPECT_EQ(Looper::currentLooper(), first);
        EXPECT_EQ(first->queue(), queue);
        // The second setup asked for a queue that may not quit, yet the quit succeeds because the
        // first setup allowed it.
        EXPECT_TRUE(queue->Quit(false));  // allowed: the first setup's flag holds
        Looper::loop();
        EXPECT_EQ(Looper::currentLooper(), nullptr);  // cleared after the loop
    }).join();
    EXPECT_EQ(
        capture.count(kLogLevelDebug, "No Looper, Looper::prepare() wasn't called on this thread."),
        1);
    // Only the first setup logs, so the repeated call changed nothing.
    EXPECT_EQ(capture.count(kLogLevelDebug, "Looper queue setup..."), 1);
}

// Both refused quits log a warning, giving the count of 2, and the queue keeps working afterwards.
TEST(LooperTest, QueueThatMayNotQuitKeepsRunning) {
    LogCapture capture;
    std::thread([&] {
        Looper::SetupQueue(false);
        std::shared_ptr<Looper> looper = Looper::currentLooper();
        std::shared_ptr<MessageQueue> queue = looper->queue();
        auto handler = std::make_shared<RecordingHandler>(looper);
        EXPECT_FALSE(queue->Quit(true));
        EXPECT_FALSE(queue->Quit(false));
        ASSERT_TRUE(handler->SendMessageAtTime(Message::obtain(handler, 5), 0));
        // Called directly on this thread with no loop running; the message is already due, so
        // next() returns it without waiting.
        std::shared_ptr<Message> next = queue->next();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->code, 5);
    }).join();
    EXPECT_EQ(capture.count(kLogLevelWarning, "This thread not allowed to quit!"), 2);
}

TEST(LooperTest, QueueMadeOnAThreadWithoutLooperGivesItOne) {
    std::thread([] {
        EXPECT_EQ(Looper::currentLooper(), nullptr);
        // Building a queue here gives the thread a looper whose queue() stays null.
        MessageQueue queue(true);
        std::shared_ptr<Looper> looper = Looper::currentLooper();
        ASSERT_NE(looper, nullptr);
        EXPECT_EQ(looper->queue(), nullptr);
        // The queue waits on that looper: a quit wakes it and ends next().
        EXPECT_TRUE(queue.Quit(false));
        EXPECT_EQ(queue.next(), nullptr);
    }).join();
}

// The pool keeps one recycled message: a comes back first and b is not kept, so the second obtain
// is a fresh message.
TEST(MessageTest, PoolKeepsOneRecycledMessage) {
    auto a = Message::obtain();
    auto b = Message::obtain();
    EXPECT_EQ(a->when, Message::kNoTime);
    a->code = 4;
    a->payload = std::make_shared<int>(1);
    a->task = [] {};
    // Recycling clears code, payload and task and marks the message in use while it rests in the
    // pool.
    a->recycle();
    b->recycle();
    EXPECT_EQ(a->code, 0);
    EXPECT_EQ(a->payload, nullptr);
    EXPECT_FALSE(a->task);
    EXPECT_TRUE(a->isInUse());  // resting in the pool
    auto first = Message::obtain();
    auto second = Message::obtain();
    EXPECT_EQ(first, a);
    // obtain clears the in-use mark on the pooled message it hands out.
    EXPECT_FALSE(first->isInUse());
    EXPECT_NE(second, a);
    EXPECT_NE(second, b);
    // recycleIfIdle leaves a queued message alone.
    second->flags = Message::kFlagInUse;
    second->code = 3;
    second->recycleIfIdle();
    EXPECT_EQ(second->code, 3);
}

TEST(MessageTest, ObtainAndCopy) {
    auto handler = std::make_shared<Handler>(nullptr);
    auto payload = std::make_shared<int>(3);
    auto m = Message::obtain(handler, 7, 1, 2, payload);
    m->task = [] {};
    m->flags = Message::kFlagInUse;
    // Copying with obtain takes target, code, both params, payload and task, but not the in-use
    // flag.
    auto copy = Message::obtain(*m);
    EXPECT_EQ(copy->target, handler);
    EXPECT_EQ(copy->code, 7);
    EXPECT_EQ(copy->param1, 1);
    EXPECT_EQ(copy->param2, 2);
    EXPECT_EQ(copy->payload, payload);
    EXPECT_TRUE(static_cast<bool>(copy->task));
    EXPECT_FALSE(copy->isInUse());
    auto plain = Message::obtain();
    // copyFrom takes code, params and payload but leaves target and task unset and the flag clear.
    plain->copyFrom(*m);
    EXPECT_EQ(plain->code, 7);
    EXPECT_EQ(plain->param2, 2);
    EXPECT_EQ(plain->payload, payload);
    EXPECT_EQ(plain->target, nullptr);
    EXPECT_FALSE(plain->task);
    EXPECT_FALSE(plain->isInUse());
}

}  // namespace
