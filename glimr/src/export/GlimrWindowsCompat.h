// What a host that has no window of its own needs to run the SDK: a window
// for the graphics kit (hidden unless asked for), a manager started in
// threaded mode, one call that uploads, renders and reads back a frame, and
// timing stamps whose elapsed times go into the SDK's profile. The C
// functions below act on one process-wide instance, made when the library
// is loaded.
//
// The window is process-wide: one compatibility object with a window at a
// time. Windows here are those of our window layer (platform/window): no
// real window exists.
//
// Threads: the window calls, the stamps and setRawDataAndRender run on the
// host's calling thread; rendering runs on the manager's render thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "GlimrExport.h"
#include "GlimrTypes.h"

namespace glimr {
class GlimrManager;
}

extern "C" {
// Over the process-wide instance. glimr_init stores the size and starts
// nothing (the callback is not used); glimr_render and glimr_shutdown only
// log a line while that instance's manager has no core.
GLIMR_API void glimr_init(int width, int height, glimr::GlimrCallback* callback);
GLIMR_API void glimr_render();
GLIMR_API void glimr_shutdown();
}

class GLIMR_API GlimrWindowsCompat {
public:
    // Makes the manager (not yet started).
    GlimrWindowsCompat();
    // Destroys the manager (and with it its render thread); shut down first.
    ~GlimrWindowsCompat();
    GlimrWindowsCompat(const GlimrWindowsCompat&) = delete;
    // Destroys this object's own manager, then copies every member, the
    // manager pointer included: only one of the two objects may then be
    // destroyed.
    GlimrWindowsCompat& operator=(const GlimrWindowsCompat& other);

    // Takes effect at the next window creation or adjust.
    void setShowWindow(bool show);
    // Makes the process-wide window and sizes it to width x height.
    void initWindow(int width, int height);
    // Sizes the window to width x height at the place it had before the
    // last adjust without frame (frame true), or to the whole monitor,
    // keeping the picture's aspect ratio (frame false).
    void adjust(uint32_t width, uint32_t height, bool frame);
    // Writes the window into the user data (when given) and starts the
    // manager in threaded mode; returns before the SDK has started.
    void init(int width, int height, GlimrUserData* userData, glimr::GlimrCallback* callback);
    glimr::GlimrManager* getGlimrManager();

    // Stamps the start of a frame; endRender adds the milliseconds since then
    // to the profile as "setRawDataAndRender".
    void beforeRender();
    void endRender();
    // The same for "outputCopyData".
    void beforeCopy();
    void endCopy();

    void render();
    // One frame: update, upload, display size, render and read-back in one
    // block on the render thread (the read-back reaches the callback inside
    // it), stamped as above. A new size moves the window first.
    void setRawDataAndRender(void* data, int width, int height, ImageFormat format, int reserved,
                             int rotation);
    // Shuts the manager down, then destroys the window if there is one.
    void shutdown();

    // Set by init; safe to read from any thread.
    bool isInited() const { return inited_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // What the last adjust left: the border size it added and its frame
    // argument.
    int32_t frameWidth() const { return frameWidth_; }
    int32_t frameHeight() const { return frameHeight_; }
    bool windowFrame() const { return windowFrame_; }
    // The process-wide window, null when there is none.
    static void* window();
    // The instance behind the C functions.
    GLIMR_LOCAL static GlimrWindowsCompat& processInstance();

private:
    friend void ::glimr_init(int, int, glimr::GlimrCallback*);
    GLIMR_LOCAL void createWindow();

    int32_t width_ = 0;
    int32_t height_ = 0;
    std::atomic<bool> inited_{false};
    int64_t renderStart_ = 0;
    int64_t copyStart_ = 0;
    float aspectRatio_ = 0;
    bool windowFrame_ = false;
    int32_t frameWidth_ = 0;
    int32_t frameHeight_ = 0;
    glimr::GlimrManager* manager_;
    bool showWindow_ = false;
};
