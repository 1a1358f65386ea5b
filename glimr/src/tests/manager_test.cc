// The manager and its render thread on the recording back end (no pixels,
// so it also runs under ThreadSanitizer): where blocks run and when their
// callers return, the start-up posted behind init, shutdown and what follows
// it, and destroying the manager right after shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "GlimrManager.h"
#include "bgfx/bgfx.h"
#include "bgfx/recording.h"

namespace {

using core_test::HostCallback;
using core_test::ShaderRoot;
using glimr_test::currentThreadName;
using namespace std::chrono_literals;

constexpr int kWidth = 64;
constexpr int kHeight = 32;
// The exact line the tests look up to tell that the core's start-up has finished with success; two
// tests compare the thread it was logged on and its level.
const char kInitDone[] = "GlimrManager::internalInit complete init_success 1";

// Each test gets a fresh shader root, log capture, host callback and user data. The managers are
// locals in the test bodies, so they are destroyed before these members, and the &userData and
// &host pointers handed to init stay valid for as long as any manager uses them.
class Manager : public ::testing::Test {
protected:
    ShaderRoot root;
    glimr_test::LogCapture log;
    HostCallback host;
    GlimrUserData userData;
};

TEST_F(Manager, BlocksRunOnTheCallersThreadBeforeAnyInitAndWhenUnthreaded) {
    glimr::GlimrManager manager;
    // The caller's id is taken first so that every block below can be compared against it.
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ranOn;
    // There is no render thread before init, so this block is expected to run right here on the
    // calling thread.
    manager.runBlockSync([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, caller) << "before any init";
    EXPECT_FALSE(manager.IsInited());
    EXPECT_EQ(manager.getGlimrCore(), nullptr);

    // The false fourth argument asks for unthreaded mode: start-up runs on this thread, so the
    // core already exists when init returns.
    manager.init(kRendererTypeNoop, kWidth, kHeight, false, &userData, &host);
    EXPECT_TRUE(manager.IsInited());
    EXPECT_TRUE(manager.IsInitSucceed());
    ASSERT_NE(manager.getGlimrCore(), nullptr) << "the core started on the calling thread";
    EXPECT_EQ(log.find(kInitDone).thread, currentThreadName());

    // Reset so that a stale id left by the first block cannot satisfy the next check.
    ranOn = std::thread::id();
    bool sawCore = false;
    manager.runBlockSync([&] {
        ranOn = std::this_thread::get_id();
        sawCore = manager.getGlimrCore() != nullptr;
    });
    EXPECT_EQ(ranOn, caller) << "unthreaded";
    EXPECT_TRUE(sawCore);
    int asyncRuns = 0;
    // A plain int is enough here because the asynchronous block is expected to run at once on this
    // same thread.
    manager.runBlockAsync([&] { ++asyncRuns; });
    EXPECT_EQ(asyncRuns, 1) << "runs at once when unthreaded";

    manager.shutdown();
    const glimr_test::LogLine shutdown = log.find("GlimrManager::internalShutdown");
    EXPECT_EQ(shutdown.thread, currentThreadName()) << "unthreaded shutdown on the caller's thread";
    EXPECT_EQ(log.find("shutdown").thread, currentThreadName()) << "the core's own shutdown";
    // The test takes RendererType::Count to mean that no renderer is active any more.
    EXPECT_EQ(bgfx::getRendererType(), bgfx::RendererType::Count) << "the kit was shut down";
    EXPECT_FALSE(manager.IsInitSucceed());
}

TEST_F(Manager, ThreadedBlocksRunOnTheRenderThreadAndTheCallerReturnsAfterThem) {
    glimr::GlimrManager manager;
    manager.init(kRendererTypeNoop, kWidth, kHeight, true, &userData, &host);
    std::string ranOn;
    // Atomic, because the render thread writes it and this thread reads it.
    std::atomic<bool> finished{false};
    manager.runBlockSync([&] {
        ranOn = currentThreadName();
        // The sleep makes an early return visible: if runBlockSync came back before the block
        // ended, finished would still be false.
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    EXPECT_TRUE(finished) << "runBlockSync returned before its block ended";
    EXPECT_EQ(ranOn, "RenderThread");
    EXPECT_TRUE(manager.IsInitSucceed());

    std::atomic<int> asyncRuns{0};
    std::string asyncThread;
    manager.runBlockAsync([&] {
        asyncThread = currentThreadName();
        ++asyncRuns;
    });
    // The empty synchronous block works as a barrier. The queue runs tasks in the order they were
    // posted, so once it returns the asynchronous block has ended, and asyncRuns and asyncThread
    // can be read without a race.
    manager.runBlockSync([] {});  // tasks run in the order posted
    EXPECT_EQ(asyncRuns, 1);
    EXPECT_EQ(asyncThread, "RenderThread");

    // render() is update and render of the core, on the render thread.
    const size_t before = bgfx::recording::calls().size();
    // Only the calls recorded after index `before` belong to this render.
    manager.render();
    std::vector<std::string> calls = bgfx::recording::calls();
    ASSERT_GT(calls.size(), before);
    // rfind with position 0 is a prefix test: it matches any recorded call that begins with
    // "submit(".
    bool submitted = false;
    for (size_t i = before; i < calls.size(); ++i)
        submitted = submitted || calls[i].rfind("submit(", 0) == 0;
    EXPECT_TRUE(submitted) << "the display stage drew";
    manager.shutdown();
}

TEST_F(Manager, ThreadedInitReturnsBeforeTheCoreExistsAndABlockPostedAtOnceRunsAfterIt) {
    glimr::GlimrManager manager;
    // Stop the render thread at the start of the core's start-up.
    log.holdAt("GlimrManager::internalInit");
    // The render thread stops when it logs the start-up line, so init is seen to return while the
    // core does not exist yet.
    manager.init(kRendererTypeNoop, kWidth, kHeight, true, &userData, &host);
    // Waiting for the hold proves the render thread has reached start-up. Without it, the checks
    // below could pass merely because the thread had not started.
    ASSERT_TRUE(log.waitHeld(10s));
    EXPECT_FALSE(manager.IsInited());
    EXPECT_FALSE(manager.IsInitSucceed());
    EXPECT_EQ(manager.getGlimrCore(), nullptr) << "init returned before the core existed";

    bool coreThere = false;
    bool initLogged = false;
    // This thread lets the render thread go after 20 ms. By then the main thread is already
    // blocked in runBlockSync, so the block has to queue behind the held start-up.
    std::thread release([&] {
        std::this_thread::sleep_for(20ms);
        log.release();
    });
    manager.runBlockSync([&] {
        coreThere = manager.getGlimrCore() != nullptr && manager.IsInitSucceed();
        // initLogged is true only if the completion line had already been logged at info level
        // when the block ran.
        initLogged = log.find(kInitDone).level == kLogLevelInfo;
    });
    // Joined before the checks, so the helper thread never outlives the locals it captured.
    release.join();
    EXPECT_TRUE(coreThere);
    EXPECT_TRUE(initLogged) << "the block ran before the start-up had completed";
    EXPECT_EQ(log.find("GlimrManager::internalInit").thread, "RenderThread");
    manager.shutdown();
}

TEST_F(Manager, AfterShutdownNothingRunsAndEveryBlockingCallReturns) {
    glimr::GlimrManager manager;
    manager.init(kRendererTypeNoop, kWidth, kHeight, true, &userData, &host);
    manager.runBlockSync([] {});
    ASSERT_TRUE(manager.IsInitSucceed());
    // Threaded shutdown is expected to block until the core is down on the render thread.
    manager.shutdown();
    EXPECT_FALSE(manager.IsInitSucceed()) << "shutdown returned before the core was down";
    EXPECT_EQ(log.find("GlimrManager::internalShutdown").thread, "RenderThread");
    EXPECT_EQ(log.find("shutdown").thread, "RenderThread");
    EXPECT_EQ(log.find("shutdown").level, kLogLevelInfo);

    // Cleared so that only the warnings from the calls below are compared.
    log.clear();
    bool ran = false;
    // None of the four calls after shutdown runs anything. Each one logs a single warning, and the
    // expected list gives them in call order.
    manager.runBlockSync([&] { ran = true; });
    manager.runBlockAsync([&] { ran = true; });
    manager.render();
    manager.shutdown();
    EXPECT_FALSE(ran);
    const std::vector<std::string> warnings = log.texts(kLogLevelWarning);
    const std::vector<std::string> expected = {
        "GlimrManager::runBlockSync: the render thread takes no more work; nothing was run",
        "GlimrManager::runBlockAsync: the render thread takes no more work; nothing was run",
        "GlimrManager::render: the render thread takes no more work; nothing was run",
        "GlimrManager::shutdown: the render thread takes no more work; nothing was run",
    };
    EXPECT_EQ(warnings, expected);
}

TEST_F(Manager, RecognitionStartUpReplacesTheCoreAndLeavesThreadedMode) {
    glimr::GlimrManager manager;
    manager.init(kRendererTypeNoop, kWidth, kHeight, false, &userData, &host);
    // The weak_ptr shows below when the old core is destroyed, without keeping it alive.
    std::weak_ptr<glimr::Glimr> first = manager.getGlimrCore();
    std::shared_ptr<glimr::Glimr> held = first.lock();
    // The recognition start-up puts a new core in place of the one created by init.
    ASSERT_TRUE(manager.Init(0, &userData, &host));
    EXPECT_NE(manager.getGlimrCore(), held);
    // A count of 1 means `held` is now the only owner.
    EXPECT_EQ(held.use_count(), 1) << "the manager let go of the old core";
    EXPECT_TRUE(manager.IsInited()) << "left as it was";
    EXPECT_TRUE(manager.IsInitSucceed()) << "left as it was";
    // The manager no longer owns the old core, so the test shuts it down itself before dropping
    // it.
    held->shutdown();
    held.reset();
    EXPECT_TRUE(first.expired());
    std::thread::id ranOn;
    manager.runBlockSync([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(Manager, DestroyingTheManagerRightAfterShutdownIsClean) {
    // Fifty rounds widen the chance of catching a teardown timing problem that a single round
    // could miss.
    for (int round = 0; round < 50; ++round) {
        auto manager = std::make_unique<glimr::GlimrManager>();
        manager->init(kRendererTypeNoop, kWidth, kHeight, true, &userData, &host);
        int ran = 0;
        manager->runBlockSync([&] { ++ran; });
        manager->shutdown();
        manager.reset();
        ASSERT_EQ(ran, 1) << "round " << round;
    }
    // Across all rounds, not one warning may have been logged.
    EXPECT_EQ(log.texts(kLogLevelWarning), std::vector<std::string>{});
}

// A block posted while the shutdown task runs still runs after it (the
// queue delivers what was due when it stopped), after shutdown has released
// its caller. Destroying the manager at once must wait for it.
TEST_F(Manager, ABlockQueuedBehindShutdownEndsBeforeTheManagerIsGone) {
    // Kept so the poster thread can reach the manager. It is valid until manager.reset below.
    auto manager = std::make_unique<glimr::GlimrManager>();
    glimr::GlimrManager* raw = manager.get();
    manager->init(kRendererTypeNoop, kWidth, kHeight, true, &userData, &host);
    manager->runBlockSync([] {});
    std::atomic<bool> blockEnded{false};
    bool sawCore = false;
    // The render thread is held inside the shutdown task so that the poster can queue a block
    // while shutdown is still in progress.
    log.holdAt("GlimrManager::internalShutdown");
    std::thread poster([&] {
        ASSERT_TRUE(log.waitHeld(10s));
        // The 50 ms sleep widens the window in which a destruction that did not wait for the block
        // would show up.
        raw->runBlockAsync([&, raw] {
            std::this_thread::sleep_for(50ms);
            sawCore = raw->getGlimrCore() != nullptr;
            blockEnded = true;
        });
        // Released only after posting, so the block already sits in the queue behind the shutdown
        // task.
        log.release();
    });
    manager->shutdown();
    // The manager is destroyed right after shutdown returns; the test expects its destructor to
    // wait for the queued block.
    manager.reset();
    poster.join();
    EXPECT_TRUE(blockEnded) << "the manager was destroyed while its render thread still worked";
    EXPECT_TRUE(sawCore);
}

TEST_F(Manager, ConstructionAndDestructionAreLogged) {
    { glimr::GlimrManager manager; }
    const std::vector<std::string> info = log.texts(kLogLevelInfo);
    // Without init, the only info lines are the constructor's and the destructor's.
    EXPECT_EQ(info, (std::vector<std::string>{"GlimrManager", "~GlimrManager"}));
}

}  // namespace
