// A private Xvfb of the size asked for.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "peers/netns.h"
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

// The screen size a client sees on `display`, from the calling thread's
// network namespace; 0 x 0 when it cannot connect.
std::pair<int, int> ScreenSizeOn(const std::string& display) {
    Display* client = XOpenDisplay(display.c_str());
    if (client == nullptr)
        return {0, 0};
    const std::pair<int, int> size = {DisplayWidth(client, 0), DisplayHeight(client, 0)};
    XCloseDisplay(client);
    return size;
}

// Servers started at once, each in a network namespace of its own (as
// tests that keep to a private network start them), take displays apart:
// a client in yet another namespace, which reaches a server only through
// its socket file in the shared folder, and a client in the test's own,
// each find the screen of the server they asked for.
TEST(Xvfb, ServersInNetworkNamespacesOfTheirOwnKeepTheirDisplaysApart) {
    constexpr int kServers = 4;
    std::vector<std::unique_ptr<peers::Xvfb>> servers(kServers);
    std::vector<std::thread> starters;
    std::vector<int> entered(kServers, 0);
    for (int i = 0; i < kServers; ++i)
        starters.emplace_back([&, i] {
            entered[static_cast<size_t>(i)] = peers::RunInPrivateNetwork([&] {
                servers[static_cast<size_t>(i)] =
                    std::make_unique<peers::Xvfb>(64 + 16 * i, 48 + 8 * i);
            });
        });
    for (std::thread& starter : starters)
        starter.join();
    for (int i = 0; i < kServers; ++i) {
        ASSERT_TRUE(entered[static_cast<size_t>(i)]) << "needs root";
        ASSERT_TRUE(servers[static_cast<size_t>(i)]->ok()) << i;
    }
    for (int i = 0; i < kServers; ++i) {
        const peers::Xvfb& server = *servers[static_cast<size_t>(i)];
        SCOPED_TRACE(server.display());
        const std::pair<int, int> own = {64 + 16 * i, 48 + 8 * i};
        EXPECT_EQ(ScreenSizeOn(server.display()), own);
        std::pair<int, int> seen_elsewhere;
        ASSERT_TRUE(
            peers::RunInPrivateNetwork([&] { seen_elsewhere = ScreenSizeOn(server.display()); }));
        EXPECT_EQ(seen_elsewhere, own);
        for (int j = 0; j < i; ++j)
            EXPECT_NE(server.display(), servers[static_cast<size_t>(j)]->display());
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
