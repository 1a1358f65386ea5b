// Presents the finished picture in the host window: owns a double-buffered
// GLX context on that window (the context the whole chain of its filter
// manager works on), lays the picture out by render mode and rotation, and
// swaps. Runs on the picture thread, except renderByBrush, which uses plain
// X drawing.
#pragma once

#include <memory>
#include <thread>

#include "filter/CBaseFilter.h"
#include "zv_win_types.h"

struct __GLXcontextRec;
struct _XDisplay;

// Draws into whatever frame buffer is bound: the window's back buffer.
class CZVCRenderFilter : public CBaseFilter {};

class CZVCRenderer {
public:
    CZVCRenderer() = default;
    ~CZVCRenderer();
    CZVCRenderer(const CZVCRenderer&) = delete;
    CZVCRenderer& operator=(const CZVCRenderer&) = delete;

    // False when the window's context cannot be made current.
    bool Init(HWND window, int width, int height);
    void render(int mode, int picture_width, int picture_height, int rotation, int window_width,
                int window_height, int texture);
    void setXFlip(bool flip);
    void setYMirror(bool mirror);
    bool xFlip() const { return x_flip_; }
    bool yMirror() const { return y_mirror_; }
    // Deletes the render filter's GL objects (the chain's context, or a
    // context sharing its objects, must be current).
    void releaseFilter();
    // Deletes the context and closes the display; away from the thread the
    // context was last made current on, leaves both to that thread.
    void release();
    // Fills the window's area with the colour (each 0..1); false without a
    // window.
    static bool renderByBrush(HWND window, float red, float green, float blue);

    _XDisplay* display() const { return display_; }
    __GLXcontextRec* context() const { return context_; }

private:
    void layout();
    void MadeCurrentHere();

    HWND window_ = 0;
    _XDisplay* display_ = nullptr;
    __GLXcontextRec* context_ = nullptr;
    // The thread the context was last made current on.
    std::thread::id owner_;
    int window_width_ = 0;
    int window_height_ = 0;
    int picture_width_ = 0;
    int picture_height_ = 0;
    int turned_width_ = 0;
    int turned_height_ = 0;
    int rotation_ = 0;
    std::unique_ptr<CZVCRenderFilter> filter_;
    bool x_flip_ = false;
    bool y_mirror_ = false;
    int viewport_x_ = 0;
    int viewport_y_ = 0;
    int viewport_width_ = 0;
    int viewport_height_ = 0;
    int mode_ = -1;
};
