// A private Xvfb of the size asked for.
#include <gtest/gtest.h>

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
