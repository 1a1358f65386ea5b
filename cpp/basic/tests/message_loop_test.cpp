// The per-object task thread: order of immediate and timed tasks, quitting,
// and an idle loop that costs nothing.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "basic/ZVCMessageLoopEx.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Names of the tasks in the order they ran (tasks run on the loop thread;
// the test reads after waiting for them).
class Journal {
public:
    // Takes the lock because tasks call this on the loop thread while the test thread may read
    // names().
    void add(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.push_back(name);
    }
    // Returns a copy made under the lock, so the caller compares a snapshot that later adds cannot
    // change.
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
};

// Holds the loop busy in its first task until released, so that what is
// posted meanwhile queues up.
class Gate {
public:
    // The future is shared once here so that every task handed out waits on the same promise; a
    // plain std::future could be waited on by only one holder.
    Gate() : opened_(promise_.get_future().share()) {}
    std::function<void()> task() {
        auto opened = opened_;
        // The lambda holds its own copy of the shared_future and never refers to the Gate object
        // itself.
        return [opened] { opened.wait(); };
    }
    // Call this only once: a second set_value on the same promise throws std::future_error.
    void open() { promise_.set_value(); }

private:
    std::promise<void> promise_;
    std::shared_future<void> opened_;
};

// Sums user and system time of the whole process, so the loop thread's time counts as well as the
// test thread's; 0.02 s user plus 0.01 s system gives 0.03.
double CpuSeconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// The gate holds the loop in its first task, so all five posts queue before any runs. The expected
// order puts the zero-delay timed task after every immediate one, even though it was posted
// between a and b.
TEST(MessageLoop, ImmediateTasksInPostingOrderThenZeroDelayTimed) {
    ZVCMessageLoopEx loop;
    Journal journal;
    Gate gate;
    loop.postTask(gate.task());
    loop.postTask([&] { journal.add("a"); });
    auto timed = loop.postTask([&] { journal.add("timed"); }, 0);
    loop.postTask([&] { journal.add("b"); });
    auto c = loop.postTask([&] {
        journal.add("c");
        return 7;
    });
    auto d = loop.postTask([&] {
        journal.add("d");
        return true;
    });
    gate.open();
    // The timed task is expected to run last, so once its future is ready the journal already
    // holds all five names.
    timed.get();
    EXPECT_EQ(c.get(), 7);
    EXPECT_TRUE(d.get());
    EXPECT_EQ(journal.names(), (std::vector<std::string>{"a", "b", "c", "d", "timed"}));
    loop.quit();
    loop.join();
}

TEST(MessageLoop, ShorterTimedTaskWaitsForTheDueTimeAlreadyAwaited) {
    ZVCMessageLoopEx loop;
    Journal journal;
    Clock::time_point started = Clock::now();
    Clock::time_point ran_short;
    auto long_task = loop.postTask([&] { journal.add("1000"); }, 1000);
    // The loop is now waiting for the 1,000 ms task.
    std::this_thread::sleep_for(milliseconds(100));
    auto short_task = loop.postTask(
        [&] {
            ran_short = Clock::now();
            journal.add("500");
        },
        500);
    // The short task falls due at about 600 ms, yet it must run no earlier than 1,000 ms and still
    // ahead of the long task. The wait already under way is not cut short, and on waking the loop
    // runs the earlier-due task first.
    short_task.get();
    long_task.get();
    EXPECT_EQ(journal.names(), (std::vector<std::string>{"500", "1000"}));
    EXPECT_GE(ran_short - started, milliseconds(1000));
    loop.quit();
    loop.join();
}

// After quit, the queued immediate tasks still run, both timed tasks are dropped, and every later
// post is refused.
TEST(MessageLoop, QuitRunsQueuedImmediateTasksAndDropsTimedOnes) {
    ZVCMessageLoopEx loop;
    Journal journal;
    Gate gate;
    loop.postTask(gate.task());
    std::vector<std::future<void>> immediate;
    for (const char* name : {"one", "two", "three"})
        immediate.push_back(loop.postTask([&journal, name] { journal.add(name); }));
    auto timed_now = loop.postTask([&] { journal.add("timed 0"); }, 0);
    auto timed_later = loop.postTask([&] { journal.add("timed 20"); }, 20);
    loop.quit();
    auto refused = loop.postTask([&] { journal.add("after quit"); });
    // A refused post shows as an invalid future; only valid() may be asked of it, because get() on
    // it would be undefined.
    EXPECT_FALSE(refused.valid());
    gate.open();
    loop.join();
    EXPECT_EQ(journal.names(), (std::vector<std::string>{"one", "two", "three"}));
    for (auto& f : immediate)
        EXPECT_NO_THROW(f.get());
    for (auto* f : {&timed_now, &timed_later}) {
        try {
            f->get();
            ADD_FAILURE() << "a dropped timed task reported a result";
        } catch (const std::future_error& e) {
            // broken_promise shows that the dropped task's promise was destroyed unset, not that
            // the task threw.
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        }
    }
    // Timed posts are refused too once the loop has quit and been joined, and nothing more is
    // added to the journal.
    auto late = loop.postTask([&] { journal.add("timed after quit"); }, 0);
    EXPECT_FALSE(late.valid());
    EXPECT_EQ(journal.names().size(), 3u);
}

TEST(MessageLoop, ThrowingTaskKeepsTheLoopGoingAndATaskMayPostToItsLoop) {
    ZVCMessageLoopEx loop;
    Journal journal;
    // A far timed task: the loop would wait for it, not for the ones below.
    auto far = loop.postTask([] {}, 600000);
    // The exception reaches this future, and the tasks posted after it still run on the same loop.
    auto thrown = loop.postTask([]() -> int { throw std::runtime_error("task failed"); });
    std::future<void> inner;
    std::future<void> innerTimed;
    std::promise<void> posted;
    // The poster runs on the loop thread, so the tasks it posts can only run after it returns,
    // which is why "poster" comes first.
    loop.postTask([&] {
        inner = loop.postTask([&] { journal.add("posted from a task"); });
        innerTimed = loop.postTask([&] { journal.add("timed from a task"); }, 20);
        journal.add("poster");
        posted.set_value();
    });
    EXPECT_THROW(thrown.get(), std::runtime_error);
    posted.get_future().get();
    inner.get();
    // Posted by the loop to itself: nothing else wakes it for its time.
    ASSERT_EQ(innerTimed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(journal.names(),
              (std::vector<std::string>{"poster", "posted from a task", "timed from a task"}));
    auto on_loop = loop.postTask([&] { return std::this_thread::get_id(); });
    // The id seen from inside a task must match threadId(), so threadId() names the loop thread
    // itself.
    EXPECT_EQ(on_loop.get(), loop.threadId());
    loop.quit();
    loop.join();
}

TEST(MessageLoop, IdleLoopUsesNoProcessorTime) {
    ZVCMessageLoopEx loop;
    // A timed task far away: the loop waits for it too without spinning.
    auto far = loop.postTask([] {}, 600000);
    // Waiting for an empty task makes sure the loop has started and gone idle before the measured
    // second begins.
    loop.postTask([] {}).get();
    double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double used = CpuSeconds() - before;
    EXPECT_LT(used, 0.05) << "seconds of processor time in one idle second";
    EXPECT_EQ(loop.postTask([] { return 3; }).get(), 3);
    loop.quit();
    loop.join();
}

// The loop is neither quit nor joined here. The journal is read after the destructor returns, so
// the destructor must have run the queued task, dropped the timed one and waited for the thread.
TEST(MessageLoop, DestroyedWithoutJoinQuitsAndWaits) {
    Journal journal;
    std::future<void> timed;
    {
        ZVCMessageLoopEx loop;
        Gate gate;
        loop.postTask(gate.task());
        loop.postTask([&] { journal.add("queued"); });
        timed = loop.postTask([&] { journal.add("timed"); }, 60000);
        gate.open();
    }
    EXPECT_EQ(journal.names(), (std::vector<std::string>{"queued"}));
    EXPECT_THROW(timed.get(), std::future_error);
}

}  // namespace
