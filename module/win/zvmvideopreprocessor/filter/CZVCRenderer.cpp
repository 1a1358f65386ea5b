/*
 * Shows the chain's finished texture in the host window through GLX, on a display connection of
 * its own. Init picks a frame buffer configuration that matches the window's visual and makes a
 * new context current on the window. Each render makes it current again, builds the render filter
 * on first use, lays the picture out again only when the mode, sizes or rotation changed, then
 * clears, draws, swaps and flushes. The thread that last made the context current is recorded so
 * that release can destroy it there or hand it to that thread. renderByBrush is separate: a
 * one-off X fill on a short-lived connection.
 */
#include "filter/CZVCRenderer.h"

#include <GL/glew.h>
// glew.h first: it refuses to follow gl.h.
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <algorithm>

#include "CZVMAbstractVideoPreprocessor.h"
#include "basic/log/ZVCVPLog.h"
#include "basic/zv_system.h"
#include "common/CGlutUtils.h"

#define VPLOG(level, ...) \
    ZVCVPLog((level), "ZVCRenderer", __func__, __LINE__, zvf_current_thread_id(), __VA_ARGS__)

namespace {

// The window's pixel format: double-buffered RGBA, 24 colour bits, a
// 32-bit depth buffer, no alpha, stencil or accumulation.
constexpr int kColourChannelBits = 8;
constexpr int kDepthBits = 32;
// Scales a 0..1 channel to an 8-bit value.
constexpr int kFullColour = 255;

// Only exactly 90 and 270 count as sideways; any other value, such as -90, is treated as upright.
bool Sideways(int degrees) {
    return degrees == 90 || degrees == 270;
}

// A configuration of the window's own visual when there is one.
GLXFBConfig ChooseConfig(Display* display, Window window) {
    const int attributes[] = {GLX_X_RENDERABLE,
                              True,
                              GLX_DRAWABLE_TYPE,
                              GLX_WINDOW_BIT,
                              GLX_RENDER_TYPE,
                              GLX_RGBA_BIT,
                              GLX_DOUBLEBUFFER,
                              True,
                              GLX_RED_SIZE,
                              kColourChannelBits,
                              GLX_GREEN_SIZE,
                              kColourChannelBits,
                              GLX_BLUE_SIZE,
                              kColourChannelBits,
                              GLX_DEPTH_SIZE,
                              kDepthBits,
                              None};
    // A failed query returns no configuration, and Init reports that as a missing pixel format.
    XWindowAttributes window_attributes{};
    if (!XGetWindowAttributes(display, window, &window_attributes))
        return nullptr;
    const VisualID visual = XVisualIDFromVisual(window_attributes.visual);
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), attributes, &count);
    if (!configs)
        return nullptr;
    // The window's own visual first; else one of its depth, which the
    // software renderer presents into alike (the host's window seldom has
    // a visual with a depth buffer).
    GLXFBConfig chosen = nullptr;
    GLXFBConfig same_depth = nullptr;
    // The loop stops at the first exact visual match; same_depth keeps only the first
    // configuration of the window's depth.
    for (int i = 0; i < count && !chosen; i++) {
        XVisualInfo* info = glXGetVisualFromFBConfig(display, configs[i]);
        if (!info)
            continue;
        if (info->visualid == visual)
            chosen = configs[i];
        else if (!same_depth && info->depth == window_attributes.depth)
            same_depth = configs[i];
        XFree(info);
    }
    XFree(configs);
    if (!chosen)
        chosen = same_depth;
    return chosen;
}

}  // namespace

// The thread is noted only when it changes, so CGlutUtils::NoteContextThread runs once per move to
// another thread, not on every picture.
void CZVCRenderer::MadeCurrentHere() {
    if (owner_ == std::this_thread::get_id())
        return;
    owner_ = std::this_thread::get_id();
    CGlutUtils::NoteContextThread();
}

CZVCRenderer::~CZVCRenderer() {
    release();
}

// The viewport starts as the whole window. On failure the opened display stays in display_, and
// release later closes it.
bool CZVCRenderer::Init(HWND window, int width, int height) {
    VPLOG("DEBUG", "CZVCRenderer::Init window[%p] width[%d] height[%d]",
          reinterpret_cast<void*>(window), width, height);
    window_ = window;
    window_width_ = width;
    window_height_ = height;
    viewport_width_ = width;
    viewport_height_ = height;
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
        VPLOG("ERROR", "no display for the render window");
        return false;
    }
    GLXFBConfig config = ChooseConfig(display_, static_cast<Window>(window));
    if (!config) {
        VPLOG("ERROR", "no pixel format for window[%p]", reinterpret_cast<void*>(window));
        return false;
    }
    // No share list is passed, so this context shares no objects with any other; direct rendering
    // is asked for.
    context_ = glXCreateNewContext(display_, config, GLX_RGBA_TYPE, nullptr, True);
    if (!context_ || !glXMakeCurrent(display_, static_cast<Window>(window), context_)) {
        VPLOG("ERROR", "GL context on window[%p] failed", reinterpret_cast<void*>(window));
        return false;
    }
    MadeCurrentHere();
    return true;
}

void CZVCRenderer::render(int mode, int picture_width, int picture_height, int rotation,
                          int window_width, int window_height, int texture) {
    // Without a context from a successful Init, every render does nothing.
    if (!context_)
        return;
    glXMakeCurrent(display_, static_cast<Window>(window_), context_);
    MadeCurrentHere();
    // The filter is built on the first render; if Init fails it is dropped and the next render
    // tries again.
    if (!filter_) {
        filter_ = std::make_unique<CZVCRenderFilter>();
        // Window rows run top-first, texture rows bottom-first.
        filter_->setXMirror(!x_flip_);
        filter_->setYMirror(y_mirror_);
        filter_->setNoFrameBuffer(true);
        if (!filter_->Init()) {
            filter_.reset();
            return;
        }
    }
    // A sideways turn swaps the sizes: 640x480 at 90 degrees becomes 480x640.
    turned_width_ = Sideways(rotation) ? picture_height : picture_width;
    turned_height_ = Sideways(rotation) ? picture_width : picture_height;
    filter_->onOutputSizeChanged(picture_width, picture_height);
    // mode_ starts at -1, so the first call always runs layout; setRotation is called only when
    // the rotation differs from the last one, which starts at 0.
    if (mode != mode_ || window_width != window_width_ || window_height != window_height_ ||
        picture_width != picture_width_ || picture_height != picture_height_ ||
        rotation != rotation_) {
        if (rotation != rotation_)
            filter_->setRotation(rotation);
        mode_ = mode;
        window_width_ = window_width;
        window_height_ = window_height;
        picture_width_ = picture_width;
        picture_height_ = picture_height;
        rotation_ = rotation;
        // The viewport goes back to the whole window before layout; fill mode keeps it that way
        // and crops instead.
        viewport_x_ = 0;
        viewport_y_ = 0;
        viewport_width_ = window_width;
        viewport_height_ = window_height;
        layout();
    }
    // Frame buffer 0 is the window's back buffer, the one the later swap presents.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(viewport_x_, viewport_y_, viewport_width_, viewport_height_);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // The window was just cleared to black above, so the filter is told not to clear again.
    filter_->setClearPreFrame(false);
    filter_->onDraw(texture);
    glXSwapBuffers(display_, static_cast<Window>(window_));
    // The software renderer presents with X requests on this connection:
    // sent now, the picture is on the screen when the call returns.
    XFlush(display_);
}

// Fill: picture 640x480 in a 320x320 window gives scale min(2, 1.5) = 1.5, a scaled picture of
// 426x320 and a crop at x (426.7 - 320) / 2 = 53, y 0, 320 wide and 320 high. Fit: the same
// picture in an 800x800 window gets a full-width viewport 480 / (640 / 800) = 600 high at y 100.
void CZVCRenderer::layout() {
    const double pw = picture_width_;
    const double ph = picture_height_;
    const double ww = window_width_;
    const double wh = window_height_;
    if (mode_ == kZVRenderModeFill) {
        const bool sideways = Sideways(rotation_);
        const double gw = sideways ? wh : ww;
        const double gh = sideways ? ww : wh;
        const double scale = std::min(pw / gw, ph / gh);
        const int scaled_width = static_cast<int>(pw / scale);
        const int scaled_height = static_cast<int>(ph / scale);
        CropRect crop{static_cast<int>((pw / scale - gw) / 2),
                      static_cast<int>((ph / scale - gh) / 2),
                      static_cast<int>(gw),
                      static_cast<int>(gh),
                      scaled_width,
                      scaled_height};
        filter_->setCrop(&crop);
        return;
    }
    const bool sideways = Sideways(rotation_);
    const double a = sideways ? pw : ph;
    const double b = sideways ? ph : pw;
    // A square picture takes the else branch and fills the window's height.
    if (a < b) {
        viewport_width_ = window_width_;
        viewport_height_ = static_cast<int>(a / (b / ww));
        viewport_x_ = 0;
        viewport_y_ = (window_height_ - viewport_height_) / 2;
    } else {
        viewport_height_ = window_height_;
        viewport_width_ = static_cast<int>(b / (a / wh));
        viewport_y_ = 0;
        viewport_x_ = (window_width_ - viewport_width_) / 2;
    }
    filter_->setCrop(nullptr);
}

// The setting is kept even without a filter, which render applies when it builds one; the filter
// gets the inverse because window rows run top-first.
void CZVCRenderer::setXFlip(bool flip) {
    if (flip == x_flip_)
        return;
    x_flip_ = flip;
    if (filter_)
        filter_->setXMirror(!flip);
}

void CZVCRenderer::setYMirror(bool mirror) {
    if (mirror == y_mirror_)
        return;
    y_mirror_ = mirror;
    if (filter_)
        filter_->setYMirror(mirror);
}

// Release deletes the filter's GL objects before the object goes; a later render builds a new
// filter.
void CZVCRenderer::releaseFilter() {
    if (filter_)
        filter_->Release();
    filter_.reset();
}

// A call with no display does nothing, so a second release, or the destructor after one, is
// harmless.
void CZVCRenderer::release() {
    if (!display_)
        return;
    VPLOG("DEBUG", "CZVCRenderer::release");
    filter_.reset();
    // Closing the display under a context current on another thread leaves
    // that thread holding freed memory.
    if (context_ && owner_ != std::this_thread::get_id()) {
        // The owning thread now has the context and the display, and this object forgets both.
        CGlutUtils::LeaveContextToThread(owner_, context_, display_);
        context_ = nullptr;
        display_ = nullptr;
        return;
    }
    // The context is unbound first when it is current on this thread, so it is not destroyed while
    // still bound here.
    if (glXGetCurrentContext() == context_)
        glXMakeCurrent(display_, None, nullptr);
    if (context_)
        glXDestroyContext(display_, context_);
    context_ = nullptr;
    XCloseDisplay(display_);
    display_ = nullptr;
}

bool CZVCRenderer::renderByBrush(HWND window, float red, float green, float blue) {
    if (!window) {
        VPLOG("ERROR", "hWnd is null!");
        return false;
    }
    // Every call opens and closes its own connection and does not touch the renderer's context.
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, static_cast<Window>(window), &attributes)) {
        XCloseDisplay(display);
        return false;
    }
    // A TrueColor pixel of 8 bits a channel, as the window's visual keeps.
    const unsigned long pixel = (static_cast<unsigned long>(red * kFullColour) << 16) |
                                (static_cast<unsigned long>(green * kFullColour) << 8) |
                                static_cast<unsigned long>(blue * kFullColour);
    // The GC uses default values except for the foreground set next.
    GC gc = XCreateGC(display, static_cast<Window>(window), 0, nullptr);
    XSetForeground(display, gc, pixel);
    XFillRectangle(display, static_cast<Window>(window), gc, 0, 0,
                   static_cast<unsigned>(attributes.width),
                   static_cast<unsigned>(attributes.height));
    XFreeGC(display, gc);
    // XSync waits until the server has handled the fill, so closing the connection cannot discard
    // it.
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}
