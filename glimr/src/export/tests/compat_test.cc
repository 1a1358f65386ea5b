// The compatibility object over the window layer: the window it makes and
// moves, its place in the user data, frames through its one call on OpenGL
// (Mesa, no display), its timing samples, shutdown, and the C functions over
// the process-wide instance.
#include <gtest/gtest.h>
#include <peers/process.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "GlimrManager.h"
#include "GlimrWindowsCompat.h"
#include "TimeTrace.h"
#include "winwnd.h"

// These let EXPECT_EQ compare rects and print them on failure. They sit in the global namespace,
// beside winwnd_rect, where lookup finds them.
bool operator==(const winwnd_rect& a, const winwnd_rect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::ostream& operator<<(std::ostream& out, const winwnd_rect& r) {
    return out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace {

using core_test::HostCallback;
using core_test::ShaderRoot;

// The style adjust gives the window when it fills the monitor without a frame.
const uint32_t kPopup = WINWND_WS_POPUP | WINWND_WS_SYSMENU;

// A failing query counts as a test failure but does not stop the test. The caller then gets a
// zeroed info.
winwnd_info infoOf(void* window) {
    winwnd_info info{};
    EXPECT_EQ(winwnd_get_info(static_cast<winwnd_t>(window), &info), 0);
    return info;
}

// Used to show that the C functions started no thread.
bool renderThreadRuns() {
    const std::vector<std::string> names = peers::ThreadNames();
    return std::find(names.begin(), names.end(), "RenderThread") != names.end();
}

class Compat : public ::testing::Test {
protected:
    // Resetting before and after means each test starts with no windows or classes and leaves none
    // behind.
    void SetUp() override { winwnd_reset(); }
    void TearDown() override { winwnd_reset(); }
};

TEST_F(Compat, InitWindowLeavesAHiddenWindowOfThatSizeAtTheOrigin) {
    GlimrWindowsCompat compat;
    compat.setShowWindow(false);
    compat.initWindow(800, 600);
    ASSERT_EQ(winwnd_count(), 1u);
    ASSERT_NE(GlimrWindowsCompat::window(), nullptr);
    const winwnd_info info = infoOf(GlimrWindowsCompat::window());
    EXPECT_FALSE(info.visible);
    EXPECT_EQ(info.rect, (winwnd_rect{0, 0, 800, 600}));
    EXPECT_STREQ(info.class_name, "bgfx");
    EXPECT_STREQ(info.title, "BGFX");
    EXPECT_EQ(info.ex_style, WINWND_WS_EX_ACCEPTFILES);
    EXPECT_EQ(info.style, WINWND_WS_OVERLAPPED) << "the style no earlier framed window left";
    EXPECT_EQ(compat.width(), 800);
    EXPECT_EQ(compat.height(), 600);
    EXPECT_TRUE(compat.windowFrame());

    winwnd_class cls{};
    ASSERT_TRUE(winwnd_get_class("bgfx", &cls));
    EXPECT_EQ(cls.style, WINWND_CS_HREDRAW | WINWND_CS_VREDRAW);
    EXPECT_EQ(cls.icon, WINWND_IDI_APPLICATION);
    EXPECT_EQ(cls.cursor, WINWND_IDC_ARROW);
    EXPECT_NE(cls.proc, nullptr);
    // initWindow sets the DLL search folder to ".", which reads back with length 1.
    char folder[8] = "";
    EXPECT_EQ(winwnd_get_dll_directory(folder, sizeof(folder)), 1u);
    EXPECT_STREQ(folder, ".");

    // window() is static: the process holds one window, and this second initWindow replaces the
    // first.
    GlimrWindowsCompat shown;
    shown.setShowWindow(true);
    shown.initWindow(640, 360);
    EXPECT_EQ(winwnd_count(), 1u) << "one window per process: the new one replaced the old";
    EXPECT_TRUE(infoOf(GlimrWindowsCompat::window()).visible);
    shown.shutdown();
    compat.shutdown();
}

TEST_F(Compat, AdjustFillsTheMonitorAndComesBackToTheFramedPlace) {
    GlimrWindowsCompat compat;
    compat.initWindow(800, 600);
    void* window = GlimrWindowsCompat::window();

    // With false, the window takes the whole monitor, 1920x1080, whatever size is asked, in popup
    // style with no frame.
    compat.adjust(1280, 720, false);
    winwnd_info info = infoOf(window);
    EXPECT_EQ(info.rect, (winwnd_rect{0, 0, 1920, 1080}));
    EXPECT_EQ(info.style, kPopup);
    EXPECT_FALSE(info.visible);
    EXPECT_FALSE(compat.windowFrame());
    EXPECT_EQ(compat.frameWidth(), 0);

    // Going back to framed restores the requested client size at the origin, with the style saved
    // before the switch.
    compat.adjust(800, 600, true);
    info = infoOf(window);
    EXPECT_EQ(info.rect, (winwnd_rect{0, 0, 800, 600}));
    EXPECT_EQ(info.style, WINWND_WS_OVERLAPPED) << "the style kept from the framed window";
    EXPECT_EQ(compat.width(), 800);

    // A framed window with a border, somewhere else, on a larger monitor.
    winwnd_set_style(static_cast<winwnd_t>(window), WINWND_WS_OVERLAPPEDWINDOW);
    winwnd_set_pos(static_cast<winwnd_t>(window), nullptr, 100, 50, 816, 639, 0);
    const winwnd_rect monitor{0, 0, 2560, 1600};
    winwnd_set_monitor(&monitor);
    compat.adjust(1280, 720, false);
    EXPECT_EQ(infoOf(window).rect, (winwnd_rect{0, 0, 2560, 1600})) << "the monitor's ratio";
    compat.adjust(800, 600, true);
    info = infoOf(window);
    EXPECT_EQ(info.style, WINWND_WS_OVERLAPPEDWINDOW);
    // The saved outer size 816x639 around an 800x600 client gives a border of 16x39. Placed at
    // 100,50 this yields 916 (100+816) and 689 (50+639).
    EXPECT_EQ(info.rect, (winwnd_rect{100, 50, 916, 689})) << "its place, with the border around";
    EXPECT_EQ(compat.frameWidth(), 16);
    EXPECT_EQ(compat.frameHeight(), 39);

    // A minimised window's place counts as the origin.
    winwnd_set_pos(static_cast<winwnd_t>(window), nullptr, WINWND_MINIMIZED_POS,
                   WINWND_MINIMIZED_POS, 160, 28, 0);
    compat.adjust(1280, 720, false);
    compat.adjust(640, 360, true);
    // The minimised place counts as 0,0, and the 16x39 border is added: 640+16=656 and 360+39=399.
    EXPECT_EQ(infoOf(window).rect, (winwnd_rect{0, 0, 656, 399}));
    compat.shutdown();
}

TEST_F(Compat, FramesGoThroughTheRenderThreadAndOnlyANewSizeMovesTheWindow) {
    ShaderRoot root;
    glimr_test::LogCapture log;
    HostCallback host;
    GlimrUserData userData;
    GlimrWindowsCompat compat;
    compat.initWindow(64, 48);
    void* window = GlimrWindowsCompat::window();
    compat.init(64, 48, &userData, &host);
    EXPECT_TRUE(compat.isInited());
    EXPECT_EQ(userData.nativeWindowHandle, window);

    // Every fourth byte, the BGRA alpha, is set to 255 so the picture is opaque before it is
    // compared with what the host gets back.
    std::vector<uint8_t> picture = glimr_test::pattern(64 * 48 * 4, 7);
    for (size_t i = 3; i < picture.size(); i += 4)
        picture[i] = 255;
    // positions counts moves of the window. A frame of the window's own size must leave it
    // unchanged.
    const uint32_t moves = infoOf(window).positions;
    compat.setRawDataAndRender(picture.data(), 64, 48, kImageFormatBGRA, 1, 0);
    EXPECT_EQ(infoOf(window).positions, moves) << "same size: the window stays";
    ASSERT_EQ(host.shots.size(), 1u);
    EXPECT_TRUE(host.shots[0].bytes == picture);

    std::vector<uint8_t> small = glimr_test::pattern(32 * 16 * 4, 8);
    for (size_t i = 3; i < small.size(); i += 4)
        small[i] = 255;
    // A frame of a new size moves the window exactly once, to 32x16 at the origin.
    compat.setRawDataAndRender(small.data(), 32, 16, kImageFormatBGRA, 1, 0);
    EXPECT_EQ(infoOf(window).positions, moves + 1);
    EXPECT_EQ(infoOf(window).rect, (winwnd_rect{0, 0, 32, 16}));
    ASSERT_EQ(host.shots.size(), 2u);
    EXPECT_EQ(host.shots[1].width, 32u);
    EXPECT_TRUE(host.shots[1].bytes == small);
    // Each frame adds one sample under this name.
    EXPECT_EQ(timeutil::ProfileRegistry::countOf("setRawDataAndRender"), 2);

    // The kit was given the window as its platform window at start-up.
    bool platformWindowSeen = false;
    // Only a line from the render thread counts.
    for (const glimr_test::LogLine& line : log.lines())
        platformWindowSeen =
            platformWindowSeen ||
            (line.thread == "RenderThread" &&
             line.text.find("platform window and context are not used") != std::string::npos);
    EXPECT_TRUE(platformWindowSeen);

    // Shutdown stops the manager, destroys the window and clears the static window handle.
    compat.shutdown();
    EXPECT_FALSE(compat.getGlimrManager()->IsInitSucceed());
    EXPECT_EQ(GlimrWindowsCompat::window(), nullptr);
    EXPECT_FALSE(winwnd_is_window(static_cast<winwnd_t>(window)));
}

TEST_F(Compat, ShutdownWithoutAWindowStopsTheManagerAndDestroysNothingElse) {
    ShaderRoot root;
    HostCallback host;
    GlimrUserData userData;
    // This window belongs to another class and must outlive shutdown.
    winwnd_class other{"host", 0, nullptr, nullptr, 0, 0};
    ASSERT_EQ(winwnd_register_class(&other), 0);
    winwnd_t hostWindow =
        winwnd_create(0, "host", "the host's", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr);
    ASSERT_NE(hostWindow, nullptr);

    GlimrWindowsCompat compat;
    compat.init(64, 48, &userData, &host);
    EXPECT_EQ(userData.nativeWindowHandle, nullptr) << "there is no window";
    // The empty blocking task returns only after the render thread has run it, so init has
    // finished before IsInitSucceed is read.
    compat.getGlimrManager()->runBlockSync([] {});
    ASSERT_TRUE(compat.getGlimrManager()->IsInitSucceed());
    compat.shutdown();
    EXPECT_FALSE(compat.getGlimrManager()->IsInitSucceed());
    EXPECT_TRUE(winwnd_is_window(hostWindow));
    EXPECT_EQ(winwnd_count(), 1u);
}

TEST_F(Compat, StampsAddTheirElapsedMillisecondsToTheProfile) {
    // Both clocks read `now`. Render: 1042-1000=42. Copy: 1049-1042=7. fresh's endRender has no
    // stamp and measures from 0, giving 1049. The render total is 42+1049=1091 over two calls,
    // with a maximum of 1049.
    static std::atomic<int64_t> now{1000};
    timeutil::setClocks([] { return now.load(); }, [] { return now.load(); });
    timeutil::ProfileRegistry::start();
    GlimrWindowsCompat compat;
    compat.beforeRender();
    now = 1042;
    compat.endRender();
    compat.beforeCopy();
    now = 1049;
    compat.endCopy();
    GlimrWindowsCompat fresh;
    fresh.endRender();  // no stamp yet: the time since the clock's origin
    const std::map<std::string, MethodCall> profile = timeutil::ProfileRegistry::snapshot();
    // The real clocks are restored before any ASSERT can return early.
    timeutil::setClocks(nullptr, nullptr);
    ASSERT_EQ(profile.count("setRawDataAndRender"), 1u);
    ASSERT_EQ(profile.count("outputCopyData"), 1u);
    EXPECT_EQ(profile.at("setRawDataAndRender").callTimes, 2);
    EXPECT_EQ(profile.at("setRawDataAndRender").totalTime, 42 + 1049);
    EXPECT_EQ(profile.at("setRawDataAndRender").maxTime, 1049);
    EXPECT_EQ(profile.at("outputCopyData").totalTime, 7);
    timeutil::ProfileRegistry::clear();
}

TEST_F(Compat, CopyAssignmentTakesTheOthersManagerAndLetsGoOfItsOwn) {
    GlimrWindowsCompat source;
    source.initWindow(320, 240);
    // The copy is never destroyed: only one of the two may be.
    alignas(GlimrWindowsCompat) unsigned char storage[sizeof(GlimrWindowsCompat)];
    // Placement new into storage that is never destroyed.
    GlimrWindowsCompat* copy = new (storage) GlimrWindowsCompat();
    *copy = source;
    // After assignment both objects hold the same manager pointer.
    EXPECT_EQ(copy->getGlimrManager(), source.getGlimrManager());
    EXPECT_EQ(copy->width(), 320);
    EXPECT_EQ(copy->height(), 240);
    EXPECT_TRUE(copy->windowFrame());
    // LeakSanitizer finds the copy's first manager if the assignment lost it.
}

TEST_F(Compat, TheCFunctionsStartNothing) {
    glimr_test::LogCapture log;
    // The object the C functions act on.
    GlimrWindowsCompat& process = GlimrWindowsCompat::processInstance();
    // glimr_init only records the size; it starts neither the manager nor a window.
    glimr_init(320, 240, nullptr);
    EXPECT_EQ(process.width(), 320);
    EXPECT_EQ(process.height(), 240);
    EXPECT_FALSE(process.isInited());
    EXPECT_FALSE(process.getGlimrManager()->IsInited());
    glimr_render();
    glimr_shutdown();
    EXPECT_FALSE(renderThreadRuns());
    EXPECT_EQ(winwnd_count(), 0u);
    EXPECT_EQ(process.getGlimrManager()->getGlimrCore(), nullptr);
    // These two warnings are expected exactly, in this order, and no others.
    const std::vector<std::string> expected = {
        "glimr_render: the SDK was never started; nothing to render",
        "glimr_shutdown: the SDK was never started; nothing to shut down",
    };
    EXPECT_EQ(log.texts(kLogLevelWarning), expected);
}

TEST_F(Compat, TheCFunctionsLeaveAnotherObjectsWindowAlone) {
    GlimrWindowsCompat plugin;
    plugin.initWindow(800, 600);
    // The process instance never made the window, so glimr_shutdown leaves the plugin's window in
    // place.
    glimr_shutdown();
    EXPECT_NE(GlimrWindowsCompat::window(), nullptr);
    EXPECT_EQ(winwnd_count(), 1u);
    plugin.shutdown();
}

}  // namespace
