// Screen and window capture: the desktop, a rectangle of it or one
// top-level window, copied at a paced frame rate on "ScreenCaptureThread",
// with the mouse cursor drawn in, handed to a ZVIScreenCapturerCallback as
// 24-bit B, G, R pictures with bottom-up rows of exactly width * 3 bytes
// (capture format 103). The window enumeration of the exported window list
// lives here too.
//
// start and stop come from the owner's thread; pictures and size changes
// reach the callback on the capture thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zv_win_types.h"

struct gdi_bitmap;
struct gdi_display;
class ZVCThread;

// Capture format of screen pictures: 24-bit B, G, R, rows bottom-up.
constexpr int kZVScreenCaptureFormat = 103;

struct ZVSScreenCaptureParam {
    RECT area = {0, 0, 0, 0};  // all 0 without a window: the primary screen
    int fps = 10;
    HWND window = 0;  // the window to follow, 0 for none
    // Copy a followed window from the screen instead of its own contents.
    uint8_t captureFromScreen = 0;
    // Not read here: the capture-and-encode object's switch to follow the
    // capture size.
    uint8_t followCaptureSize = 1;
    // 1: the window draws itself (its own contents); 3: always from the
    // screen; any other value: a plain copy.
    int captureMethod = 0;
};

class ZVIScreenCapturerCallback {
public:
    virtual ~ZVIScreenCapturerCallback() = default;
    // index 0; size = width * height * 3; format 103.
    virtual void onScreenVideoData(int index, const uint8_t* data, int size, int width, int height,
                                   int format) = 0;
    // bitrate: the figure in kbit/s that suits the size and rate.
    virtual void onChangeCaptureVideoResolution(int width, int height, int bitrate) = 0;
};

class ZVCScreenCapture {
public:
    using HRESULT = int32_t;
    static constexpr HRESULT kOk = 0;
    static constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);

    ZVCScreenCapture();
    virtual ~ZVCScreenCapture();
    ZVCScreenCapture(const ZVCScreenCapture&) = delete;
    ZVCScreenCapture& operator=(const ZVCScreenCapture&) = delete;

    // Set by the owner while no capture runs; stop clears it.
    void setCallback(ZVIScreenCapturerCallback* callback) { callback_.store(callback); }

    // The pacing clock in milliseconds, read once every poll of the capture
    // thread: zvf_gettimems unless a test sets its own (an empty function
    // goes back to it). Set while no capture runs.
    using Clock = std::function<uint64_t()>;
    void setClock(Clock clock);

    // Stops a running capture, applies the request (rewriting its area to a
    // newly followed window's rectangle), makes the bitmap and starts the
    // thread. Always 1.
    int start(ZVSScreenCaptureParam& param);
    // Ends the thread and waits for it, drops the bitmap. 0 when nothing
    // ran, else 1.
    int stop();
    // Makes the requested rectangle current and the bitmap fit it, then
    // reports the size: kOk, or kFail for an empty rectangle or a bitmap
    // that cannot be made.
    HRESULT CreateResourceForDCCapture();

    // Capture-worthy top-level windows, topmost first, with their titles
    // (UTF-8, at most kMaxTitleBytes): 0, or -1 when there is no window
    // system to ask.
    static int enumWindows(std::vector<std::pair<HWND, std::string>>& windows);
    // The exported list's rule: copies up to `count` handles and returns
    // how many windows there are (more than count when cut), -1 on failure;
    // with no array or a zero count only the number.
    static int enumCaptureWindow(HWND* windows, int count);
    static constexpr size_t kMaxTitleBytes = 260;

    // The requested rectangle (for tests of the normalisation).
    RECT requestedRect();
    int frameRate() const { return fps_; }

private:
    class StopEvent;
    void applyParameters(ZVSScreenCaptureParam& param);
    RECT normalise(const RECT& area);
    void run(uint64_t generation);
    void captureStep();
    bool followedWindowShown();
    void repeatLastPicture();
    bool copyPicture(bool from_window, RECT source);
    void deliver();
    bool ensureDisplay();

    std::atomic<ZVIScreenCapturerCallback*> callback_{nullptr};
    gdi_display* display_ = nullptr;  // opened by the first start

    // Guards the two rectangles.
    std::mutex rect_mutex_;
    RECT requested_ = {0, 0, 0, 0};  // screen coordinates
    RECT current_ = {0, 0, 0, 0};    // the bitmap's size; left/top: copy source

    // Written by start while no thread runs; read by the thread.
    HWND window_ = 0;
    HWND top_level_ = 0;
    int capture_method_ = 0;
    bool capture_from_screen_ = false;
    int fps_ = 10;
    Clock clock_;

    std::atomic<uint64_t> generation_{0};
    std::unique_ptr<StopEvent> stop_event_;
    std::unique_ptr<ZVCThread> thread_;

    // The capture thread's (or, while none runs, the owner's): the bitmap,
    // the packed copy handed over when its rows carry filler bytes, and the
    // picture counter.
    gdi_bitmap* bitmap_ = nullptr;
    std::vector<uint8_t> packed_;
    uint64_t pictures_ = 0;
};
