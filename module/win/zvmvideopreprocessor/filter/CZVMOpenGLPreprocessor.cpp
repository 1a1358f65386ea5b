/*
 * Forwards most calls of the preprocessor interface to a CFilterManage that it owns, holding a
 * recursive mutex so that the locked calls never reach the manager at the same time. processFrame
 * refuses a picture when the GL check made at construction failed, when data is null, or when the
 * layout check rejects its size or format. Otherwise it initialises the manager at the picture's
 * size and draws. The watermark record is owned here and lent to the manager by pointer. release
 * destroys the manager's filters and drops the manager, after which every forwarding call does
 * nothing.
 */
#include "filter/CZVMOpenGLPreprocessor.h"

#include "basic/log/ZVCVPLog.h"
#include "basic/zv_system.h"
#include "common/CGlutUtils.h"
#include "common/CPictureLayout.h"
#include "filter/CFilterManage.h"
#include "filter/CZVCRenderer.h"
#include "filter/ZVCGPUWatermarkFilter.h"

// Tags each log line with this back end's name, the calling function, the line and the thread, so
// logs from several preprocessors can be told apart.
#define VPLOG(level, ...)                                                                   \
    ZVCVPLog((level), "ZVMOpenGLPreprocessor", __func__, __LINE__, zvf_current_thread_id(), \
             __VA_ARGS__)

// Availability is read once, here, and kept in a const field, so isAvailable and processFrame can
// read it without the lock.
CZVMOpenGLPreprocessor::CZVMOpenGLPreprocessor()
    : manager_(std::make_unique<CFilterManage>()), available_(CGlutUtils::GetSDKSupport()) {}

// release is idempotent (a second call finds manager_ null), so a host that already called it is
// not harmed by destruction.
CZVMOpenGLPreprocessor::~CZVMOpenGLPreprocessor() {
    release();
}

int CZVMOpenGLPreprocessor::processFrame(const uint8_t* data, int width, int height,
                                         int input_format, int output_format, bool render,
                                         bool beauty) {
    // These checks touch only the const flag and the arguments, so a refused picture returns -1
    // without waiting for a configuration call that holds the lock.
    if (!available_ || !data ||
        !picture_layout::AcceptsInput(width, height, input_format, kMaxSide))
        return -1;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // After release a picture is accepted but ignored: 0, not -1, so the host does not treat it as
    // a failure.
    if (!manager_)
        return 0;
    // Init runs before every Draw with this picture's size, so a change of camera resolution
    // between pictures reaches the manager before it draws.
    manager_->Init(width, height);
    manager_->Draw(data, width, height, input_format, output_format, render, beauty);
    return 0;
}

// The last two arguments (a position) are not used by this back end.
void CZVMOpenGLPreprocessor::setRender(HWND window, int width, int height, int, int) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    VPLOG("DEBUG", "set Render hwnd[%p] width[%d] height[%d]", reinterpret_cast<void*>(window),
          width, height);
    if (manager_)
        manager_->setRender(window, width, height);
}

int CZVMOpenGLPreprocessor::initRenderContext() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    VPLOG("DEBUG", "initial SDK");
    // Returns -1 once released, otherwise whatever InitGL returns.
    return manager_ ? manager_->InitGL() : -1;
}

void CZVMOpenGLPreprocessor::setRenderMode(int mode) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    VPLOG("DEBUG", "setRenderMode mode[%d]", mode);
    if (manager_)
        manager_->setRenderMode(mode);
}

void CZVMOpenGLPreprocessor::setRenderRotate(int degrees) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    VPLOG("DEBUG", "setRenderAngle angle[%d]", degrees);
    if (manager_)
        manager_->setRenderRotate(degrees);
}

// A null path clears the manager's watermark but keeps the record, so a later path reuses the same
// allocation.
void CZVMOpenGLPreprocessor::setWaterMark(const char* path, float x, float y, float width) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!manager_)
        return;
    if (!path) {
        manager_->setWaterMark(nullptr);
        return;
    }
    // The record lives as long as the manager, because the manager keeps only the raw pointer
    // passed below.
    if (!watermark_)
        watermark_ = std::make_unique<ZVSWaterMark>();
    // The watermark filter may clamp x and y in this same record when it accepts it. A refused
    // record, for example the same path again, leaves the earlier watermark in place.
    watermark_->path = path;
    watermark_->x = x;
    watermark_->y = y;
    watermark_->width = width;
    manager_->setWaterMark(watermark_.get());
}

void CZVMOpenGLPreprocessor::setBeautyStyle(int style) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    VPLOG("DEBUG", "setBeautyStyle style[%d]", style);
    if (manager_)
        manager_->setBeautyStyle(style);
}

void CZVMOpenGLPreprocessor::setBeautyLevel(int level) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (manager_)
        manager_->setBeautyLevel(level);
}

void CZVMOpenGLPreprocessor::setWhitenessLevel(int level) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (manager_)
        manager_->setWhitenessLevel(level);
}

void CZVMOpenGLPreprocessor::setSharpnessLevel(int level) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (manager_)
        manager_->setSharpnessLevel(level);
}

void CZVMOpenGLPreprocessor::setRenderYMirror(bool mirror) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (manager_)
        manager_->setRenderYMirror(mirror);
}

void CZVMOpenGLPreprocessor::setRenderXMirror(bool mirror) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (manager_)
        manager_->setRenderXMirror(mirror);
}

void CZVMOpenGLPreprocessor::setOutputYMirror(bool mirror) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (manager_)
        manager_->setOutputYMirror(mirror);
}

void CZVMOpenGLPreprocessor::setOutputXMirror(bool mirror) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (manager_)
        manager_->setOutputXMirror(mirror);
}

// The next three write atomic fields of the filter manager without the
// lock, so that they never wait for a picture.
void CZVMOpenGLPreprocessor::setOutputFrameSize(int width, int height) {
    // The output buffers are sized from these: a side of 0 or below, or one
    // no texture can have, keeps the last good size.
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        VPLOG("ERROR", "Output size param error!");
        return;
    }
    // The pointer is read once into a local, so the null check and the call use the same value.
    if (CFilterManage* manager = manager_.get())
        manager->setOutputFrameSize(width, height);
}

// No range check: the degrees go to the manager as given.
void CZVMOpenGLPreprocessor::setOutputRotate(int degrees) {
    if (CFilterManage* manager = manager_.get())
        manager->setOutputRotate(degrees);
}

void CZVMOpenGLPreprocessor::setCrop(int x, int y, int width, int height) {
    // Only the lower bounds are checked here. A rectangle reaching past the picture is passed on
    // as it is.
    if (x < 0 || y < 0 || width <= 0 || height <= 0) {
        VPLOG("ERROR", "Crop param error!");
        return;
    }
    if (CFilterManage* manager = manager_.get())
        manager->setCrop(x, y, width, height);
}

// The listener pointer is handed on and not owned here.
void CZVMOpenGLPreprocessor::setListener(CZVIVideoPreprocessorListener* listener) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (manager_)
        manager_->setListener(listener);
}

bool CZVMOpenGLPreprocessor::isAvailable() {
    return available_;
}

// The order matters: destroyFilter runs while the manager still exists, and the watermark is freed
// only after the manager, which holds a pointer to it, is gone.
void CZVMOpenGLPreprocessor::release() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!manager_)
        return;
    manager_->destroyFilter();
    manager_.reset();
    watermark_.reset();
}

void CZVMOpenGLPreprocessor::setRenderFillColor(float red, float green, float blue) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // After release there is no manager, so there is no window either, and the same error path is
    // taken.
    HWND window = manager_ ? manager_->renderWindow() : 0;
    if (!window) {
        ZVCVPLog("ERROR", "FilterManage", "CFilterManage::setRenderFillColor", __LINE__,
                 zvf_current_thread_id(), "m_hwndHandle is NULL!");
        return;
    }
    // The window is painted with a brush outside the GL pipeline, so no render context is needed.
    CZVCRenderer::renderByBrush(window, red, green, blue);
}
