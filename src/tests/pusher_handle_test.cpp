// The exported handle: copies share a session, and the two enumerations
// fill host arrays within the bounds they were given.
#include "ZVLivePusher.h"

#include "peers/files.h"
#include "peers/journal.h"
#include "peers/nginx.h"
#include "peers/wait.h"
#include "winlist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

class CountingHost : public ZVLivePusherCallback {
public:
    void onEventCallback(int eventId, int, const char**, const char**, void*) override {
        if (eventId == 1001)
            connects.fetch_add(1);
    }
    int onVideoDataCallback(const unsigned char*, int, int, int, void*) override { return 0; }
    int onAudioDataCallback(const unsigned char*, int, int, int, int, int, void*) override {
        return 0;
    }
    std::atomic<int> connects{0};
};

TEST(PusherHandle, CopiesDriveOneSession) {
    peers::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    CountingHost host;
    ZVLivePusher first;
    first.setCallback(&host, nullptr);
    first.setNearestIP(false);
    ZVLivePusher second(first);
    ZVLivePusher third;
    third = second;
    // Started through the third handle, heard through the first's callback.
    ASSERT_TRUE(third.startPush(nginx.Url("live", "x").c_str()));
    EXPECT_TRUE(peers::WaitUntil([&] { return host.connects.load() >= 1; }, 10s)) << nginx.log();
    EXPECT_FALSE(second.startPush(nullptr));
    // Stopped through another handle: nginx sees the stream end.
    const auto stream_ends = [&] {
        const std::string log = nginx.log();
        size_t count = 0;
        for (size_t at = log.find("deleteStream"); at != std::string::npos;
             at = log.find("deleteStream", at + 1))
            ++count;
        return count;
    };
    const size_t ended = stream_ends();
    second.stopPush();
    EXPECT_TRUE(peers::WaitUntil([&] { return stream_ends() > ended; }, 10s)) << nginx.log();
    first.setCallback(nullptr, nullptr);
}

TEST(PusherHandle, DestroyingTheLastHandleWhilePushingReturnsAndFlushesTheLog) {
    // The log folder is chosen by the process's first session (ctest runs
    // each test in a process of its own).
    peers::TempDir logs;
    setenv("PAVOK_BRINDO_LOG_DIR", logs.path().c_str(), 1);
    peers::NginxRtmp nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    CountingHost host;
    {
        ZVLivePusher pusher;
        pusher.setCallback(&host, nullptr);
        pusher.setNearestIP(false);
        ASSERT_TRUE(pusher.startPush(nginx.Url("live", "x").c_str()));
        ASSERT_TRUE(peers::WaitUntil([&] { return host.connects.load() >= 1; }, 10s))
            << nginx.log();
    }
    // The log writer otherwise sleeps for minutes: the session's last line
    // is in the files only because the destruction woke it.
    std::string text;
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            text = peers::DecodeLogFolder(logs.path(), true);
            return text.find("ZVLivePusherImpl destruction") != std::string::npos;
        },
        10s))
        << text;
    // The session ended with its threads: a callback now would reach a
    // host object that the address sanitizer watches.
    const int connects = host.connects.load();
    ZVLivePusher next;
    next.setNearestIP(false);
    next.startPush(nginx.Url("live", "x").c_str());
    next.stopPush();
    EXPECT_EQ(host.connects.load(), connects);
}

TEST(PusherHandle, DestroyingAHandleWhileItsStartRunsLeavesNothingBehind) {
    // The start task builds the uploader and the quality controller on the
    // session's loop while the host may already be destroying the handle:
    // the components must outlive the task. The rounds destroy the handle
    // at later and later moments of the start, and the address sanitizer
    // watches every one; port 1 refuses, so nothing waits for a peer.
    for (int round = 0; round < 60; round++) {
        ZVLivePusher pusher;
        pusher.setNearestIP(false);
        ASSERT_TRUE(pusher.startPush("rtmp://127.0.0.1:1/live/x"));
        std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    }
}

TEST(PusherHandle, CameraNamesFillAtMostTheGivenBuffersAndAreCutToTheirSize) {
    peers::TempDir dir;
    const std::string longName(300, 'L');
    ASSERT_TRUE(peers::WriteText(dir.File("camera.script"),
                                 "camera name=Front\n"
                                 "camera name=" +
                                     longName +
                                     "\n"
                                     "camera name=Back\n"));
    setenv("PAVOK_CAMERA_SCRIPT", dir.File("camera.script").c_str(), 1);

    EXPECT_EQ(ZVLivePusher::enumCameras(nullptr, 0), 3);

    constexpr unsigned kChars = ZVLivePusher::kCameraNameChars;
    std::vector<std::vector<wchar_t>> buffers(3, std::vector<wchar_t>(kChars + 1, L'#'));
    wchar_t* names[3] = {buffers[0].data(), buffers[1].data(), buffers[2].data()};
    EXPECT_EQ(ZVLivePusher::enumCameras(names, 0), 3);
    EXPECT_EQ(buffers[0][0], L'#');

    EXPECT_EQ(ZVLivePusher::enumCameras(names, 2), 3);
    EXPECT_EQ(std::wstring(names[0]), L"Front");
    EXPECT_EQ(std::wstring(names[1]), std::wstring(kChars - 1, L'L'));
    // Nothing written past the buffer, nor into the buffer not offered.
    EXPECT_EQ(buffers[1][kChars], L'#');
    EXPECT_EQ(buffers[2][0], L'#');
    unsetenv("PAVOK_CAMERA_SCRIPT");
}

TEST(PusherHandle, CaptureWindowsCopyAtMostCountAndReturnTheFullNumber) {
    auto window = [](winlist_window_t id, const char* title, const char* cls) {
        winlist_table_window w{};
        w.id = id;
        w.title = title;
        w.cls = cls;
        w.state.visible = true;
        return w;
    };
    winlist_table_window minimised = window(4, "minimised", "App");
    minimised.state.minimized = true;
    winlist_table_window owned = window(5, "dialog", "App");
    owned.owner = 1;
    const winlist_table_window table[] = {
        window(1, "editor", "App"),
        window(2, "player", "App"),
        minimised,
        owned,
        window(6, "tray", "Shell_TrayWnd"),
        window(7, "", "App"),
        window(3, "browser", "App"),
    };
    winlist_use_table(table, sizeof(table) / sizeof(table[0]));

    EXPECT_EQ(ZVLivePusher::enumCaptureWindow(nullptr, 0), 3);
    HWND found[4] = {0, 0, 0, 0};
    EXPECT_EQ(ZVLivePusher::enumCaptureWindow(found, 2), 3);
    EXPECT_EQ(found[0], 1u);
    EXPECT_EQ(found[1], 2u);
    EXPECT_EQ(found[2], 0u);
    EXPECT_EQ(ZVLivePusher::enumCaptureWindow(found, 4), 3);
    EXPECT_EQ(found[2], 3u);
    EXPECT_EQ(found[3], 0u);
    winlist_close();
}
