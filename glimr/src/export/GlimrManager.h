// The exported owner of one SDK instance: the core object and, in threaded
// mode, the thread "RenderThread" that runs all of the instance's graphics
// work. Like the other exported headers it includes nothing from outside the
// export folder.
//
// Threads: any thread may call the operations. In threaded mode runBlockSync,
// render and shutdown post their work to the render thread and block until it
// has run; they must not be called on the render thread itself, nor from a
// block (both would wait for a task that can only run after they return), and
// at most one thread may be blocked in them at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "GlimrExport.h"
#include "GlimrLog.h"
#include "GlimrLogLevel.h"
#include "GlimrTypes.h"

class RenderHandler;
class RenderThread;

namespace glimr {

class Glimr;

class GLIMR_API GlimrManager {
public:
    GlimrManager();
    // Quits and joins the render thread (pending tasks are dropped), then
    // lets go of the core. Shut the instance down first.
    ~GlimrManager();
    GlimrManager(const GlimrManager&) = delete;
    GlimrManager& operator=(const GlimrManager&) = delete;

    // Threaded: starts the render thread, posts the core's start-up to it and
    // returns without waiting for it; blocks posted afterwards run after it.
    // Not threaded: starts the core on the calling thread.
    void init(RendererType type, int width, int height, bool threaded, GlimrUserData* userData,
              GlimrCallback* callback);
    // Recognition only, on the calling thread: replaces the core and leaves
    // threaded mode; inited and init-succeeded are left as they were.
    bool Init(int unused, GlimrUserData* userData, GlimrCallback* callback);
    // Set once a start-up has run, and whether it succeeded (cleared by
    // shutdown). Safe from any thread.
    bool IsInited();
    bool IsInitSucceed();
    // The core object; empty until a start-up has run.
    std::shared_ptr<Glimr> getGlimrCore();

    // Runs `block` on the render thread and returns after it (the manager's
    // lock is held meanwhile); on the calling thread when not threaded. A
    // block that reaches the render thread after shutdown is skipped; once
    // the render thread has stopped, the call returns at once with a warning
    // and runs nothing.
    void runBlockSync(std::function<void()> block);
    // Posts `block` and returns (runs it at once when not threaded).
    void runBlockAsync(std::function<void()> block);
    // Threaded: applies the record on the render thread later; otherwise at
    // once.
    void setBeautyParams(GlimrParams params);
    // Applies the record to the core on the calling thread, every field in a
    // fixed order; call it on the render thread (inside a block) or
    // unthreaded.
    void setBeautyParamsSync(const GlimrParams& params);
    // update() and render() of the core, on the render thread when threaded
    // (blocking as runBlockSync does).
    void render();
    void renderOutput();
    // Shuts the core down (on the render thread when threaded, waiting for
    // it); the render thread then stops taking work and init-succeeded is
    // false.
    void shutdown();

    static void SetResourceRoot(const std::string& root);
    static void setLogLevel(LogLevel level);
    static void setLogProxy(GlimrLogDelegate delegate);

private:
    GLIMR_LOCAL void internalInit(RendererType type, int width, int height, GlimrUserData* userData,
                                  GlimrCallback* callback);
    GLIMR_LOCAL void internalShutdown();
    // Posts a task to the render thread; false, with a warning naming
    // `operation`, when the render thread no longer takes work.
    GLIMR_LOCAL bool post(std::function<void()> task, const char* operation);
    // Posts `task` and waits until it has set `doneFlag`; nothing is waited
    // for when the post is refused.
    GLIMR_LOCAL void postAndWait(std::function<void()> task, const std::atomic<bool>& doneFlag,
                                 std::unique_lock<std::mutex>& held, const char* operation);

    std::shared_ptr<RenderHandler> renderHandler_;
    std::shared_ptr<RenderThread> renderThread_;
    // Written on the render thread by the start-up, read by any thread:
    // accessed atomically (std::atomic_load / std::atomic_store).
    std::shared_ptr<Glimr> core_;
    std::atomic<bool> shutDown_{false};
    std::atomic<bool> threaded_{false};
    // Completion flags of the two blocking calls, written under lock_.
    std::atomic<bool> syncDone_{false};
    std::atomic<bool> renderDone_{false};
    std::atomic<bool> inited_{false};
    std::atomic<bool> initSucceeded_{false};
    // Guards the completion flags; held while a synchronous task runs.
    std::mutex lock_;
    std::condition_variable done_;
};

}  // namespace glimr
