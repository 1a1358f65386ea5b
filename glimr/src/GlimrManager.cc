// The manager of one SDK instance: the core object and the render thread
// that all of the instance's graphics work is posted to.
#include "GlimrManager.h"

#include <utility>

#include "Glimr.h"
#include "RenderThread.h"
#include "quillon/Logger.h"
#include "quillon/Looper.h"
#include "quillon/MessageQueue.h"

namespace glimr {

GlimrManager::GlimrManager() {
    QLN_LOGI("GlimrManager");
}

// The render thread goes first: a task still running on it (the shutdown
// task signals before it has finished, an asynchronous block may use the
// core) must never meet a destroyed lock, condition variable or core.
GlimrManager::~GlimrManager() {
    if (renderThread_ != nullptr) {
        renderThread_->quit();
        renderThread_->join();
    }
    renderThread_.reset();
    renderHandler_.reset();
    // core_ is read elsewhere with atomic_load, so it is cleared atomically too, and only after
    // the thread has been joined.
    std::atomic_store(&core_, std::shared_ptr<Glimr>());
    QLN_LOGI("~GlimrManager");
}

// ---- start-up ------------------------------------------------------------------------

void GlimrManager::init(RendererType type, int width, int height, bool threaded,
                        GlimrUserData* userData, GlimrCallback* callback) {
    // threaded_ is set first because every later entry point uses it to choose between running
    // directly and posting to the render thread.
    threaded_ = threaded;
    if (!threaded) {
        internalInit(type, width, height, userData, callback);
        return;
    }
    // A shutdown of an earlier start-up must not count as this one's.
    shutDown_ = false;
    // The thread is started before its looper is asked for. A null looper is only logged; post
    // then reports whether any task was taken.
    auto thread = std::make_shared<RenderThread>();
    thread->Start();
    std::shared_ptr<qln::Looper> looper = thread->getLooper();
    if (looper == nullptr)
        QLN_LOGE("GlimrManager::init: the render thread did not start");
    renderThread_ = std::move(thread);
    renderHandler_ = std::make_shared<RenderHandler>(looper);
    // Start-up is posted, not awaited, so init returns before the core exists. Callers learn the
    // outcome through IsInited and IsInitSucceed. userData and callback are captured as raw
    // pointers and must stay valid until the task has run.
    post([this, type, width, height, userData,
          callback] { internalInit(type, width, height, userData, callback); },
         "init");
}

void GlimrManager::internalInit(RendererType type, int width, int height, GlimrUserData* userData,
                                GlimrCallback* callback) {
    QLN_LOGI("GlimrManager::internalInit");
    auto core = std::make_shared<Glimr>();
    // The core is published before its init runs, so getGlimrCore can hand out a core that is
    // still starting or whose start failed. inited_ becomes true even on failure; initSucceeded_
    // carries the result.
    std::atomic_store(&core_, core);
    initSucceeded_ = core->init(type, uint32_t(width), uint32_t(height), userData, callback);
    inited_ = true;
    shutDown_ = false;
    QLN_LOGI("GlimrManager::internalInit complete init_success %d", initSucceeded_ ? 1 : 0);
}

bool GlimrManager::Init(int unused, GlimrUserData* userData, GlimrCallback* callback) {
    auto core = std::make_shared<Glimr>();
    std::atomic_store(&core_, core);
    threaded_ = false;
    return core->Init(unused, userData, callback);
}

bool GlimrManager::IsInited() {
    return inited_;
}

bool GlimrManager::IsInitSucceed() {
    return initSucceeded_;
}

std::shared_ptr<Glimr> GlimrManager::getGlimrCore() {
    return std::atomic_load(&core_);
}

// ---- posting -------------------------------------------------------------------------

bool GlimrManager::post(std::function<void()> task, const char* operation) {
    // False when there is no handler (unthreaded, or before init) or when the handler refuses the
    // task. The task is then dropped, and the log names the operation.
    if (renderHandler_ != nullptr && renderHandler_->post(std::move(task)))
        return true;
    QLN_LOGW("GlimrManager::%s: the render thread takes no more work; nothing was run", operation);
    return false;
}

void GlimrManager::postAndWait(std::function<void()> task, const std::atomic<bool>& doneFlag,
                               std::unique_lock<std::mutex>& held, const char* operation) {
    // Without this early return, the caller would wait forever on a flag that no task will ever
    // set.
    if (!post(std::move(task), operation))
        return;
    // Every completing task wakes all waiters: each re-checks its own flag.
    done_.wait(held, [&doneFlag] { return doneFlag.load(); });
}

void GlimrManager::runBlockSync(std::function<void()> block) {
    if (!threaded_) {
        block();
        return;
    }
    // The caller holds lock_ while it clears the flag and posts; the task must take lock_ before
    // running. So the task cannot run until wait has released the lock. Sequence: flag cleared,
    // post, wait unlocks, task locks, block runs, flag set, unlock, notify_all, caller re-checks
    // and wakes.
    std::unique_lock<std::mutex> held(lock_);
    syncDone_ = false;
    postAndWait(
        [this, block] {
            {
                // The block runs with lock_ held, and the mutex is not recursive. A block must
                // therefore not call runBlockSync, render or shutdown.
                std::lock_guard<std::mutex> running(lock_);
                // Queued behind the shutdown task before the queue stopped: its
                // caller is released without it.
                if (!shutDown_)
                    block();
                syncDone_ = true;
            }
            // The notification is sent after the guard is gone, so a woken waiter can take lock_
            // at once.
            done_.notify_all();
        },
        syncDone_, held, "runBlockSync");
}

void GlimrManager::runBlockAsync(std::function<void()> block) {
    if (!threaded_) {
        block();
        return;
    }
    // Nothing waits for this block, and it is not checked against shutDown_ as runBlockSync's
    // block is. A refused post drops it.
    post(std::move(block), "runBlockAsync");
}

// ---- parameters and rendering -------------------------------------------------------

void GlimrManager::setBeautyParams(GlimrParams params) {
    if (!threaded_) {
        setBeautyParamsSync(params);
        return;
    }
    // params is captured by value, so the caller may reuse its struct as soon as this returns.
    post([this, params] { setBeautyParamsSync(params); }, "setBeautyParams");
}

void GlimrManager::setBeautyParamsSync(const GlimrParams& params) {
    std::shared_ptr<Glimr> core = getGlimrCore();
    // The core is null until the posted start-up task has run.
    if (core == nullptr) {
        QLN_LOGW("GlimrManager::setBeautyParamsSync: no core yet");
        return;
    }
    core->setSmoothParam(kSimpleBeautyFilter, params.filterStrength);
    core->setSmoothParam(kSimpleBeautySmooth, params.smoothBlurStrength);
    core->setFaceMeshStrength(kFaceMeshEnlargeEye, params.enlargeEye);
    core->setFaceAdjustStrength(kFaceAdjustVShape, params.vShape);
    core->setFaceAdjustStrength(kFaceAdjustChin, params.chinShape);
    core->setFaceAdjustStrength(kFaceAdjustWidth, params.faceWidth);
    core->setFaceMeshStrength(kFaceMeshShort, params.shortFace);
    core->setFaceAdjustStrength(kFaceAdjustNoseSize, params.noseSize);
    core->setFaceAdjustStrength(kFaceAdjustForehead, params.foreheadShape);
    core->setFaceAdjustStrength(kFaceAdjustEyeDistance, params.eyeDistance);
    core->setFaceAdjustStrength(kFaceAdjustEyeAngle, params.eyeAngle);
    core->setFaceAdjustStrength(kFaceAdjustMouthSize, params.mouthSize);
    core->setFaceAdjustStrength(kFaceAdjustNoseWing, params.noseWing);
    core->setFaceAdjustStrength(kFaceAdjustNoseHeight, params.noseHeight);
    core->setFaceAdjustStrength(kFaceAdjustMouthHeight, params.mouthHeight);
    core->setCosmeticStrength(kCosmeticSkinColor, params.skinColor);
    core->setCosmeticStrength(kCosmeticEyeLighten, params.eyeLighten);
    core->setCosmeticStrength(kCosmeticWhiteTeeth, params.whiteTeeth);
    core->setCosmeticStrength(kCosmeticEyePouch, params.eyePouch);
    core->setCosmeticStrength(kCosmeticSmooth, params.smooth);
    core->setCosmeticStrength(kCosmeticWrinkle, params.wrinkle);
    core->setFaceMeshStrength(kFaceMeshBasic, params.basicFace);
    // segmentValues is read by position: [0] feature, [1] mode, [2] similarity, [3] color key.
    static const SegmentType kSegmentTypes[4] = {kSegmentFeature, kSegmentMode, kSegmentSimilarity,
                                                 kSegmentColorKey};
    for (int i = 0; i < 4; ++i)
        core->SetSegmentType(kSegmentTypes[i], params.segmentValues[i]);
    core->SetMotionTemplate(params.motionTemplateKey, params.motionTemplateDir);
    core->SetHandTemplate(params.handTemplateKey, params.handTemplateDir);
}

void GlimrManager::render() {
    if (!threaded_) {
        renderOutput();
        return;
    }
    std::unique_lock<std::mutex> held(lock_);
    // Unlike setBeautyParams, render blocks until the frame's update and render have run on the
    // render thread. If the post is refused, it returns at once with nothing drawn.
    renderDone_ = false;
    postAndWait(
        [this] {
            {
                std::lock_guard<std::mutex> running(lock_);
                renderOutput();
                renderDone_ = true;
            }
            done_.notify_all();
        },
        renderDone_, held, "render");
}

void GlimrManager::renderOutput() {
    std::shared_ptr<Glimr> core = getGlimrCore();
    if (core == nullptr) {
        QLN_LOGW("GlimrManager::renderOutput: no core yet");
        return;
    }
    core->update();
    core->render();
}

// ---- shutdown -------------------------------------------------------------------------

void GlimrManager::shutdown() {
    // Unthreaded, the flags are set on the caller's thread after the core has shut down.
    if (!threaded_) {
        internalShutdown();
        shutDown_ = true;
        initSucceeded_ = false;
        return;
    }
    // shutDown_ serves as the wait flag and is not cleared first. A repeat call after a finished
    // shutdown returns at once: either the post is refused, or the predicate already holds.
    std::unique_lock<std::mutex> held(lock_);
    postAndWait(
        [this] {
            {
                std::lock_guard<std::mutex> running(lock_);
                internalShutdown();
                shutDown_ = true;
                initSucceeded_ = false;
            }
            done_.notify_all();
        },
        shutDown_, held, "shutdown");
}

void GlimrManager::internalShutdown() {
    QLN_LOGI("GlimrManager::internalShutdown");
    if (threaded_ && renderThread_ != nullptr) {
        // The looper leaves its loop once this task has finished; blocks
        // already queued behind it still run (and are skipped).
        std::shared_ptr<qln::Looper> looper = renderThread_->getLooper();
        std::shared_ptr<qln::MessageQueue> queue = looper ? looper->queue() : nullptr;
        if (queue != nullptr)
            queue->Quit(true);
    }
    // A core that was never created still leaves shutDown_ set and initSucceeded_ cleared by the
    // caller.
    std::shared_ptr<Glimr> core = getGlimrCore();
    if (core == nullptr) {
        QLN_LOGW("GlimrManager::internalShutdown: the instance was never started");
        return;
    }
    core->shutdown();
}

// ---- statics ---------------------------------------------------------------------------

void GlimrManager::SetResourceRoot(const std::string& root) {
    // These calls apply to the whole process through statics and do not touch this instance's
    // core.
    Glimr::SetResourceRoot(root);
}

void GlimrManager::setLogLevel(LogLevel level) {
    SetLevel(level);
}

void GlimrManager::setLogProxy(GlimrLogDelegate delegate) {
    SetLogDelegate(delegate);
}

}  // namespace glimr
