// A private Xvfb of the size asked for.
#include <gtest/gtest.h>

#include "peers/wait.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"
#include "peers_c_test.h"

// Last: Xlib's macros (None, Status...) clash with GoogleTest's names.
#include <X11/Xlib.h>

namespace {

TEST(Xvfb, TwoServersSideBySideWithTheirOwnScreenSizes) {
    peers::Xvfb small(320, 200);
    peers::Xvfb large(1280, 720);
    ASSERT_TRUE(small.ok());
    ASSERT_TRUE(large.ok());
    EXPECT_NE(small.display(), large.display());
    struct Case {
        const peers::Xvfb* server;
        int width, height;
    };
    for (const Case& c : {Case{&small, 320, 200}, Case{&large, 1280, 720}}) {
        Display* display = XOpenDisplay(c.server->display().c_str());
        ASSERT_NE(display, nullptr) << c.server->display();
        EXPECT_EQ(DisplayWidth(display, 0), c.width);
        EXPECT_EQ(DisplayHeight(display, 0), c.height);
        EXPECT_EQ(DefaultDepth(display, 0), 24);
        XCloseDisplay(display);
    }
}

TEST(XScreen, TestPictureAndWindowsAreWhatTheGrabberReads) {
    peers::Xvfb server(320, 200);
    ASSERT_TRUE(server.ok());
    peers::XScreen x(server.display());
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(x.width(), 320);
    x.DrawTestPicture();
    uint64_t window = x.CreateWindow(100, 50, 40, 30, 0x123456, "probe");
    x.Map(window);
    std::vector<uint8_t> screen = peers::GrabScreenBgr(server.display(), 320, 200);
    ASSERT_EQ(screen.size(), 320u * 200 * 3);
    auto at = [&](int px, int py) {
        const uint8_t* p = screen.data() + (static_cast<size_t>(py) * 320 + px) * 3;
        return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
    };
    // the desktop, and the window's own picture from its origin
    EXPECT_EQ(at(0, 0), peers::XScreen::PatternPixel(0, 0));
    EXPECT_EQ(at(319, 199), peers::XScreen::PatternPixel(319, 199));
    EXPECT_EQ(at(99, 50), peers::XScreen::PatternPixel(99, 50));
    EXPECT_EQ(at(100, 50), peers::XScreen::PatternPixel(0, 0));
    EXPECT_EQ(at(139, 79), peers::XScreen::PatternPixel(39, 29));
    EXPECT_NE(peers::XScreen::PatternPixel(1, 0), peers::XScreen::PatternPixel(0, 0));
    EXPECT_NE(peers::XScreen::PatternPixel(0, 1), peers::XScreen::PatternPixel(0, 0));
}

TEST(XScreen, BlockPictureIsWhatTheGrabberReads) {
    peers::Xvfb server(400, 240);
    ASSERT_TRUE(server.ok());
    peers::XScreen x(server.display());
    ASSERT_TRUE(x.ok());
    x.DrawBlockPicture();
    const std::vector<uint8_t> screen = peers::GrabScreenBgr(server.display(), 400, 240);
    ASSERT_EQ(screen.size(), 400u * 240 * 3);
    std::vector<uint8_t> expected;
    for (int y = 0; y < 240; ++y)
        for (int px = 0; px < 400; ++px) {
            const uint32_t rgb = peers::XScreen::BlockPixel(px, y);
            expected.insert(expected.end(),
                            {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                             static_cast<uint8_t>(rgb >> 16)});
        }
    EXPECT_TRUE(screen == expected);
    // Flat within a square, different across each edge, repeating past
    // the fourth column.
    EXPECT_EQ(peers::XScreen::BlockPixel(0, 0), peers::XScreen::BlockPixel(79, 79));
    EXPECT_NE(peers::XScreen::BlockPixel(79, 0), peers::XScreen::BlockPixel(80, 0));
    EXPECT_NE(peers::XScreen::BlockPixel(0, 79), peers::XScreen::BlockPixel(0, 80));
    EXPECT_EQ(peers::XScreen::BlockPixel(320, 0), peers::XScreen::BlockPixel(0, 0));
}

// (Its display number may go to another test's server at once.)
TEST(Xvfb, GoneWithItsHolder) {
    pid_t pid;
    {
        peers::Xvfb server(64, 64);
        ASSERT_TRUE(server.ok());
        pid = server.pid();
        ASSERT_GT(pid, 0);
    }
    EXPECT_TRUE(peers::ProcessGone(pid));
}

TEST(Xvfb, HostsServerIsOutOfTheTerminalsGroupAndEndsWithItsLastClient) {
    peers::Xvfb server(64, 64, true);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(getpgid(server.pid()), server.pid());
    EXPECT_NE(getpgid(server.pid()), getpgid(0));
    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(server.running());
    XCloseDisplay(display);
    EXPECT_TRUE(peers::WaitUntil([&] { return !server.running(); }, std::chrono::seconds(60)));
}

}  // namespace

namespace {

TEST(PeersC, FolderAndFiles) {
    EXPECT_EQ(peers_c_folder_and_files(), 0);
}
TEST(PeersC, PortsAndWaiting) {
    EXPECT_EQ(peers_c_ports_and_waiting(), 0);
}
TEST(PeersC, Process) {
    EXPECT_EQ(peers_c_process(), 0);
}
TEST(PeersC, Xvfb) {
    EXPECT_EQ(peers_c_xvfb(), 0);
}
TEST(PeersC, Summary) {
    EXPECT_EQ(peers_c_summary(), 0);
}

}  // namespace
