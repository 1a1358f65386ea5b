// Screen and window capture over our X11 layer (platform/gdi) and window
// list (platform/winlist).
//
// The bitmap is reused while the size stays, so a moving window only moves
// the copy source. Pictures are paced in 2-second windows polled every
// 10 ms, so a late picture does not delay the ones after the window. The
// bitmap's rows are padded to 4 bytes as a DIB section's are; pictures are
// announced as rows of width * 3 bytes, so they are packed before they are
// handed over whenever the two differ (a width that is not a multiple of 4,
// as the whole-screen request of a 1366-pixel screen gives).
#include "ZVCScreenCapture.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "basic/ZVCThread.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"
#include "gdi.h"
#include "winlist.h"

#define ZV_SCREEN_LOG(level, function, ...) \
    zvf_log(level, __FILE__, __LINE__, function, __VA_ARGS__)

namespace {

constexpr int kPollMs = 10;
constexpr uint64_t kPacingWindowMs = 2000;
// A followed window that cannot be copied repeats the last picture this
// often.
constexpr int kRepeatMs = 200;
constexpr int kMinWindowSide = 16;
constexpr int kMinWidth = 192;
constexpr int kMinHeight = 144;
constexpr int kMinFps = 5;
constexpr int kFallbackFps = 10;
constexpr int kMaxFps = 25;
constexpr int64_t kMinBitrate = 70;
constexpr int64_t kMaxBitrate = 1000;

int32_t width(const RECT& r) {
    return r.right - r.left;
}
int32_t height(const RECT& r) {
    return r.bottom - r.top;
}

// To a multiple of 16, up when more than 8 is left over.
int32_t roundWidth(int32_t w) {
    return w / 16 * 16 + (w % 16 > 8 ? 16 : 0);
}

int32_t evenHeight(int32_t h) {
    return h / 2 * 2;
}

// The window list needs a back end; the SDK asks the X server of $DISPLAY.
bool windowListReady() {
    static std::mutex mutex;
    std::lock_guard<std::mutex> guard(mutex);
    return winlist_ready() || winlist_use_x11(nullptr);
}

// The title cut to at most `max` bytes, at a UTF-8 character boundary.
std::string cutTitle(const char* title, size_t max) {
    std::string text(title);
    if (text.size() <= max)
        return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        end--;
    text.resize(end);
    return text;
}

}  // namespace

// An auto-reset event: a set that finds no waiter is kept for the next
// wait.
class ZVCScreenCapture::StopEvent {
public:
    void set() {
        std::lock_guard<std::mutex> guard(mutex_);
        signalled_ = true;
        condition_.notify_all();
    }
    // True when set (and resets it).
    bool wait(int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this] { return signalled_; });
        bool was = signalled_;
        signalled_ = false;
        return was;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool signalled_ = false;
};

ZVCScreenCapture::ZVCScreenCapture() : clock_([] { return zvf_gettimems(); }) {}

void ZVCScreenCapture::setClock(Clock clock) {
    clock_ = clock ? std::move(clock) : Clock([] { return zvf_gettimems(); });
}

ZVCScreenCapture::~ZVCScreenCapture() {
    stop();
    gdi_close(display_);
}

bool ZVCScreenCapture::ensureDisplay() {
    if (!display_)
        display_ = gdi_open(nullptr);
    return display_ != nullptr;
}

int ZVCScreenCapture::start(ZVSScreenCaptureParam& param) {
    uint64_t generation = generation_.load() + 1;
    ZV_SCREEN_LOG(ZVLOG_INFO, "ZVCScreenCapture::start", "ZVCScreenCapture start %d",
                  static_cast<int>(generation));
    stop();
    if (!ensureDisplay()) {
        ZV_SCREEN_LOG(ZVLOG_ERROR, "ZVCScreenCapture::start", "no X display to capture");
        return 1;
    }
    applyParameters(param);
    pictures_ = 0;
    CreateResourceForDCCapture();
    if (!stop_event_)
        stop_event_.reset(new StopEvent());

    generation = ++generation_;
    thread_.reset(new ZVCThread([this, generation] { run(generation); }, "ScreenCaptureThread"));
    thread_->start();
    return 1;
}

int ZVCScreenCapture::stop() {
    ++generation_;
    if (stop_event_)
        stop_event_->set();
    if (thread_) {
        callback_.store(nullptr);
        thread_->join();
        thread_.reset();
    }
    gdi_bitmap_destroy(bitmap_);
    bitmap_ = nullptr;
    {
        std::lock_guard<std::mutex> guard(rect_mutex_);
        current_ = RECT{0, 0, 0, 0};
    }
    int had_event = stop_event_ ? 1 : 0;
    stop_event_.reset();
    return had_event;
}

RECT ZVCScreenCapture::requestedRect() {
    std::lock_guard<std::mutex> guard(rect_mutex_);
    return requested_;
}

void ZVCScreenCapture::applyParameters(ZVSScreenCaptureParam& param) {
    capture_method_ = param.captureMethod;
    capture_from_screen_ = param.captureFromScreen != 0;
    if (param.window != window_) {
        window_ = param.window;
        top_level_ = window_ && windowListReady() ? winlist_get_top_level(window_) : 0;
        winlist_rect r;
        if (window_ && winlist_get_rect(window_, &r))
            param.area = RECT{r.left, r.top, r.right, r.bottom};
    }

    fps_ = param.fps < kMinFps ? kFallbackFps : std::min(param.fps, kMaxFps);

    const RECT& a = param.area;
    RECT requested;
    if (window_ || a.left || a.top || a.bottom) {
        requested = normalise(a);
    } else {
        gdi_rect screen = {0, 0, 0, 0};
        gdi_primary_screen_rect(display_, &screen);
        requested = RECT{0, 0, screen.right - screen.left, screen.bottom - screen.top};
    }
    std::lock_guard<std::mutex> guard(rect_mutex_);
    requested_ = requested;
}

RECT ZVCScreenCapture::normalise(const RECT& area) {
    gdi_rect d = {0, 0, 0, 0};
    gdi_desktop_rect(display_, &d);
    RECT clipped = {std::max(area.left, d.left), std::max(area.top, d.top),
                    std::min(area.right, d.right), std::min(area.bottom, d.bottom)};
    if (width(clipped) <= 0 || height(clipped) <= 0)
        clipped = RECT{d.left, d.top, d.right, d.bottom};

    int32_t w = std::max(roundWidth(width(clipped)), kMinWidth);
    int32_t h = std::max(evenHeight(height(clipped)), kMinHeight);
    RECT r;
    if (clipped.left + w > d.right) {
        r.right = clipped.right;
        r.left = r.right - w;
    } else {
        r.left = clipped.left;
        r.right = r.left + w;
    }
    if (clipped.top + h > d.bottom) {
        r.bottom = clipped.bottom;
        r.top = r.bottom - h;
    } else {
        r.top = clipped.top;
        r.bottom = r.top + h;
    }
    return r;
}

ZVCScreenCapture::HRESULT ZVCScreenCapture::CreateResourceForDCCapture() {
    RECT rect;
    {
        std::lock_guard<std::mutex> guard(rect_mutex_);
        if (width(requested_) <= 0 || height(requested_) <= 0)
            return kFail;
        current_ = requested_;
        rect = current_;
    }
    int32_t w = width(rect), h = height(rect);
    if (!bitmap_ || bitmap_->width != w || bitmap_->height != h) {
        gdi_bitmap_destroy(bitmap_);
        bitmap_ = gdi_bitmap_create(w, h);
        ZV_SCREEN_LOG(ZVLOG_INFO, "ZVCScreenCapture::CreateResourceForDCCapture",
                      "ZVCScreenCapture CreateResourceForDCCapture m_hDib:%08x",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(bitmap_)));
        if (!bitmap_)
            return kFail;
    }
    int64_t bitrate = int64_t{w} * h * fps_ * 20 / 1000000;
    bitrate = std::min(std::max(bitrate, kMinBitrate), kMaxBitrate);
    if (ZVIScreenCapturerCallback* callback = callback_.load())
        callback->onChangeCaptureVideoResolution(w, h, static_cast<int>(bitrate));
    return kOk;
}

void ZVCScreenCapture::run(uint64_t generation) {
    // The system keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), "ScreenCaptureTh");
    bool started = false;
    uint64_t window_start = 0;
    int taken = 0;
    while (generation_.load() == generation) {
        if (stop_event_->wait(kPollMs))
            break;
        uint64_t now = clock_();
        if (!started || now - window_start >= kPacingWindowMs) {
            started = true;
            window_start = now;
            taken = 0;
        }
        if (now - window_start < static_cast<uint64_t>(taken) * 1000u / static_cast<unsigned>(fps_))
            continue;
        pictures_++;
        captureStep();
        taken++;
    }
    // The thread does not stop the capture itself: whoever ended its
    // generation (stop, or start with new parameters) does, and a second
    // stop from here would race it.
}

bool ZVCScreenCapture::followedWindowShown() {
    winlist_state window_state, top_state;
    if (!winlist_get_state(window_, &window_state))
        return false;
    HWND top = top_level_ ? top_level_ : window_;
    if (!winlist_get_state(top, &top_state))
        return false;
    return top_state.visible && !top_state.minimized;
}

void ZVCScreenCapture::repeatLastPicture() {
    // The sleep ends early when the capture is stopped.
    if (stop_event_->wait(kRepeatMs)) {
        stop_event_->set();
        return;
    }
    deliver();
}

void ZVCScreenCapture::captureStep() {
    bool from_window = false;
    RECT source = {0, 0, 0, 0};
    RECT window_rect = {0, 0, 0, 0};
    if (window_) {
        winlist_rect r;
        if (!followedWindowShown() || !winlist_get_rect(window_, &r)) {
            repeatLastPicture();
            return;
        }
        window_rect = RECT{r.left, r.top, r.right, r.bottom};
        int32_t w = width(window_rect), h = height(window_rect);
        if (w < kMinWindowSide || h < kMinWindowSide) {
            repeatLastPicture();
            return;
        }
        int32_t rw = roundWidth(w), rh = evenHeight(h);
        from_window = !capture_from_screen_ && capture_method_ != 3;
        source = from_window ? RECT{0, 0, rw, rh} : RECT{r.left, r.top, r.left + rw, r.top + rh};
    }

    bool resize = false;
    {
        std::lock_guard<std::mutex> guard(rect_mutex_);
        if (window_)
            requested_ = source;
        if (width(requested_) == width(current_) && height(requested_) == height(current_)) {
            current_.left = requested_.left;
            current_.top = requested_.top;
            current_.right = requested_.right;
            current_.bottom = requested_.bottom;
        } else {
            resize = true;
        }
        source = current_;
    }

    // The copy blackens what it does not reach, and only once it has
    // succeeded: a copy that fails (the window went between two requests)
    // leaves the last picture for the repeats, not a cleared one.
    if (resize || !bitmap_) {
        if (CreateResourceForDCCapture() != kOk || !bitmap_)
            return;
        std::lock_guard<std::mutex> guard(rect_mutex_);
        source = current_;
    }

    if (!copyPicture(from_window, source))
        return;
    int32_t origin_x = from_window ? window_rect.left : source.left;
    int32_t origin_y = from_window ? window_rect.top : source.top;
    gdi_draw_cursor(display_, bitmap_, origin_x, origin_y);
    deliver();
}

bool ZVCScreenCapture::copyPicture(bool from_window, RECT source) {
    if (capture_method_ == 1) {
        // The window draws all of itself from its own origin.
        return window_ && gdi_copy_window(display_, bitmap_, window_, 0, 0) == GDI_OK;
    }
    if (from_window)
        return gdi_copy_window(display_, bitmap_, window_, source.left, source.top) == GDI_OK;
    return gdi_copy_screen(display_, bitmap_, source.left, source.top) == GDI_OK;
}

void ZVCScreenCapture::deliver() {
    ZVIScreenCapturerCallback* callback = callback_.load();
    if (!callback || !bitmap_)
        return;
    const size_t row = static_cast<size_t>(bitmap_->width) * 3;
    const size_t size = row * static_cast<size_t>(bitmap_->height);
    const uint8_t* picture = bitmap_->bits;
    if (bitmap_->stride != row) {
        packed_.resize(size);
        for (int32_t y = 0; y < bitmap_->height; y++)
            std::memcpy(packed_.data() + row * static_cast<size_t>(y),
                        bitmap_->bits + bitmap_->stride * static_cast<size_t>(y), row);
        picture = packed_.data();
    }
    callback->onScreenVideoData(0, picture, static_cast<int>(size), bitmap_->width, bitmap_->height,
                                kZVScreenCaptureFormat);
}

int ZVCScreenCapture::enumWindows(std::vector<std::pair<HWND, std::string>>& windows) {
    if (!windowListReady())
        return -1;
    winlist_window_t* ids = nullptr;
    size_t count = winlist_top_levels(&ids);
    for (size_t i = 0; i < count; i++) {
        winlist_window_t id = ids[i];
        winlist_state state;
        if (winlist_get_owner(id) || !winlist_get_state(id, &state) || !state.visible ||
            state.minimized)
            continue;
        char* cls = winlist_get_class(id);
        bool shell = cls && (!std::strcmp(cls, "Shell_TrayWnd") || !std::strcmp(cls, "Progman"));
        winlist_free(cls);
        if (shell)
            continue;
        char* title = winlist_get_title(id);
        if (title && *title)
            windows.emplace_back(id, cutTitle(title, kMaxTitleBytes));
        winlist_free(title);
    }
    winlist_free(ids);
    return 0;
}

int ZVCScreenCapture::enumCaptureWindow(HWND* windows, int count) {
    std::vector<std::pair<HWND, std::string>> list;
    if (enumWindows(list) != 0)
        return -1;
    if (windows && count > 0) {
        size_t n = std::min(list.size(), static_cast<size_t>(count));
        for (size_t i = 0; i < n; i++)
            windows[i] = list[i].first;
    }
    return static_cast<int>(list.size());
}
