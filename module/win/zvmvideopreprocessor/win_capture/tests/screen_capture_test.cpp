// Screen and window capture against a private Xvfb: what the pictures hold
// (compared with ffmpeg's grabber and with the test picture), the
// rectangles and sizes, the pacing, the cursor, followed windows and the
// window list.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ZVCScreenCapture.h"
#include "gdi.h"
#include "peers/wait.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"

namespace {

using namespace std::chrono_literals;

// How long a test waits for what must come: a failure bound only, long
// enough for a sanitizer build on a loaded machine.
constexpr std::chrono::milliseconds kDeadline = 30s;

struct Picture {
    std::vector<uint8_t> data;  // as handed over: bottom-up rows
    int width = 0;
    int height = 0;
    std::chrono::steady_clock::time_point at;
};

struct Resolution {
    int width, height, bitrate;
};

// Everything the capture hands over, for the test thread to wait on.
class Recorder : public ZVIScreenCapturerCallback {
public:
    void onScreenVideoData(int index, const uint8_t* data, int size, int width, int height,
                           int format) override {
        auto lock = notifier.Lock();
        bad_calls += index != 0 || format != 103 || size != width * height * 3;
        Picture p;
        p.data.assign(data, data + size);
        p.width = width;
        p.height = height;
        p.at = std::chrono::steady_clock::now();
        if (pictures.size() >= kKept)
            pictures.erase(pictures.begin());
        pictures.push_back(std::move(p));
        count++;
        notifier.Notify();
    }
    void onChangeCaptureVideoResolution(int width, int height, int bitrate) override {
        auto lock = notifier.Lock();
        resolutions.push_back({width, height, bitrate});
        notifier.Notify();
    }

    // Waits for `n` more pictures; the last one.
    Picture Next(int n = 1) {
        Picture last;
        uint64_t until;
        {
            auto lock = notifier.Lock();
            until = count + static_cast<uint64_t>(n);
        }
        bool got = notifier.WaitUntil([&] { return count >= until; }, kDeadline);
        EXPECT_TRUE(got) << "no picture";
        auto lock = notifier.Lock();
        if (!pictures.empty())
            last = pictures.back();
        return last;
    }
    uint64_t Count() {
        auto lock = notifier.Lock();
        return count;
    }
    // Waits for `n` pictures after the first `from` ones; those n.
    std::vector<Picture> After(uint64_t from, size_t n) {
        bool got = notifier.WaitUntil([&] { return count >= from + n; }, kDeadline);
        EXPECT_TRUE(got) << "no picture";
        auto lock = notifier.Lock();
        uint64_t newer = count - from;
        if (!got || newer > pictures.size())
            return {};
        auto first = pictures.end() - static_cast<std::ptrdiff_t>(newer);
        return std::vector<Picture>(first, first + static_cast<std::ptrdiff_t>(n));
    }
    // After a change to the captured window: a copy begun before it can
    // still be handed over, with the cursor drawn where the pointer is by
    // then; the second picture from now was begun after the change.
    void PassCopyInFlight() { ASSERT_EQ(After(Count(), 2).size(), 2u); }
    // Waits for the count to reach `n`, then sees that no picture more
    // comes while the capture polls its clock many times over. A delayed
    // capture thread can hide an extra picture from that look, never
    // invent one.
    void ExpectCountSettlesAt(uint64_t n) {
        EXPECT_TRUE(notifier.WaitUntil([&] { return count >= n; }, kDeadline))
            << "pictures: " << Count() << " of " << n;
        notifier.WaitUntil([&] { return count > n; }, 300ms);
        EXPECT_EQ(Count(), n);
    }
    int BadCalls() {
        auto lock = notifier.Lock();
        return bad_calls;
    }
    std::vector<Resolution> Resolutions() {
        auto lock = notifier.Lock();
        return resolutions;
    }

    static constexpr size_t kKept = 64;
    peers::Notifier notifier;
    std::vector<Picture> pictures;
    std::vector<Resolution> resolutions;
    uint64_t count = 0;
    int bad_calls = 0;
};

// B, G, R of the picture's pixel (x, y), y counted from the top.
uint32_t PixelAt(const Picture& p, int x, int y) {
    const uint8_t* px = p.data.data() + (static_cast<size_t>(p.height - 1 - y) * p.width + x) * 3;
    return uint32_t{px[2]} << 16 | uint32_t{px[1]} << 8 | px[0];
}

class ScreenCapture : public ::testing::Test {
protected:
    void Open(int width, int height) {
        server_.reset(new peers::Xvfb(width, height));
        ASSERT_TRUE(server_->ok());
        setenv("DISPLAY", server_->display().c_str(), 1);
        x_.reset(new peers::XScreen(server_->display()));
        ASSERT_TRUE(x_->ok());
        x_->DrawTestPicture();
        // out of the way of the pictures unless a test moves it
        x_->SetRootCursor(16, 0xff00ff, 0, 0);
        x_->WarpPointer(width - 20, height - 20);
    }
    void Start(ZVSScreenCaptureParam& param) {
        capture_.setCallback(&recorder_);
        capture_.start(param);
    }
    void TearDown() override { capture_.stop(); }

    // The capture's clock for the tests that move it (ms); a member, so
    // that it outlives the capture stopped in TearDown.
    std::atomic<uint64_t> now_{1000000};
    std::unique_ptr<peers::Xvfb> server_;
    std::unique_ptr<peers::XScreen> x_;
    Recorder recorder_;
    ZVCScreenCapture capture_;
};

ZVSScreenCaptureParam Area(int left, int top, int right, int bottom, int fps = 10) {
    ZVSScreenCaptureParam p;
    p.area = RECT{left, top, right, bottom};
    p.fps = fps;
    return p;
}

TEST_F(ScreenCapture, WholeScreenEqualsTheGrabbersPictureRowForRow) {
    ASSERT_NO_FATAL_FAILURE(Open(1366, 768));
    x_->WarpPointer(1300, 700);
    ZVSScreenCaptureParam param = Area(0, 0, 0, 0);
    Start(param);
    Picture p = recorder_.Next(2);
    ASSERT_EQ(p.width, 1366);
    ASSERT_EQ(p.height, 768);
    EXPECT_EQ(recorder_.BadCalls(), 0);

    std::vector<uint8_t> grabbed = peers::GrabScreenBgr(server_->display(), 1366, 768);
    ASSERT_EQ(grabbed.size(), 1366u * 768 * 3);
    int differing = 0;
    for (int y = 0; y < 768; y++) {
        for (int x = 0; x < 1366; x++) {
            bool cursor = x >= 1300 && x < 1316 && y >= 700 && y < 716;
            const uint8_t* g = grabbed.data() + (static_cast<size_t>(y) * 1366 + x) * 3;
            uint32_t want = uint32_t{g[2]} << 16 | uint32_t{g[1]} << 8 | g[0];
            if (!cursor && PixelAt(p, x, y) != want && differing++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << PixelAt(p, x, y)
                              << " against " << want;
        }
    }
    EXPECT_EQ(differing, 0);
    // and both are the test picture
    EXPECT_EQ(PixelAt(p, 1365, 0), peers::XScreen::PatternPixel(1365, 0));
    EXPECT_EQ(PixelAt(p, 0, 767), peers::XScreen::PatternPixel(0, 767));
}

TEST_F(ScreenCapture, AreasBecomeEncoderSizesInsideTheDesktop) {
    ASSERT_NO_FATAL_FAILURE(Open(1920, 1080));
    struct Case {
        RECT area;
        int fps;
        RECT want;
        int bitrate;
    };
    const Case cases[] = {
        {{0, 0, 1001, 601}, 10, {0, 0, 1008, 600}, 120},
        {{0, 0, 1000, 600}, 10, {0, 0, 992, 600}, 119},
        {{0, 0, 100, 100}, 5, {0, 0, 192, 144}, 70},
        // touching the right edge: shifted left to fit
        {{1850, 100, 1920, 300}, 25, {1728, 100, 1920, 300}, 70},
        // past the bottom edge: clipped, then shifted up
        {{500, 1000, 900, 1200}, 25, {500, 936, 900, 1080}, 70},
        // nothing on the desktop: the whole of it
        {{3000, 3000, 3100, 3100}, 25, {0, 0, 1920, 1080}, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.area.left << "," << c.area.top << " " << c.area.right
                                          << "," << c.area.bottom);
        ZVSScreenCaptureParam param =
            Area(c.area.left, c.area.top, c.area.right, c.area.bottom, c.fps);
        size_t before = recorder_.Resolutions().size();
        Start(param);
        RECT r = capture_.requestedRect();
        EXPECT_EQ(r.left, c.want.left);
        EXPECT_EQ(r.top, c.want.top);
        EXPECT_EQ(r.right, c.want.right);
        EXPECT_EQ(r.bottom, c.want.bottom);
        Picture p = recorder_.Next();
        EXPECT_EQ(p.width, c.want.right - c.want.left);
        EXPECT_EQ(p.height, c.want.bottom - c.want.top);
        // the picture is the desktop from the rectangle's corner on
        EXPECT_EQ(PixelAt(p, 5, 3), peers::XScreen::PatternPixel(c.want.left + 5, c.want.top + 3));
        std::vector<Resolution> changes = recorder_.Resolutions();
        ASSERT_GT(changes.size(), before);
        EXPECT_EQ(changes.back().width, p.width);
        EXPECT_EQ(changes.back().height, p.height);
        EXPECT_EQ(changes.back().bitrate, c.bitrate);
        capture_.stop();
    }
}

TEST_F(ScreenCapture, BitrateFigureOfALargeScreenIsCapped) {
    ASSERT_NO_FATAL_FAILURE(Open(3840, 2160));
    ZVSScreenCaptureParam param = Area(0, 0, 0, 0, 25);
    Start(param);
    recorder_.Next();
    std::vector<Resolution> changes = recorder_.Resolutions();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().width, 3840);
    EXPECT_EQ(changes.back().height, 2160);
    EXPECT_EQ(changes.back().bitrate, 1000);
}

// The capture paces itself by its own clock, which the test sets: every
// picture due by the clock's time comes, however late the machine lets it,
// and none comes early, so the count at each reading of the clock is exact.
// A picture k of a 2-second window is due k * 1000 / fps ms into it.
TEST_F(ScreenCapture, FrameRateIsKeptBetweenTenForTooSlowAndTwentyFive) {
    ASSERT_NO_FATAL_FAILURE(Open(640, 480));
    capture_.setClock([this] { return now_.load(); });
    struct Case {
        int fps;
        uint64_t want;
    };
    for (Case c : {Case{3, 10}, Case{60, 25}, Case{15, 15}}) {
        SCOPED_TRACE(c.fps);
        ZVSScreenCaptureParam param = Area(0, 0, 320, 240, c.fps);
        const uint64_t t0 = now_.load(), before = recorder_.Count();
        Start(param);
        EXPECT_EQ(capture_.frameRate(), static_cast<int>(c.want));
        // the window opens with a picture; none more while the clock stands
        recorder_.ExpectCountSettlesAt(before + 1);
        // the first second: one picture at 0 and every 1000 / want ms after
        now_ = t0 + 999;
        recorder_.ExpectCountSettlesAt(before + c.want);
        // late pictures are caught up within their window ...
        now_ = t0 + 1999;
        recorder_.ExpectCountSettlesAt(before + 2 * c.want);
        // ... and the next window starts afresh, again with a picture
        now_ = t0 + 2000;
        recorder_.ExpectCountSettlesAt(before + 2 * c.want + 1);
        now_ = t0 + 2999;
        recorder_.ExpectCountSettlesAt(before + 3 * c.want);
        capture_.stop();
    }
}

int ThreadsNamed(const std::string& name) {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        n += line == name;
    }
    if (dir)
        closedir(dir);
    return n;
}

TEST_F(ScreenCapture, RestartEndsTheOldThreadBeforeTheNewOneRuns) {
    ASSERT_NO_FATAL_FAILURE(Open(640, 480));
    ZVSScreenCaptureParam small = Area(0, 0, 0, 0, 25);
    Start(small);
    EXPECT_EQ(recorder_.Next().width, 640);
    EXPECT_EQ(ThreadsNamed("ScreenCaptureTh"), 1);

    ZVSScreenCaptureParam other = Area(0, 0, 320, 240, 25);
    capture_.start(other);
    // the old thread is gone (its callback with it): nothing arrives until
    // the owner gives the new capture a callback again
    uint64_t after = recorder_.Count();
    EXPECT_LE(ThreadsNamed("ScreenCaptureTh"), 1);
    EXPECT_TRUE(peers::WaitUntil([] { return ThreadsNamed("ScreenCaptureTh") == 1; }, kDeadline));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder_.Count(), after);
    capture_.setCallback(&recorder_);
    EXPECT_EQ(recorder_.Next().width, 320);

    capture_.stop();
    EXPECT_TRUE(peers::WaitUntil([] { return ThreadsNamed("ScreenCaptureTh") == 0; }, kDeadline));
}

TEST_F(ScreenCapture, CursorIsDrawnAtThePointerWithoutItsHotSpot) {
    ASSERT_NO_FATAL_FAILURE(Open(800, 600));
    x_->SetRootCursor(16, 0xff00ff, 8, 8);
    x_->WarpPointer(300, 200);
    ZVSScreenCaptureParam param = Area(200, 100, 600, 400, 25);
    Start(param);
    Picture p = recorder_.Next(2);
    ASSERT_EQ(p.width, 400);
    // top-left corner at the pointer, relative to the area
    EXPECT_EQ(PixelAt(p, 100, 100), 0xff00ffu);
    EXPECT_EQ(PixelAt(p, 115, 115), 0xff00ffu);
    EXPECT_EQ(PixelAt(p, 116, 116), peers::XScreen::PatternPixel(316, 216));
    EXPECT_EQ(PixelAt(p, 99, 99), peers::XScreen::PatternPixel(299, 199));

    x_->WarpPointer(450, 300);
    ASSERT_TRUE(recorder_.notifier.WaitUntil(
        [&] {
            return !recorder_.pictures.empty() &&
                   PixelAt(recorder_.pictures.back(), 250, 200) == 0xff00ffu;
        },
        kDeadline));
    Picture moved = recorder_.Next();
    EXPECT_EQ(PixelAt(moved, 100, 100), peers::XScreen::PatternPixel(300, 200));
}

int RoundWidth(int w) {
    return w / 16 * 16 + (w % 16 > 8 ? 16 : 0);
}

TEST_F(ScreenCapture, FollowedWindowIsCapturedFromItsOwnContents) {
    ASSERT_NO_FATAL_FAILURE(Open(1024, 768));
    const int w = 333, h = 251;
    uint64_t window = x_->CreateWindow(100, 80, w, h, 0x102030, "followed");
    x_->Map(window);
    ZVSScreenCaptureParam param;
    param.window = window;
    param.fps = 25;
    Start(param);
    EXPECT_EQ(param.area.left, 100);
    EXPECT_EQ(param.area.right, 100 + w);
    Picture p = recorder_.Next(2);
    ASSERT_EQ(p.width, RoundWidth(w));
    ASSERT_EQ(p.height, 250);
    EXPECT_EQ(PixelAt(p, 0, 0), peers::XScreen::PatternPixel(0, 0));
    EXPECT_EQ(PixelAt(p, w - 1, 249), peers::XScreen::PatternPixel(w - 1, 249));
    // the rounded width passes the window's edge: nothing is read there
    EXPECT_EQ(PixelAt(p, w, 10), 0u);
    size_t sizes = recorder_.Resolutions().size();

    x_->Move(window, 300, 200);
    Picture moved = recorder_.Next(3);
    EXPECT_EQ(moved.width, p.width);
    EXPECT_EQ(PixelAt(moved, 17, 23), peers::XScreen::PatternPixel(17, 23));
    EXPECT_EQ(recorder_.Resolutions().size(), sizes) << "a move made a new bitmap";
}

TEST_F(ScreenCapture, WindowCopiedFromTheScreenFollowsItsPosition) {
    ASSERT_NO_FATAL_FAILURE(Open(1024, 768));
    const int w = 333, h = 250;
    uint64_t window = x_->CreateWindow(100, 80, w, h, 0x102030, "followed");
    x_->Map(window);
    ZVSScreenCaptureParam param;
    param.window = window;
    param.fps = 25;
    param.captureFromScreen = 1;
    Start(param);
    Picture p = recorder_.Next(2);
    ASSERT_EQ(p.width, RoundWidth(w));
    EXPECT_EQ(PixelAt(p, 5, 5), peers::XScreen::PatternPixel(5, 5));
    // beyond the window's edge: the desktop behind it
    EXPECT_EQ(PixelAt(p, w + 1, 5), peers::XScreen::PatternPixel(100 + w + 1, 80 + 5));
    size_t sizes = recorder_.Resolutions().size();

    x_->Move(window, 400, 300);
    ASSERT_TRUE(recorder_.notifier.WaitUntil(
        [&] {
            return !recorder_.pictures.empty() &&
                   PixelAt(recorder_.pictures.back(), w + 1, 5) ==
                       peers::XScreen::PatternPixel(400 + w + 1, 300 + 5);
        },
        kDeadline));
    EXPECT_EQ(PixelAt(recorder_.Next(), 5, 5), peers::XScreen::PatternPixel(5, 5));
    EXPECT_EQ(recorder_.Resolutions().size(), sizes);
}

// The pictures while the window cannot be copied all repeat the last one,
// and keep coming; the cursor tells live pictures from repeats: it is drawn
// into every copy of the window, and a repeat is not copied.
TEST_F(ScreenCapture, HiddenWindowRepeatsTheLastPictureUntilItComesBack) {
    ASSERT_NO_FATAL_FAILURE(Open(800, 600));
    uint64_t window = x_->CreateWindow(50, 50, 320, 240, 0x102030, "followed");
    x_->Map(window);
    ZVSScreenCaptureParam param;
    param.window = window;
    param.fps = 25;
    Start(param);
    // the pointer is outside the window: no cursor in its pictures
    Picture shown = recorder_.Next(2);
    ASSERT_EQ(shown.width, 320);
    ASSERT_EQ(shown.height, 240);
    auto cursor_in = [](const Picture& p) {
        return p.width == 320 && PixelAt(p, 100, 80) == 0xff00ffu;
    };
    ASSERT_FALSE(cursor_in(shown));

    struct Step {
        const char* what;
        void (peers::XScreen::*hide)(uint64_t);
    };
    for (Step step :
         {Step{"minimised", &peers::XScreen::Minimise}, Step{"unmapped", &peers::XScreen::Unmap}}) {
        SCOPED_TRACE(step.what);
        x_->WarpPointer(780, 580);
        ASSERT_TRUE(recorder_.notifier.WaitUntil(
            [&] {
                return !recorder_.pictures.empty() && recorder_.pictures.back().data == shown.data;
            },
            kDeadline));
        (x_.get()->*step.hide)(window);
        ASSERT_NO_FATAL_FAILURE(recorder_.PassCopyInFlight());
        const uint64_t hidden = recorder_.Count();
        // over the window's place: a copy would show the cursor, a repeat
        // cannot
        x_->WarpPointer(150, 130);
        std::vector<Picture> repeats = recorder_.After(hidden, 4);
        ASSERT_EQ(repeats.size(), 4u);
        for (size_t i = 0; i < repeats.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(repeats[i].data, shown.data);
            // one repeat each 200 ms: the capture thread waits that long on
            // the same steady clock between two hand-overs, so no load
            // brings them closer (1 ms spares the clock's rounding); a busy
            // machine only spreads them
            if (i > 0) {
                EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(repeats[i].at -
                                                                                repeats[i - 1].at)
                              .count(),
                          199);
            }
        }

        x_->Restore(window);
        // the window's own pictures again: the cursor is drawn in
        EXPECT_TRUE(recorder_.notifier.WaitUntil(
            [&] { return !recorder_.pictures.empty() && cursor_in(recorder_.pictures.back()); },
            kDeadline));
    }

    // a destroyed window: the stream goes on with the last picture (the
    // cursor still in it, though the pointer leaves). The window is first
    // left to settle after its restore (two equal pictures with the
    // cursor): a picture taken while it was still being redrawn would
    // differ from the ones after it.
    ASSERT_TRUE(recorder_.notifier.WaitUntil(
        [&] {
            const size_t n = recorder_.pictures.size();
            return n >= 2 && recorder_.pictures[n - 1].data == recorder_.pictures[n - 2].data &&
                   cursor_in(recorder_.pictures[n - 1]);
        },
        kDeadline));
    Picture last = recorder_.Next();
    ASSERT_TRUE(cursor_in(last));
    x_->Destroy(window);
    ASSERT_NO_FATAL_FAILURE(recorder_.PassCopyInFlight());
    const uint64_t destroyed = recorder_.Count();
    x_->WarpPointer(780, 580);
    for (const Picture& p : recorder_.After(destroyed, 3))
        EXPECT_EQ(p.data, last.data);
}

TEST_F(ScreenCapture, WindowListHoldsShownTitledOwnerlessWindows) {
    ASSERT_NO_FATAL_FAILURE(Open(800, 600));
    uint64_t listed = x_->CreateWindow(10, 10, 100, 100, 0x101010, "listed");
    uint64_t transient = x_->CreateWindow(20, 20, 100, 100, 0x101010, "dialog", listed);
    uint64_t unmapped = x_->CreateWindow(30, 30, 100, 100, 0x101010, "unmapped");
    uint64_t untitled = x_->CreateWindow(40, 40, 100, 100, 0x101010, "");
    uint64_t minimised = x_->CreateWindow(50, 50, 100, 100, 0x101010, "minimised");
    uint64_t long_title = x_->CreateWindow(60, 60, 100, 100, 0x101010, std::string(300, 'a'));
    for (uint64_t w : {listed, transient, untitled, minimised, long_title})
        x_->Map(w);
    x_->Minimise(minimised);

    std::vector<std::pair<HWND, std::string>> windows;
    ASSERT_EQ(ZVCScreenCapture::enumWindows(windows), 0);
    ASSERT_EQ(windows.size(), 2u);
    // topmost first
    EXPECT_EQ(windows[0].first, long_title);
    EXPECT_EQ(windows[0].second, std::string(260, 'a'));
    EXPECT_EQ(windows[1].first, listed);
    EXPECT_EQ(windows[1].second, "listed");
    (void)unmapped;

    EXPECT_EQ(ZVCScreenCapture::enumCaptureWindow(nullptr, 0), 2);
    HWND one[1] = {0};
    EXPECT_EQ(ZVCScreenCapture::enumCaptureWindow(one, 1), 2);
    EXPECT_EQ(one[0], long_title);
    HWND three[3] = {0, 0, 77};
    EXPECT_EQ(ZVCScreenCapture::enumCaptureWindow(three, 3), 2);
    EXPECT_EQ(three[1], listed);
    EXPECT_EQ(three[2], 77u) << "written past the windows found";
}

// B, G, R of a bitmap's pixel (x, y), y counted from the top.
uint32_t BitmapPixel(const gdi_bitmap* b, int x, int y) {
    const uint8_t* px = b->bits + static_cast<size_t>(b->height - 1 - y) * b->stride + x * 3;
    return uint32_t{px[2]} << 16 | uint32_t{px[1]} << 8 | px[0];
}

// The layer under the capture: what a copy leaves in the bitmap when it
// reaches only part of it, or fails (the window went between two
// requests: the capture then repeats the bitmap as the last picture).
TEST_F(ScreenCapture, CopyBlackensWhatItMissesAndAFailedCopyKeepsThePicture) {
    ASSERT_NO_FATAL_FAILURE(Open(640, 480));
    gdi_display* display = gdi_open(server_->display().c_str());
    ASSERT_NE(display, nullptr);
    gdi_bitmap* bitmap = gdi_bitmap_create(100, 60);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->stride, 300u);

    ASSERT_EQ(gdi_copy_screen(display, bitmap, 10, 20), GDI_OK);
    EXPECT_EQ(BitmapPixel(bitmap, 0, 0), peers::XScreen::PatternPixel(10, 20));
    EXPECT_EQ(BitmapPixel(bitmap, 99, 59), peers::XScreen::PatternPixel(109, 79));
    // half past the right edge: the rest is black, not the old picture
    ASSERT_EQ(gdi_copy_screen(display, bitmap, 590, 20), GDI_OK);
    EXPECT_EQ(BitmapPixel(bitmap, 49, 5), peers::XScreen::PatternPixel(639, 25));
    EXPECT_EQ(BitmapPixel(bitmap, 50, 5), 0u);
    EXPECT_EQ(gdi_copy_screen(display, bitmap, 700, 20), GDI_ERR_OUTSIDE);

    uint64_t window = x_->CreateWindow(600, 400, 80, 50, 0x102030, "edge");
    x_->Map(window);
    ASSERT_EQ(gdi_copy_window(display, bitmap, window, 0, 0), GDI_OK);
    // inside the window and the screen only
    EXPECT_EQ(BitmapPixel(bitmap, 39, 49), peers::XScreen::PatternPixel(39, 49));
    EXPECT_EQ(BitmapPixel(bitmap, 40, 10), 0u);
    EXPECT_EQ(BitmapPixel(bitmap, 10, 50), 0u);
    std::vector<uint8_t> before(bitmap->bits, bitmap->bits + bitmap->size);

    x_->Unmap(window);
    EXPECT_EQ(gdi_copy_window(display, bitmap, window, 0, 0), GDI_ERR_X);
    x_->Destroy(window);
    EXPECT_EQ(gdi_copy_window(display, bitmap, window, 0, 0), GDI_ERR_X);
    EXPECT_EQ(std::vector<uint8_t>(bitmap->bits, bitmap->bits + bitmap->size), before);

    EXPECT_EQ(gdi_bitmap_create(0, 10), nullptr);
    EXPECT_EQ(gdi_bitmap_create(GDI_MAX_SIDE + 1, 10), nullptr);
    EXPECT_EQ(gdi_copy_screen(display, bitmap, 1 << 30, 0), GDI_ERR_ARGUMENT);
    gdi_bitmap_destroy(bitmap);
    gdi_close(display);
}

TEST(ScreenCaptureWithoutDisplay, WindowListFails) {
    unsetenv("DISPLAY");
    EXPECT_EQ(ZVCScreenCapture::enumCaptureWindow(nullptr, 0), -1);
}

}  // namespace
