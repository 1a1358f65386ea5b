// The synthetic camera kit on its own: the devices a script makes, what it
// refuses (reported once), the configurations it accepts and the frames it
// delivers in each format.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dshow_kit.h"
#include "libyuv.h"
#include "peers/files.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;
using DShow::VideoFormat;

// Each test writes its script into its own temporary folder and points the variable at it.
class CameraKit : public ::testing::Test {
protected:
    // Clears the variable so a test that writes no script sees the default camera, whatever an
    // earlier test left set.
    void SetUp() override { unsetenv("PAVOK_CAMERA_SCRIPT"); }
    // Writes the text to a file in the test folder and names it in PAVOK_CAMERA_SCRIPT. The next
    // enumeration rereads it because the cache key (path, time and size) changes.
    std::string Script(const std::string& text, const std::string& name = "camera.script") {
        const std::string path = dir_.File(name);
        EXPECT_TRUE(peers::WriteText(path, text));
        setenv("PAVOK_CAMERA_SCRIPT", path.c_str(), 1);
        return path;
    }
    // Each enumeration goes through CurrentScript, so it reflects the latest script and its
    // errors.
    std::vector<DShow::VideoDevice> Devices() {
        std::vector<DShow::VideoDevice> devices;
        EXPECT_TRUE(DShow::Device::EnumVideoDevices(devices));
        return devices;
    }
    peers::TempDir dir_;
};

// The default script: two formats times three sizes give six fixed-size modes, from 333333 to
// 10000000 interval units, that is 30 fps down to one frame a second.
TEST_F(CameraKit, WithoutScriptOneCameraOffersI420AndMjpegInThreeSizes) {
    std::vector<DShow::VideoDevice> devices = Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, L"Stand-in Camera");
    ASSERT_EQ(devices[0].caps.size(), 6u);
    int i420 = 0, mjpeg = 0;
    for (const DShow::VideoInfo& c : devices[0].caps) {
        i420 += c.format == VideoFormat::I420;
        mjpeg += c.format == VideoFormat::MJPEG;
        // Default modes have a single size each, so the min and max widths match.
        EXPECT_EQ(c.minCX, c.maxCX);
        EXPECT_TRUE(c.maxCX == 640 || c.maxCX == 1280 || c.maxCX == 1920);
        EXPECT_EQ(c.minInterval, 333333);
        EXPECT_EQ(c.maxInterval, 10000000);
    }
    EXPECT_EQ(i420, 3);
    EXPECT_EQ(mjpeg, 3);
}

// Blank and '#' lines are skipped. The first name keeps its inner double space but loses its
// trailing spaces.
TEST_F(CameraKit, ScriptNamesDevicesAndTheirCapabilities) {
    Script(
        "# two cameras\n"
        "\n"
        "camera name=First  Camera  \n"
        "camera name=Second\n"
        "caps camera=1 format=301 min=160x120 max=1280x960 step=8x8 interval=166666-2000000\n"
        "caps camera=1 format=400 min=640x480 max=640x480 interval=333333-333333\n");
    std::vector<DShow::VideoDevice> devices = Devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, L"First  Camera");
    // A camera line starts with no modes; the default modes are not copied to scripted cameras.
    EXPECT_TRUE(devices[0].caps.empty());
    // Each scripted device gets its own path.
    EXPECT_NE(devices[0].path, devices[1].path);
    ASSERT_EQ(devices[1].caps.size(), 2u);
    const DShow::VideoInfo& c = devices[1].caps[0];
    // Format code 301 in the script arrives as YUY2, and 400 below arrives as MJPEG.
    EXPECT_EQ(c.format, VideoFormat::YUY2);
    EXPECT_EQ(c.minCX, 160);
    EXPECT_EQ(c.minCY, 120);
    EXPECT_EQ(c.maxCX, 1280);
    EXPECT_EQ(c.maxCY, 960);
    EXPECT_EQ(c.granularityCX, 8);
    EXPECT_EQ(c.minInterval, 166666);
    EXPECT_EQ(c.maxInterval, 2000000);
    EXPECT_EQ(devices[1].caps[1].format, VideoFormat::MJPEG);
}

// With no camera line, the default camera keeps its name, and its first caps line replaces all six
// default modes rather than adding a seventh.
TEST_F(CameraKit, CapsWithoutCameraLinesReplaceTheDefaultCamerasModes) {
    Script("caps camera=0 format=200 min=320x240 max=320x240 interval=333333-10000000\n");
    std::vector<DShow::VideoDevice> devices = Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, L"Stand-in Camera");
    ASSERT_EQ(devices[0].caps.size(), 1u);
    EXPECT_EQ(devices[0].caps[0].maxCX, 320);
}

// Each bad script must be reported with its 1-based line number and reason. It must leave no
// device at all, rather than falling back to the default camera.
TEST_F(CameraKit, UnusableScriptIsReportedOnceAndLeavesNoDevice) {
    struct Case {
        const char* script;
        int line;
        const char* reason;
    };
    const Case cases[] = {
        {"camera name=a\nwebcam name=b\n", 2, "unknown line webcam"},
        {"camera\n", 1, "missing name"},
        {"camera name=a\ncaps camera=1 format=200 min=1x1 max=1x1 interval=1-1\n", 2,
         "no such camera"},
        {"camera name=a\ncaps camera=0 format=250 min=1x1 max=1x1 interval=1-1\n", 2,
         "unknown format"},
        {"camera name=a\ncaps camera=0 format=200 min=9x9 max=8x8 interval=1-1\n", 2,
         "min above max"},
        {"camera name=a\ncaps camera=0 format=200 min=1x1 max=5000x5000 interval=1-1\n", 2,
         "out of range: max"},
        {"camera name=a\ncaps camera=0 format=200 min=1x1 max=2x2 interval=9-1\n", 2,
         "interval range reversed"},
        {"camera name=a\ncaps camera=0 format=200 min=1 max=2x2 interval=1-2\n", 2,
         "expected <a>x<b>: min"},
        {"camera name=a\ndeliver camera=0 fps=0\n", 2, "out of range: fps"},
        {"camera name=a\ndeliver camera=0 fps=-3\n", 2, "not a number: fps"},
        {"camera name=a\nstart camera=0 result=maybe\n", 2, "result is ok, inuse or error"},
        {"camera name=a\nunplug camera=0 at_ms=500 back_ms=100\n", 2, "back_ms before at_ms"},
        {"log at_ms=0 type=4 text=x\n", 1, "out of range: type"},
        {"camera name=a\nstart camera=0 result=ok colour=red\n", 2, "unknown key colour"},
        {"camera name=a\nstart camera=0 result=ok camera=0\n", 2, "repeated camera"},
        {"camera name=a\nstart camera=0 result\n", 2, "expected key=value at result"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // A fresh file name per case changes the cache key, so each script is read anew even if
        // two files would share a time and size.
        std::string path = Script(c.script, "bad" + std::to_string(n++) + ".script");
        testing::internal::CaptureStderr();
        // Enumerating twice inside one capture shows that the second call reuses the cached
        // failure and prints nothing.
        std::vector<DShow::VideoDevice> first = Devices();
        std::vector<DShow::VideoDevice> second = Devices();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(first.empty());
        EXPECT_TRUE(second.empty());
        EXPECT_EQ(err, "camera stand-in: " + path + ":" + std::to_string(c.line) + ": " + c.reason +
                           "\n");
    }
    setenv("PAVOK_CAMERA_SCRIPT", dir_.File("missing.script").c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Devices().empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be read"), std::string::npos);
}

// Frames of one started device, counted and kept.
struct Sink {
    // Guards both vectors: the callbacks run on the device's thread while the test reads them.
    std::mutex mutex;
    // At most eight frames are kept, so a slow wait cannot grow memory without bound.
    std::vector<std::vector<uint8_t>> frames;
    // Each event as its code and first parameter.
    std::vector<std::pair<long, long>> events;
};

// Builds an explicit configuration: the size and both formats come from the caller, and the
// interval is 333333 (30 fps). The callbacks hold sink by reference, so the device must be stopped
// before sink goes out of scope.
DShow::VideoConfig Config(Sink& sink, const DShow::VideoDevice& device, int cx, int cy,
                          VideoFormat internal, VideoFormat output) {
    DShow::VideoConfig config;
    config.name = device.name;
    config.path = device.path;
    config.useDefaultConfig = false;
    config.cx = cx;
    config.cy = cy;
    config.frameInterval = 333333;
    config.internalFormat = internal;
    config.format = output;
    config.callback = [&sink](const DShow::VideoConfig&, unsigned char* data, size_t size,
                              long long, long long) {
        std::lock_guard<std::mutex> guard(sink.mutex);
        if (sink.frames.size() < 8)
            sink.frames.emplace_back(data, data + size);
    };
    config.eventCallback = [&sink](const DShow::VideoConfig&, long code, long p1, long) {
        std::lock_guard<std::mutex> guard(sink.mutex);
        sink.events.emplace_back(code, p1);
    };
    return config;
}

// Eight single-size 64x48 modes let each case below pick its capture format. The last two cases
// convert between formats.
TEST_F(CameraKit, FramesComeInTheConfiguredFormatAndSize) {
    Script(
        "camera name=All Formats\n"
        "caps camera=0 format=101 min=64x48 max=64x48 interval=333333-10000000\n"
        "caps camera=0 format=200 min=64x48 max=64x48 interval=333333-10000000\n"
        "caps camera=0 format=201 min=64x48 max=64x48 interval=333333-10000000\n"
        "caps camera=0 format=202 min=64x48 max=64x48 interval=333333-10000000\n"
        "caps camera=0 format=203 min=64x48 max=64x48 interval=333333-10000000\n"
        "caps camera=0 format=301 min=64x48 max=64x48 interval=333333-10000000\n"
        "caps camera=0 format=302 min=64x48 max=64x48 interval=333333-10000000\n"
        "caps camera=0 format=400 min=64x48 max=64x48 interval=333333-10000000\n");
    DShow::VideoDevice device = Devices().at(0);
    struct Case {
        VideoFormat internal, output;
        size_t size;  // 0: any (JPEG)
    };
    // Expected bytes per 64x48 frame: XRGB at 4 a pixel is 12288; the 4:2:0 formats at 1.5 a pixel
    // are 4608; Y800 at one is 3072; the packed 4:2:2 formats at two are 6144; JPEG varies.
    const Case cases[] = {
        {VideoFormat::XRGB, VideoFormat::XRGB, 64 * 48 * 4},
        {VideoFormat::I420, VideoFormat::I420, 64 * 48 * 3 / 2},
        {VideoFormat::NV12, VideoFormat::NV12, 64 * 48 * 3 / 2},
        {VideoFormat::YV12, VideoFormat::YV12, 64 * 48 * 3 / 2},
        {VideoFormat::Y800, VideoFormat::Y800, 64 * 48},
        {VideoFormat::YUY2, VideoFormat::YUY2, 64 * 48 * 2},
        {VideoFormat::UYVY, VideoFormat::UYVY, 64 * 48 * 2},
        {VideoFormat::MJPEG, VideoFormat::MJPEG, 0},
        {VideoFormat::MJPEG, VideoFormat::XRGB, 64 * 48 * 4},
        {VideoFormat::I420, VideoFormat::XRGB, 64 * 48 * 4},
    };
    std::map<VideoFormat, std::vector<uint8_t>> first;  // the first picture, by output
    for (const Case& c : cases) {
        // Packs the pair into one number for the trace, as internal * 1000 + output.
        SCOPED_TRACE(static_cast<int>(c.internal) * 1000 + static_cast<int>(c.output));
        Sink sink;
        DShow::Device camera;
        DShow::VideoConfig config = Config(sink, device, 64, 48, c.internal, c.output);
        ASSERT_TRUE(camera.SetVideoConfig(&config));
        ASSERT_TRUE(camera.ConnectFilters());
        ASSERT_EQ(camera.Start(), DShow::Result::Success);
        // A running device refuses a second Start.
        EXPECT_EQ(camera.Start(), DShow::Result::Error) << "started twice";
        ASSERT_TRUE(peers::WaitUntil([&] {
            std::lock_guard<std::mutex> guard(sink.mutex);
            return sink.frames.size() >= 2;
        }));
        camera.Stop();
        std::lock_guard<std::mutex> guard(sink.mutex);
        // Raw formats are checked by exact size; a JPEG frame only has to begin with the bytes
        // 0xFF 0xD8.
        if (c.size)
            EXPECT_EQ(sink.frames[0].size(), c.size);
        else
            EXPECT_TRUE(sink.frames[0].size() > 2 && sink.frames[0][0] == 0xff &&
                        sink.frames[0][1] == 0xd8);
        // Two successive frames must differ, so the drawing changes over time.
        EXPECT_NE(sink.frames[0], sink.frames[1]) << "the bars did not move";
        // Only frames delivered without conversion are kept for the comparisons below.
        if (c.internal == c.output)
            first[c.output] = sink.frames[0];
    }
    // The planar pictures are the drawn bars converted whole: the first
    // XRGB picture (rows bottom-up) through libyuv.
    const std::vector<uint8_t>& xrgb = first[VideoFormat::XRGB];
    ASSERT_EQ(xrgb.size(), 64u * 48 * 4);
    std::vector<uint8_t> i420(64 * 48 * 3 / 2);
    uint8_t* y = i420.data();
    // Starting at row 47 with a negative stride reads the XRGB picture bottom-up. The U plane
    // starts at 3072 (64*48) and the V plane at 3840 (64*48*5/4), each 32 bytes a row.
    libyuv::ARGBToI420(xrgb.data() + 47 * 64 * 4, -64 * 4, y, 64, y + 64 * 48, 32,
                       y + 64 * 48 * 5 / 4, 32, 64, 48);
    EXPECT_EQ(first[VideoFormat::I420], i420);
    // YV12 is I420 with the chroma planes swapped: V (3840..4608) moves to 3072, and U
    // (3072..3840) moves to 3840.
    std::vector<uint8_t> yv12(i420);
    std::copy(i420.begin() + 64 * 48 * 5 / 4, i420.end(), yv12.begin() + 64 * 48);
    std::copy(i420.begin() + 64 * 48, i420.begin() + 64 * 48 * 5 / 4,
              yv12.begin() + 64 * 48 * 5 / 4);
    EXPECT_EQ(first[VideoFormat::YV12], yv12);
}

// The stepped mode offers widths of 160 + 16k up to 640 and heights of 120 + 8k up to 480.
TEST_F(CameraKit, ConfigurationsOutsideTheCapabilitiesAreRefused) {
    Script(
        "camera name=Stepped\n"
        "caps camera=0 format=200 min=160x120 max=640x480 step=16x8 interval=333333-1000000\n"
        "caps camera=0 format=401 min=640x480 max=640x480 interval=333333-1000000\n"
        "caps camera=0 format=300 min=640x480 max=640x480 interval=333333-1000000\n");
    DShow::VideoDevice device = Devices().at(0);
    Sink sink;
    struct Case {
        int cx, cy;
        VideoFormat internal, output;
        bool accepted;
    };
    // 320x240 fits, as 320 is 160 + 10*16 and 240 is 120 + 15*8. For 328, the 168 past 160 is not
    // a multiple of 16, and 704 is wider than 640.
    const Case cases[] = {
        {320, 240, VideoFormat::I420, VideoFormat::I420, true},
        {328, 240, VideoFormat::I420, VideoFormat::I420, false},  // off the step
        {704, 480, VideoFormat::I420, VideoFormat::I420, false},  // too wide
        {320, 240, VideoFormat::NV12, VideoFormat::NV12, false},  // not offered
        {320, 240, VideoFormat::I420, VideoFormat::NV12, false},  // no such conversion
        {640, 480, VideoFormat::H264, VideoFormat::H264, false},
        {640, 480, VideoFormat::YVYU, VideoFormat::YVYU, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cx << "x" << c.cy);
        DShow::Device camera;
        DShow::VideoConfig config = Config(sink, device, c.cx, c.cy, c.internal, c.output);
        EXPECT_EQ(camera.SetVideoConfig(&config), c.accepted);
    }

    // an interval outside the mode's range is moved into it
    DShow::Device camera;
    // Any as the output lets the device choose; below, it resolves to the mode's own I420.
    DShow::VideoConfig config = Config(sink, device, 320, 240, VideoFormat::I420, VideoFormat::Any);
    // 100 is faster than the mode's fastest interval of 333333, and comes back raised to it.
    config.frameInterval = 100;
    ASSERT_TRUE(camera.SetVideoConfig(&config));
    EXPECT_EQ(config.frameInterval, 333333);
    EXPECT_EQ(config.format, VideoFormat::I420);

    // The same configuration, but for a name and path that no device has.
    DShow::VideoConfig unknown = config;
    unknown.name = L"Nobody";
    unknown.path = L"nowhere";
    EXPECT_FALSE(camera.SetVideoConfig(&unknown));
    // A device that never received a configuration can neither connect nor start.
    DShow::Device unconfigured;
    EXPECT_FALSE(unconfigured.ConnectFilters());
    EXPECT_EQ(unconfigured.Start(), DShow::Result::Error);
}

// useDefaultConfig ignores the zero size and the Any formats. It fills the configuration from the
// first mode: its largest size, its shortest interval, and its format for both capture and output.
TEST_F(CameraKit, DefaultConfigurationTakesTheFirstModesLargestSize) {
    Script(
        "camera name=Default\n"
        "caps camera=0 format=301 min=160x120 max=800x600 interval=400000-1000000\n");
    DShow::VideoDevice device = Devices().at(0);
    Sink sink;
    DShow::Device camera;
    DShow::VideoConfig config = Config(sink, device, 0, 0, VideoFormat::Any, VideoFormat::Any);
    config.useDefaultConfig = true;
    ASSERT_TRUE(camera.SetVideoConfig(&config));
    EXPECT_EQ(config.cx, 800);
    EXPECT_EQ(config.cy, 600);
    EXPECT_EQ(config.frameInterval, 400000);
    EXPECT_EQ(config.internalFormat, VideoFormat::YUY2);
    EXPECT_EQ(config.format, VideoFormat::YUY2);
}

// Counts log calls that carried the registered parameter, showing it is passed through unchanged.
std::atomic<int> g_log_lines{0};
std::mutex g_log_mutex;
std::vector<std::pair<int, std::wstring>> g_log;

void OnLog(DShow::LogType type, const wchar_t* text, void* param) {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    g_log.emplace_back(static_cast<int>(type), text);
    g_log_lines += param == &g_log_lines;
}

// The script's times count from the start: the log at 50 ms, the unplug at 100 ms and the return
// at 300 ms.
TEST_F(CameraKit, ScriptedEventsAndLogLinesFollowTheStart) {
    Script(
        "camera name=Flaky\n"
        "caps camera=0 format=200 min=64x48 max=64x48 interval=333333-10000000\n"
        "unplug camera=0 at_ms=100 back_ms=300\n"
        "log at_ms=50 type=2 text=hello from the kit \u00fc\n"
        "start camera=0 result=ok\n");
    DShow::SetLogCallback(&OnLog, &g_log_lines);
    DShow::VideoDevice device = Devices().at(0);
    Sink sink;
    DShow::Device camera;
    DShow::VideoConfig config = Config(sink, device, 64, 48, VideoFormat::I420, VideoFormat::I420);
    ASSERT_TRUE(camera.SetVideoConfig(&config));
    ASSERT_TRUE(camera.ConnectFilters());
    ASSERT_EQ(camera.Start(), DShow::Result::Success);
    // Waits for both events: the loss, then the return.
    ASSERT_TRUE(peers::WaitUntil([&] {
        std::lock_guard<std::mutex> guard(sink.mutex);
        return sink.events.size() == 2;
    }));
    camera.Stop();
    {
        std::lock_guard<std::mutex> guard(sink.mutex);
        // kDeviceLost with first parameter 0 marks the unplug; with 1, the return.
        EXPECT_EQ(sink.events[0], std::make_pair(DShow::kDeviceLost, 0L));
        EXPECT_EQ(sink.events[1], std::make_pair(DShow::kDeviceLost, 1L));
    }
    // once in the life of the script, whatever starts again
    ASSERT_EQ(camera.Start(), DShow::Result::Success);
    // 150 ms passes the 50 ms log time again, so a repeated log line would show up.
    std::this_thread::sleep_for(150ms);
    camera.Stop();
    // Unregisters before reading g_log, so no later call adds to it.
    DShow::SetLogCallback(nullptr, nullptr);
    std::lock_guard<std::mutex> guard(g_log_mutex);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].first, 2);
    // The script's UTF-8 text arrives as a wide string holding the same character.
    EXPECT_EQ(g_log[0].second, L"hello from the kit \u00fc");
    EXPECT_EQ(g_log_lines.load(), 1);
}

}  // namespace
