// Camera capture over the synthetic camera kit and its scripts: the mode
// chosen, the output format, the delivery limit, every outcome of start,
// device loss, the input rate status, the kit's log lines and the camera
// list.
#include <gtest/gtest.h>
#include <libyuv.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZVCCameraCapturer.h"
#include "basic/log/zvlog.h"
#include "peers/files.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test waits for what must come: a failure bound only, long
// enough for a sanitizer build on a loaded machine.
constexpr std::chrono::milliseconds kDeadline = 30s;

// The SDK's log lines, as the appender receives them.
struct LogLine {
    int level;
    std::string function;
    std::string text;
};
std::mutex g_log_mutex;
std::vector<LogLine> g_log;

void CaptureLog(const zvclogger_info* info, const char* text) {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    g_log.push_back({info ? info->level : -1, info && info->func_name ? info->func_name : "",
                     text ? text : ""});
}

// The first line holding `text`, if any.
bool Logged(const std::string& text, LogLine* found = nullptr) {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    for (const LogLine& line : g_log) {
        if (line.text.find(text) != std::string::npos) {
            if (found)
                *found = line;
            return true;
        }
    }
    return false;
}

enum class Event { Opened, Closed, OpenFailed, Occupy, Removed, Available, Frame };

struct Frame {
    std::vector<uint8_t> data;
    int index, width, height, format;
    Clock::time_point at;
};

class Recorder : public ZVICameraCapturerCallback {
public:
    void onCameraOpened(int index) override { Add(Event::Opened, index); }
    void onCameraClosed(int index) override { Add(Event::Closed, index); }
    void onCameraOpenFailed(int index) override { Add(Event::OpenFailed, index); }
    void onCameraOccupy(int index) override { Add(Event::Occupy, index); }
    void onCameraRemoved(int index) override { Add(Event::Removed, index); }
    void onCameraAvailable(int index) override { Add(Event::Available, index); }
    void onCameraVideoData(int index, const uint8_t* data, int size, int width, int height,
                           int format) override {
        // first, so that neither the copy nor the lock delays the stamp
        const Clock::time_point at = Clock::now();
        std::vector<uint8_t> copy(data, data + size);
        auto lock = notifier.Lock();
        if (frames.size() == kKept)
            frames.erase(frames.begin());
        frames.push_back({std::move(copy), index, width, height, format, at});
        frame_times.push_back(at);
        events.push_back({Event::Frame, index});
        notifier.Notify();
    }

    bool WaitFor(Event event, std::chrono::milliseconds timeout = kDeadline) {
        return notifier.WaitUntil([&] { return CountLocked(event) > 0; }, timeout);
    }
    bool WaitForFrames(size_t n, std::chrono::milliseconds timeout = kDeadline) {
        return notifier.WaitUntil([&] { return frame_times.size() >= n; }, timeout);
    }
    // Waits for `n` frames in all, then sees that no frame more comes while
    // the kit hands over several. A delayed kit can hide an extra frame
    // from that look, never invent one.
    void ExpectFramesSettleAt(size_t n) {
        EXPECT_TRUE(WaitForFrames(n)) << "frames: " << FrameTimes().size() << " of " << n;
        notifier.WaitUntil([&] { return frame_times.size() > n; }, 300ms);
        EXPECT_EQ(FrameTimes().size(), n);
    }
    size_t Count(Event event) {
        auto lock = notifier.Lock();
        return CountLocked(event);
    }
    Frame LastFrame() {
        auto lock = notifier.Lock();
        return frames.empty() ? Frame{} : frames.back();
    }
    std::vector<Clock::time_point> FrameTimes() {
        auto lock = notifier.Lock();
        return frame_times;
    }
    std::vector<std::pair<Event, int>> Events() {
        auto lock = notifier.Lock();
        return events;
    }

    static constexpr size_t kKept = 4;
    peers::Notifier notifier;

private:
    void Add(Event event, int index) {
        auto lock = notifier.Lock();
        events.push_back({event, index});
        notifier.Notify();
    }
    size_t CountLocked(Event event) {
        size_t n = 0;
        for (const auto& e : events)
            n += e.first == event;
        return n;
    }
    std::vector<Frame> frames;
    std::vector<Clock::time_point> frame_times;
    std::vector<std::pair<Event, int>> events;
};

class CameraCapture : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_log_mutex);
            g_log.clear();
        }
        zvclogger_set_appender(&CaptureLog);
        zvclogger_set_min_level(0);
        unsetenv("PAVOK_CAMERA_SCRIPT");
    }
    void TearDown() override {
        for (auto& c : capturers_)
            c->stop();
        capturers_.clear();
        zvclogger_set_appender(nullptr);
        zvclogger_set_min_level(6);
    }
    void Script(const std::string& text) {
        ASSERT_TRUE(peers::WriteText(dir_.File("camera.script"), text));
        setenv("PAVOK_CAMERA_SCRIPT", dir_.File("camera.script").c_str(), 1);
    }
    ZVCCameraCapturer& Capturer(unsigned fps = 15, int width = 0, int height = 0) {
        capturers_.push_back(std::make_shared<ZVCCameraCapturer>());
        ZVCCameraCapturer& c = *capturers_.back();
        c.setCallback(&recorder_);
        c.setFrameRate(fps);
        c.setWantedSize(width, height);
        return c;
    }

    // The capturer's clock, moved by the test (100-ns units); a member, so
    // that it outlives the capturers stopped in TearDown.
    void UseTestClock(ZVCCameraCapturer& c) {
        c.setClock([this] { return now_.load(); });
    }
    // A clock that moves `step` ticks every time the capturer reads it, as
    // if each frame came that long after the one before.
    void UseSteppingClock(ZVCCameraCapturer& c, uint64_t step) {
        c.setClock([this, step] { return now_.fetch_add(step) + step; });
    }

    std::atomic<uint64_t> now_{50000000000};
    peers::TempDir dir_;
    Recorder recorder_;
    std::vector<std::shared_ptr<ZVCCameraCapturer>> capturers_;
};

const char* kThreeModes =
    "camera name=Desk Camera\n"
    "caps camera=0 format=200 min=640x480 max=640x480 interval=333333-10000000\n"
    "caps camera=0 format=200 min=1280x720 max=1280x720 interval=333333-10000000\n"
    "caps camera=0 format=200 min=1920x1080 max=1920x1080 interval=333333-10000000\n"
    "caps camera=0 format=401 min=3840x2160 max=3840x2160 interval=333333-10000000\n";

TEST_F(CameraCapture, ModeIsTheClosestLargeEnoughElseTheLargest) {
    Script(kThreeModes);
    struct Case {
        int want_w, want_h, got_w, got_h;
    };
    for (Case c : {Case{1280, 720, 1280, 720}, Case{1920, 1200, 1920, 1080}, Case{0, 0, 640, 480},
                   Case{700, 400, 1280, 720}}) {
        SCOPED_TRACE(::testing::Message() << c.want_w << "x" << c.want_h);
        ZVCCameraCapturer& camera = Capturer(15, c.want_w, c.want_h);
        camera.start(0);
        ASSERT_TRUE(recorder_.WaitFor(Event::Opened));
        size_t frames = recorder_.FrameTimes().size();
        ASSERT_TRUE(recorder_.WaitForFrames(frames + 1));
        Frame f = recorder_.LastFrame();
        EXPECT_EQ(f.width, c.got_w);
        EXPECT_EQ(f.height, c.got_h);
        EXPECT_EQ(f.format, 200);
        EXPECT_EQ(f.data.size(), static_cast<size_t>(c.got_w * c.got_h * 3 / 2));
        EXPECT_TRUE(Logged("Target resolution => " + std::to_string(c.got_w) + " x " +
                           std::to_string(c.got_h) + ", format: 200"));
        camera.stop();
        EXPECT_TRUE(recorder_.WaitFor(Event::Closed));
        capturers_.clear();
    }
}

// The shift (a multiple of 4 below the width) by which the kit's eight
// bars, drawn here, match the row best, or -1 when none comes close: how
// far the picture moved right.
int BarShift(const std::vector<uint32_t>& row) {
    static const uint32_t kBars[8] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                      0xff00ff, 0xff0000, 0x0000ff, 0x000000};
    const int w = static_cast<int>(row.size());
    int best = -1;
    double best_error = 1e18;
    for (int shift = 0; shift < w; shift += 4) {
        double error = 0;
        for (int x = 0; x < w; x++) {
            uint32_t want = kBars[(x + w - shift) % w * 8 / w];
            uint32_t got = row[static_cast<size_t>(x)];
            for (int s = 0; s < 24; s += 8)
                error += std::abs(static_cast<int>((want >> s) & 0xff) -
                                  static_cast<int>((got >> s) & 0xff));
        }
        if (error < best_error) {
            best_error = error;
            best = shift;
        }
    }
    // on average within a few levels of every channel
    return best_error / (w * 3) < 8.0 ? best : -1;
}

// One row (top-first) of a 32-bit B, G, R, X bottom-up picture as 0xRRGGBB.
std::vector<uint32_t> TopRowOfXrgb(const Frame& f) {
    std::vector<uint32_t> row(static_cast<size_t>(f.width));
    const uint8_t* p = f.data.data() + static_cast<size_t>(f.height - 1) * f.width * 4;
    for (int x = 0; x < f.width; x++)
        row[static_cast<size_t>(x)] =
            uint32_t{p[x * 4 + 2]} << 16 | uint32_t{p[x * 4 + 1]} << 8 | p[x * 4];
    return row;
}

TEST_F(CameraCapture, MjpegCameraDeliversDecodedXrgbBars) {
    Script(
        "camera name=Jpeg Only\n"
        "caps camera=0 format=400 min=320x240 max=320x240 interval=333333-10000000\n");
    ZVCCameraCapturer& camera = Capturer(15);
    camera.start(0);
    ASSERT_TRUE(recorder_.WaitFor(Event::Opened));
    ASSERT_TRUE(recorder_.WaitForFrames(3));
    Frame f = recorder_.LastFrame();
    EXPECT_EQ(f.format, 101);
    ASSERT_EQ(f.data.size(), 320u * 240 * 4);
    EXPECT_TRUE(Logged("MJPEG convert to XRGB"));
    int shift = BarShift(TopRowOfXrgb(f));
    EXPECT_GE(shift, 0) << "no bars in the picture";

    // the bars move 4 pixels a frame
    ASSERT_TRUE(recorder_.WaitForFrames(recorder_.FrameTimes().size() + 1));
    int later = BarShift(TopRowOfXrgb(recorder_.LastFrame()));
    EXPECT_GE(later, 0);
    EXPECT_NE(later, shift);
    EXPECT_EQ((later - shift + 320) % 4, 0);
}

TEST_F(CameraCapture, I420FramesHoldTheBars) {
    Script(
        "camera name=Planar\n"
        "caps camera=0 format=200 min=320x240 max=320x240 interval=333333-10000000\n");
    ZVCCameraCapturer& camera = Capturer(15);
    camera.start(0);
    ASSERT_TRUE(recorder_.WaitForFrames(2));
    Frame f = recorder_.LastFrame();
    ASSERT_EQ(f.format, 200);
    std::vector<uint8_t> argb(320u * 240 * 4);
    const uint8_t* y = f.data.data();
    libyuv::I420ToARGB(y, 320, y + 320 * 240, 160, y + 320 * 240 + 160 * 120, 160, argb.data(),
                       320 * 4, 320, 240);
    std::vector<uint32_t> row(320);
    for (int x = 0; x < 320; x++)
        row[static_cast<size_t>(x)] =
            uint32_t{argb[x * 4 + 2]} << 16 | uint32_t{argb[x * 4 + 1]} << 8 | argb[x * 4];
    EXPECT_GE(BarShift(row), 0);
}

// The limit is kept by the capturer's clock, which the test sets: the kit
// hands over frames as fast as its script says, and which of them pass
// depends only on the clock's time, so a busy machine cannot change it.
TEST_F(CameraCapture, DeliveryIsLimitedToTheWantedRatePlusThree) {
    struct Case {
        unsigned fps;
        int deliver_fps;
    };
    for (Case c : {Case{15, 30}, Case{15, 250}, Case{27, 250}}) {
        SCOPED_TRACE(::testing::Message() << c.fps << " of " << c.deliver_fps);
        // a small picture, so that drawing 250 a second stays cheap
        Script(
            "camera name=Fast\n"
            "caps camera=0 format=200 min=160x120 max=160x120 interval=40000-10000000\n"
            "deliver camera=0 fps=" +
            std::to_string(c.deliver_fps) + "\n");
        // 10,000,000 / (fps + 3) 100-ns units between two delivered frames
        const uint64_t interval = 10000000 / (c.fps + 3);
        const size_t before = recorder_.FrameTimes().size();
        ZVCCameraCapturer& camera = Capturer(c.fps);
        UseTestClock(camera);
        camera.start(0);
        ASSERT_TRUE(recorder_.WaitFor(Event::Opened));
        // counted from the start: nothing passes before the interval is over
        recorder_.ExpectFramesSettleAt(before);
        now_ += interval - 1;
        recorder_.ExpectFramesSettleAt(before);
        now_ += 1;
        recorder_.ExpectFramesSettleAt(before + 1);
        // a long gap lets one frame through, not a burst, and the limit
        // counts from that one
        now_ += 10 * interval;
        recorder_.ExpectFramesSettleAt(before + 2);
        now_ += interval - 1;
        recorder_.ExpectFramesSettleAt(before + 2);
        now_ += 1;
        recorder_.ExpectFramesSettleAt(before + 3);
        camera.stop();
        capturers_.clear();
    }
}

TEST_F(CameraCapture, SecondStartFailsAndTheOpenCameraRunsOn) {
    Script(kThreeModes);
    ZVCCameraCapturer& camera = Capturer(15, 640, 480);
    camera.start(0);
    ASSERT_TRUE(recorder_.WaitFor(Event::Opened));
    camera.start(0);
    EXPECT_EQ(recorder_.Count(Event::OpenFailed), 1u);
    EXPECT_EQ(camera.openedIndex(), 0);
    size_t frames = recorder_.FrameTimes().size();
    EXPECT_TRUE(recorder_.WaitForFrames(frames + 3));
}

TEST_F(CameraCapture, StartResultsReachTheCallback) {
    struct Case {
        const char* result;
        Event event;
        const char* log;
    };
    for (Case c : {Case{"inuse", Event::Occupy, "Camera has allready been occupyed"},
                   Case{"error", Event::OpenFailed, "Camera open failed, error happend"}}) {
        SCOPED_TRACE(c.result);
        Script(std::string(kThreeModes) + "start camera=0 result=" + c.result + "\n");
        ZVCCameraCapturer& camera = Capturer();
        camera.start(0);
        EXPECT_EQ(recorder_.Count(c.event), 1u);
        EXPECT_EQ(recorder_.Count(Event::Opened), 0u);
        EXPECT_TRUE(Logged(c.log));
        EXPECT_EQ(camera.openedIndex(), -1);
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(recorder_.FrameTimes().empty());
        capturers_.clear();
    }
}

TEST_F(CameraCapture, UnplugStopsFramesUntilTheCameraIsBack) {
    // frames flow from about 70 ms on: the kit has to be held up well over
    // a second to send none before the unplug
    Script(std::string(kThreeModes) + "unplug camera=0 at_ms=1500 back_ms=2300\n");
    ZVCCameraCapturer& camera = Capturer(15, 640, 480);
    camera.start(0);
    ASSERT_TRUE(recorder_.WaitFor(Event::Removed));
    ASSERT_TRUE(recorder_.WaitFor(Event::Available));
    size_t after = recorder_.FrameTimes().size();
    ASSERT_TRUE(recorder_.WaitForFrames(after + 3));

    std::vector<std::pair<Event, int>> events = recorder_.Events();
    size_t removed = 0, available = 0, frames_before = 0, frames_between = 0;
    for (size_t i = 0; i < events.size(); i++) {
        if (events[i].first == Event::Removed)
            removed = i;
        if (events[i].first == Event::Available)
            available = i;
    }
    for (size_t i = 0; i < events.size(); i++) {
        if (events[i].first != Event::Frame)
            continue;
        frames_before += i < removed;
        frames_between += i > removed && i < available;
    }
    EXPECT_GT(frames_before, 0u);
    EXPECT_EQ(frames_between, 0u);
    EXPECT_EQ(events[removed].second, 0);
    EXPECT_EQ(events[available].second, 0);
}

TEST_F(CameraCapture, InputFrameRateIsPublishedAboutOnceASecond) {
    Script(std::string(kThreeModes) + "deliver camera=0 fps=40\n");
    ZVCCameraCapturer& camera = Capturer(15, 640, 480);
    camera.setID("camera-status");
    // each frame 25 ms after the one before by the capturer's clock: 40 a
    // second however fast the machine lets the kit draw them
    UseSteppingClock(camera, 250000);
    camera.start(0);
    // the input rate, not the delivered one
    EXPECT_TRUE(peers::WaitUntil(
        [&] { return camera.getDoubleStatus(kZVCameraInputFpsStatus) > 35.0; }, kDeadline));
    EXPECT_LT(camera.getDoubleStatus(kZVCameraInputFpsStatus), 45.0);
}

TEST_F(CameraCapture, WrongRateOrIndexFails) {
    Script(
        "camera name=Only One\n"
        "caps camera=0 format=200 min=320x240 max=320x240 interval=333333-10000000\n");
    ZVCCameraCapturer& slow = Capturer(0);
    slow.start(0);
    EXPECT_TRUE(Logged("Wrong fps: 0"));
    EXPECT_EQ(recorder_.Count(Event::OpenFailed), 1u);

    ZVCCameraCapturer& camera = Capturer(15);
    camera.start(3);
    EXPECT_TRUE(Logged("Wrong cameraIndex: 3"));
    EXPECT_EQ(recorder_.Count(Event::OpenFailed), 2u);
    EXPECT_EQ(camera.openedIndex(), -1);
}

TEST_F(CameraCapture, IndexBeyondTheCachedListEnumeratesAgain) {
    Script(
        "camera name=First\n"
        "caps camera=0 format=200 min=320x240 max=320x240 interval=333333-10000000\n");
    ASSERT_EQ(ZVCCameraCapturer::enumCameras(nullptr), 1);
    Script(
        "camera name=First\n"
        "caps camera=0 format=200 min=320x240 max=320x240 interval=333333-10000000\n"
        "camera name=Second\n"
        "caps camera=1 format=200 min=160x120 max=160x120 interval=333333-10000000\n");
    ZVCCameraCapturer& camera = Capturer(15);
    camera.start(1);
    ASSERT_TRUE(recorder_.WaitFor(Event::Opened));
    ASSERT_TRUE(recorder_.WaitForFrames(1));
    EXPECT_EQ(recorder_.LastFrame().width, 160);
    EXPECT_EQ(recorder_.LastFrame().index, 1);
}

TEST_F(CameraCapture, KitLogLinesArriveAtTheirLevels) {
    Script(std::string(kThreeModes) +
           "log at_ms=0 type=0 text=kit error line\n"
           "log at_ms=0 type=1 text=kit warning line\n"
           "log at_ms=50 type=2 text=kit info line\n"
           "log at_ms=50 type=3 text=kit debug line\n");
    ZVCCameraCapturer& camera = Capturer(15, 640, 480);
    camera.start(0);
    struct Case {
        const char* text;
        int level;
    };
    for (Case c : {Case{"kit error line", ZVLOG_ERROR}, Case{"kit warning line", ZVLOG_WARN},
                   Case{"kit info line", ZVLOG_INFO}, Case{"kit debug line", ZVLOG_DEBUG}}) {
        SCOPED_TRACE(c.text);
        LogLine line;
        ASSERT_TRUE(peers::WaitUntil([&] { return Logged(c.text, &line); }, kDeadline));
        EXPECT_EQ(line.level, c.level);
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.function, "onLog");
    }
}

TEST_F(CameraCapture, CameraListIsInDeviceOrder) {
    Script(
        "camera name=Zeta Camera\n"
        "camera name=Alpha Camera\n"
        "camera name=Kamera für Tests\n");
    std::vector<std::wstring> names;
    EXPECT_EQ(ZVCCameraCapturer::enumCameras(nullptr), 3);
    ASSERT_EQ(ZVCCameraCapturer::enumCameras(&names), 3);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Zeta Camera", L"Alpha Camera",
                                                L"Kamera f\u00fcr Tests"}));
    EXPECT_TRUE(Logged("Camera => Alpha Camera"));

    unsetenv("PAVOK_CAMERA_SCRIPT");
    ASSERT_EQ(ZVCCameraCapturer::enumCameras(&names), 1);
    EXPECT_EQ(names[0], L"Stand-in Camera");
}

TEST_F(CameraCapture, CameraWithOnlyH264ModesFailsToOpen) {
    Script(
        "camera name=Encoder\n"
        "caps camera=0 format=401 min=1280x720 max=1280x720 interval=333333-10000000\n");
    ZVCCameraCapturer& camera = Capturer();
    camera.start(0);
    EXPECT_EQ(recorder_.Count(Event::OpenFailed), 1u);
    EXPECT_EQ(camera.openedIndex(), -1);
}

}  // namespace
