// The compatibility object for hosts without a window of their own, over
// our window layer (platform/window), and the process-wide instance behind
// the three C functions.
#include "GlimrWindowsCompat.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "Glimr.h"
#include "GlimrManager.h"
#include "TimeTrace.h"
#include "quillon/Logger.h"
#include "winwnd.h"

namespace {

const char kWindowClass[] = "bgfx";
const char kWindowTitle[] = "BGFX";
// The size the window is made with; initWindow resizes it at once.
constexpr int32_t kCreateWidth = 1280;
constexpr int32_t kCreateHeight = 720;
const char kRenderSample[] = "setRawDataAndRender";
const char kCopySample[] = "outputCopyData";

// Shared by every compatibility object of the process, as the window is:
// the window, and the place and style adjust keeps for returning from the
// whole monitor to a framed window.
struct ProcessWindow {
    winwnd_t window = nullptr;
    winwnd_rect savedRect = {0, 0, 0, 0};
    uint32_t savedStyle = 0;
};
ProcessWindow g_window;

// Hands every message to the default procedure, which does nothing.
intptr_t defaultWindowProc(winwnd_t /*window*/, uint32_t /*message*/, uintptr_t /*wparam*/,
                           intptr_t /*lparam*/) {
    return 0;
}

int32_t widthOf(const winwnd_rect& r) {
    return r.right - r.left;
}

int32_t heightOf(const winwnd_rect& r) {
    return r.bottom - r.top;
}

// The profile takes 32-bit samples.
int32_t clampedMillis(int64_t millis) {
    if (millis > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (millis < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return int32_t(millis);
}

// Made when the library is loaded, before any exported function can be
// called, and destroyed at exit (the library is never unloaded); it never
// starts a render thread of its own.
GlimrWindowsCompat g_processCompat;

}  // namespace

GlimrWindowsCompat::GlimrWindowsCompat() : manager_(new glimr::GlimrManager()) {}

GlimrWindowsCompat::~GlimrWindowsCompat() {
    delete manager_;
}

GlimrWindowsCompat& GlimrWindowsCompat::operator=(const GlimrWindowsCompat& other) {
    if (this == &other)
        return *this;
    // The manager this object made would otherwise be lost.
    if (manager_ != other.manager_)
        delete manager_;
    width_ = other.width_;
    height_ = other.height_;
    inited_ = other.inited_.load();
    renderStart_ = other.renderStart_;
    copyStart_ = other.copyStart_;
    aspectRatio_ = other.aspectRatio_;
    windowFrame_ = other.windowFrame_;
    frameWidth_ = other.frameWidth_;
    frameHeight_ = other.frameHeight_;
    manager_ = other.manager_;
    showWindow_ = other.showWindow_;
    return *this;
}

GlimrWindowsCompat& GlimrWindowsCompat::processInstance() {
    return g_processCompat;
}

void* GlimrWindowsCompat::window() {
    return g_window.window;
}

// ---- the window ------------------------------------------------------------------

void GlimrWindowsCompat::setShowWindow(bool show) {
    showWindow_ = show;
}

void GlimrWindowsCompat::initWindow(int width, int height) {
    width_ = width;
    height_ = height;
    createWindow();
    adjust(uint32_t(width), uint32_t(height), true);
}

void GlimrWindowsCompat::createWindow() {
    winwnd_set_dll_directory(".");
    // The process's main module: the layer does not tell modules apart.
    void* const mainModule = nullptr;
    const winwnd_class cls = {kWindowClass,
                              WINWND_CS_HREDRAW | WINWND_CS_VREDRAW,
                              mainModule,
                              defaultWindowProc,
                              WINWND_IDI_APPLICATION,
                              WINWND_IDC_ARROW};
    // A second window of the process registers the class again, which the
    // layer refuses as Windows does; the class is there either way.
    winwnd_register_class(&cls);
    // One window per process: a window made again replaces the old one
    // instead of leaving it behind.
    if (g_window.window != nullptr)
        winwnd_destroy(g_window.window);
    const uint32_t style = WINWND_WS_OVERLAPPEDWINDOW | (showWindow_ ? WINWND_WS_VISIBLE : 0);
    g_window.window = winwnd_create(WINWND_WS_EX_ACCEPTFILES, kWindowClass, kWindowTitle, style, 0,
                                    0, kCreateWidth, kCreateHeight, nullptr, nullptr, mainModule);
    if (g_window.window == nullptr)
        QLN_LOGE("GlimrWindowsCompat: the window could not be made");
}

void GlimrWindowsCompat::adjust(uint32_t width, uint32_t height, bool frame) {
    winwnd_t window = g_window.window;
    width_ = int32_t(width);
    height_ = int32_t(height);
    aspectRatio_ = float(width) / float(height);
    winwnd_show(window, showWindow_ ? WINWND_SW_SHOWNORMAL : WINWND_SW_HIDE);

    winwnd_rect rect = {0, 0, int32_t(width), int32_t(height)};
    uint32_t style = WINWND_WS_POPUP | WINWND_WS_SYSMENU;
    // Leaving a framed window: remember where it was and how it looked.
    if (windowFrame_) {
        winwnd_get_rect(window, &g_window.savedRect);
        g_window.savedStyle = winwnd_get_style(window);
    }
    winwnd_rect position;
    if (frame) {
        position = g_window.savedRect;
        style = g_window.savedStyle;
    } else {
        winwnd_monitor_rect(window, &rect);
        position = rect;
        aspectRatio_ = float(widthOf(rect)) / float(heightOf(rect));
    }

    winwnd_set_style(window, style);
    const int32_t innerWidth = widthOf(rect);
    const int32_t innerHeight = heightOf(rect);
    winwnd_adjust_rect(&rect, style, false);
    frameWidth_ = widthOf(rect) - innerWidth;
    frameHeight_ = heightOf(rect) - innerHeight;
    winwnd_update(window);

    int32_t left = position.left;
    int32_t top = position.top;
    if (left == WINWND_MINIMIZED_POS || top == WINWND_MINIMIZED_POS) {
        left = 0;
        top = 0;
    }
    const int32_t windowWidth = widthOf(rect);
    int32_t windowHeight = heightOf(rect);
    if (!frame) {
        // A monitor of no size gives no ratio to keep.
        if (std::isfinite(aspectRatio_) && aspectRatio_ > 0)
            windowHeight = int32_t(float(windowWidth) / aspectRatio_);
        left = rect.left + (widthOf(rect) - windowWidth) / 2;
        top = rect.top + (heightOf(rect) - windowHeight) / 2;
    }
    winwnd_set_pos(window, nullptr, left, top, windowWidth, windowHeight,
                   showWindow_ ? WINWND_SWP_SHOWWINDOW : WINWND_SWP_HIDEWINDOW);
    winwnd_show(window, showWindow_ ? WINWND_SW_RESTORE : WINWND_SW_HIDE);
    windowFrame_ = frame;
}

// ---- the SDK ------------------------------------------------------------------------

void GlimrWindowsCompat::init(int width, int height, GlimrUserData* userData,
                              glimr::GlimrCallback* callback) {
    inited_ = true;
    if (userData != nullptr)
        userData->nativeWindowHandle = g_window.window;
    // Our graphics layer runs OpenGL: asking for Direct3D 11 would fail.
    manager_->init(kRendererTypeOpenGL, width, height, true, userData, callback);
}

glimr::GlimrManager* GlimrWindowsCompat::getGlimrManager() {
    return manager_;
}

void GlimrWindowsCompat::beforeRender() {
    renderStart_ = timeutil::currentTimeMillis();
}

void GlimrWindowsCompat::endRender() {
    timeutil::ProfileRegistry::add(kRenderSample,
                                   clampedMillis(timeutil::currentTimeMillis() - renderStart_), "");
}

void GlimrWindowsCompat::beforeCopy() {
    copyStart_ = timeutil::currentTimeMillis();
}

void GlimrWindowsCompat::endCopy() {
    timeutil::ProfileRegistry::add(kCopySample,
                                   clampedMillis(timeutil::currentTimeMillis() - copyStart_), "");
}

void GlimrWindowsCompat::render() {
    manager_->render();
}

void GlimrWindowsCompat::setRawDataAndRender(void* data, int width, int height, ImageFormat format,
                                             int reserved, int rotation) {
    if ((width != width_ || height != height_) && width > 0 && height > 0)
        adjust(uint32_t(width), uint32_t(height), true);
    beforeRender();
    glimr::GlimrManager* manager = manager_;
    manager_->runBlockSync([manager, data, width, height, format, reserved, rotation] {
        std::shared_ptr<glimr::Glimr> core = manager->getGlimrCore();
        if (core == nullptr)
            return;
        core->update();
        core->setRawData(data, width, height, format, reserved, rotation, false);
        core->setDisplaySize(width, height);
        core->render();
        core->requestOutput();
    });
    endRender();
}

void GlimrWindowsCompat::shutdown() {
    manager_->shutdown();
    if (g_window.window != nullptr) {
        winwnd_destroy(g_window.window);
        g_window.window = nullptr;
    }
}

// ---- the C functions ------------------------------------------------------------------

void glimr_init(int width, int height, glimr::GlimrCallback* /*callback*/) {
    GlimrWindowsCompat& compat = GlimrWindowsCompat::processInstance();
    compat.width_ = width;
    compat.height_ = height;
}

void glimr_render() {
    GlimrWindowsCompat& compat = GlimrWindowsCompat::processInstance();
    if (compat.getGlimrManager()->getGlimrCore() == nullptr) {
        QLN_LOGW("glimr_render: the SDK was never started; nothing to render");
        return;
    }
    compat.render();
}

void glimr_shutdown() {
    GlimrWindowsCompat& compat = GlimrWindowsCompat::processInstance();
    if (compat.getGlimrManager()->getGlimrCore() == nullptr) {
        QLN_LOGW("glimr_shutdown: the SDK was never started; nothing to shut down");
        return;
    }
    compat.shutdown();
}
