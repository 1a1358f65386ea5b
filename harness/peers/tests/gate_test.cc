// The gate against real threads, and an interposer passing calls on to libc.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peers/gate.h"
#include "peers/interpose.h"

namespace {

std::atomic<int> getpid_calls{0};

}  // namespace

// The program's own getpid, over libc's.
extern "C" pid_t getpid() {
    static auto* real = peers::NextDefinition<pid_t()>("getpid");
    ++getpid_calls;
    return real();
}

namespace {

TEST(Gate, HeldKeepsEveryThreadUntilReleasedAndOpenLetsThemThrough) {
    peers::Gate gate;
    EXPECT_FALSE(gate.Pass()) << "an open gate never waits";
    gate.Hold();
    std::atomic<int> through{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&] {
            EXPECT_TRUE(gate.Pass());
            ++through;
        });
    ASSERT_TRUE(gate.WaitForWaiting(2));
    EXPECT_EQ(through.load(), 0);
    gate.Release();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(through.load(), 2);
    EXPECT_EQ(gate.waiting(), 0u);
    EXPECT_FALSE(gate.Pass()) << "released stays open";
}

TEST(Gate, HoldNextKeepsOnlyTheFirstThreadToCome) {
    peers::Gate gate;
    gate.HoldNext();
    std::thread first([&] { EXPECT_TRUE(gate.Pass()); });
    ASSERT_TRUE(gate.WaitForWaiting(1));
    EXPECT_FALSE(gate.Pass()) << "a second thread passes while the first waits";
    EXPECT_EQ(gate.waiting(), 1u);
    gate.Release();
    first.join();
    EXPECT_EQ(gate.waiting(), 0u);
}

TEST(Gate, AHoldRightAfterAReleaseWaitsForTheThreadToComeBack) {
    peers::Gate gate;
    gate.Hold();
    // Times the thread was held and let go (an open gate it passes
    // between a release and the next hold does not count).
    std::atomic<int> passes{0};
    std::atomic<bool> stop{false};
    // A thread that comes back to the gate again and again, as a render
    // loop comes to each tick.
    std::thread loop([&] {
        while (!stop) {
            if (gate.Pass(std::chrono::seconds(30)))
                ++passes;
        }
    });
    ASSERT_TRUE(gate.WaitForWaiting(1));
    for (int round = 1; round <= 50; round++) {
        gate.Release();
        gate.Hold();
        // Held again only once the thread has gone on and come back.
        ASSERT_TRUE(gate.WaitForWaiting(1));
        EXPECT_EQ(passes.load(), round) << "the thread must be held again, inside Pass";
    }
    stop = true;
    gate.Release();
    loop.join();
}

TEST(Gate, WaitingGivesUpAfterItsTimeOutAndPassAfterItsLimit) {
    peers::Gate gate;
    EXPECT_FALSE(gate.WaitForWaiting(1, std::chrono::milliseconds(20)));
    gate.Hold();
    EXPECT_TRUE(gate.Pass(std::chrono::milliseconds(20))) << "waited, then gave up";
    EXPECT_TRUE(gate.held());
}

TEST(NextDefinition, PassesTheCallOnToTheLibraryTheProgramHides) {
    const int before = getpid_calls;
    EXPECT_EQ(getpid(), static_cast<pid_t>(syscall(SYS_getpid)));
    EXPECT_EQ(getpid_calls, before + 1);
}

}  // namespace
