// Private folders, whole files and waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "peers/brindo.h"
#include "peers/files.h"
#include "peers/process.h"
#include "peers/smalldisk.h"
#include "peers/wait.h"

namespace {

using namespace std::chrono_literals;

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Checks that the folder is made 0700, that it goes with nested content when the TempDir ends, and
// that removing a link inside it leaves the link's target folder untouched.
TEST(TempDir, IsPrivateAndGoesWithItsContentButNotWhatLinksPointTo) {
    peers::TempDir outside("peers-outside");
    ASSERT_TRUE(peers::WriteText(outside.File("kept"), "kept"));
    std::string path;
    {
        peers::TempDir dir("peers-test");
        path = dir.path();
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_TRUE(peers::WriteText(dir.File("a/b/c.txt"), "deep"));
        // The link points into another TempDir. If removal followed links, "kept" would disappear.
        ASSERT_EQ(symlink(outside.path().c_str(), dir.File("link").c_str()), 0);
    }
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(peers::ReadText(outside.File("kept")), "kept");
}

TEST(TempDir, ReleasedFolderStays) {
    std::string path;
    {
        peers::TempDir dir;
        // Release hands over the path, so the folder outlives the TempDir and RemoveTree has to
        // remove it.
        path = dir.Release();
    }
    EXPECT_TRUE(Exists(path));
    peers::RemoveTree(path);
    EXPECT_FALSE(Exists(path));
}

// One for the program; a forked child that exits normally leaves it to the
// process that made it.
TEST(TempDir, ScratchDirIsOneForTheProgramAndStaysWithItsMaker) {
    // The same address on each call shows a single instance for the program.
    EXPECT_EQ(&peers::ScratchDir(), &peers::ScratchDir());
    const std::string path = peers::ScratchDir().path();
    EXPECT_TRUE(Exists(path));
    // The child's std::exit runs its static destructors, including the scratch folder's. The
    // checks below require that the folder and the child's file survive that. The return 1 is
    // never reached; it gives the lambda its int result type.
    const int status = peers::RunInChild([] {
        peers::WriteText(peers::ScratchDir().File("from-child"), "x");
        std::exit(0);  // runs the static destructors, as a normal end does
        return 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(peers::ReadText(peers::ScratchDir().File("from-child")), "x");
}

TEST(Files, WholeFilesRoundTripAndMissingOnesReadEmpty) {
    peers::TempDir dir;
    const peers::Bytes bytes = {0, 1, 0xff, '\n', 0, 'x'};
    // The bytes include 0, 0xff and a newline, to check exact binary round trips. The write also
    // has to create the missing parent folders.
    ASSERT_TRUE(peers::WriteFile(dir.File("new/folder/bytes"), bytes));
    EXPECT_EQ(peers::ReadFile(dir.File("new/folder/bytes")), bytes);
    ASSERT_TRUE(peers::WriteText(dir.File("text"), "first, longer"));
    // A shorter second write must replace the whole file, leaving no tail of the longer first
    // text.
    ASSERT_TRUE(peers::WriteText(dir.File("text"), "second"));
    EXPECT_EQ(peers::ReadText(dir.File("text")), "second");
    ASSERT_TRUE(peers::CopyFile(dir.File("text"), dir.File("copy")));
    EXPECT_EQ(peers::ReadText(dir.File("copy")), "second");
    EXPECT_TRUE(peers::ReadFile(dir.File("missing")).empty());
    EXPECT_FALSE(peers::CopyFile(dir.File("missing"), dir.File("copy2")));
}

TEST(Files, WorkingFolderChangesForItsLifeAndBack) {
    peers::TempDir dir;
    ASSERT_TRUE(peers::WriteText(dir.File("here"), "inside"));
    char* before = getcwd(nullptr, 0);
    ASSERT_NE(before, nullptr);
    {
        peers::WorkingFolder inside(dir.path());
        EXPECT_EQ(peers::ReadText("here"), "inside") << "relative paths resolve in the folder";
    }
    char* after = getcwd(nullptr, 0);
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(after, before);
    free(before);
    free(after);
    // Construction on a missing folder must end the process with a message containing
    // "WorkingFolder".
    EXPECT_DEATH(peers::WorkingFolder(dir.File("missing")), "WorkingFolder");
}

TEST(Files, FailedWriteLeavesNothingBehind) {
    peers::TempDir dir;
    ASSERT_TRUE(peers::WriteText(dir.File("plain"), "a file, not a folder"));
    EXPECT_FALSE(peers::WriteText(dir.File("plain/f"), "x"));
    EXPECT_FALSE(peers::MakeFolders(dir.File("plain/sub")));
    // A folder in the way of the finished file.
    ASSERT_TRUE(peers::MakeFolders(dir.File("taken/inside")));
    // A folder in the target's place makes the write fail, and no "taken.partial" may remain
    // afterwards.
    EXPECT_FALSE(peers::WriteText(dir.File("taken"), "x"));
    EXPECT_FALSE(Exists(dir.File("taken.partial")));
    EXPECT_EQ(peers::ReadText(dir.File("plain")), "a file, not a folder");
}

// On a thread of its own, whose mount namespace goes with it.
TEST(SmallDisk, FillsAfterItsSizeAndIsSeenOnlyFromItsThread) {
    std::string skipped;
    int error_when_full = 0;
    size_t written = 0;
    // The disk is made on its own thread because its mount namespace belongs to that thread. The
    // reason for a skip is carried out of the thread so that the skip is reported from the test
    // body.
    std::thread([&] {
        peers::SmallDisk disk(64 * 1024);
        if (!disk.ready()) {
            skipped = disk.error();
            return;
        }
        FILE* file = fopen(disk.File("fill").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // Unbuffered, so each fwrite reaches the disk and the failure shows up at the first block
        // that does not fit. The 1 MiB cap ends the loop if the disk never fills.
        setvbuf(file, nullptr, _IONBF, 0);
        const std::vector<char> block(1024, 'x');
        while (written < 1024 * 1024 && fwrite(block.data(), 1, block.size(), file) == block.size())
            written += block.size();
        error_when_full = errno;
        fclose(file);
        // Another thread started from here writes there too.
        std::thread([&] { EXPECT_FALSE(peers::WriteText(disk.File("more"), "x")); }).join();
    }).join();
    if (!skipped.empty())
        GTEST_SKIP() << "no small disk: " << skipped;
    // 64 KiB holds exactly 64 blocks of 1024 bytes, after which the write fails with ENOSPC.
    EXPECT_EQ(written, 64u * 1024);
    EXPECT_EQ(error_when_full, ENOSPC);
}

TEST(WaitUntil, SeesAConditionAnotherThreadBringsAboutAndGivesUpAfterTheTimeOut) {
    std::atomic<bool> set{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        set = true;
    });
    EXPECT_TRUE(peers::WaitUntil([&] { return set.load(); }, 10s));
    setter.join();
    EXPECT_FALSE(peers::WaitUntil([] { return false; }, 30ms));
    // True from the time-out on: the question after it counts.
    const auto end = std::chrono::steady_clock::now() + 30ms;
    // The poll of 100 ms is longer than the 30 ms time-out, so the loop sleeps past the end and
    // only the final check after it sees the condition turn true.
    EXPECT_TRUE(
        peers::WaitUntil([&] { return std::chrono::steady_clock::now() >= end; }, 30ms, 100ms));
}

TEST(WaitUntil, RunsThePumpOnEveryPoll) {
    int pumped = 0;
    peers::WhileWaiting([&] { ++pumped; });
    // The pump runs before each check, so pumped reaches 3 on the third poll.
    EXPECT_TRUE(peers::WaitUntil([&] { return pumped >= 3; }, 10s));
    // With no pump set, Pump has nothing to call, so the count must stay where it is.
    peers::WhileWaiting(nullptr);
    const int before = pumped;
    peers::WaitUntil([] { return false; }, 20ms);
    EXPECT_EQ(pumped, before);
}

TEST(Notifier, WakesWaiterOnNotifyAndTimesOut) {
    peers::Notifier changes;
    int count = 0;  // guarded by changes.Lock()
    std::thread producer([&] {
        for (int i = 0; i < 5; ++i) {
            auto lock = changes.Lock();
            ++count;
            changes.Notify();
        }
    });
    EXPECT_TRUE(changes.WaitUntil([&] { return count == 5; }, 10s));
    producer.join();
    // count stops at 5, so this wait can only time out and return false after 20 ms.
    EXPECT_FALSE(changes.WaitUntil([&] { return count == 6; }, 20ms));
}

}  // namespace

TEST(BrindoStandIns, ScriptsAreNamedInTheEnvironmentForTheirLifeAndTheCallLogReadsBack) {
    peers::TempDir folder;
    {
        peers::BrindoStandIns standins(folder.path(), "/lib/libQUOR.so");
        ASSERT_TRUE(standins.Cameras({{200, "640x480"}, {101, "320x240"}}));
        ASSERT_TRUE(standins.AudioEngine("mic tone=440\n", true));
        ASSERT_TRUE(standins.Registry({{"ReportServerUrl", "http://127.0.0.1/"}}));
        EXPECT_EQ(peers::ReadText(getenv("PAVOK_CAMERA_SCRIPT")),
                  "camera name=Camera 0\ncaps camera=0 format=200 min=640x480 max=640x480 "
                  "interval=333333-10000000\ncamera name=Camera 1\ncaps camera=1 format=101 "
                  "min=320x240 max=320x240 interval=333333-10000000\n");
        EXPECT_EQ(peers::ReadText(getenv("PAVOK_QUOR_SCRIPT")),
                  "mic tone=440\ncalls path=" + standins.CallLogPath() + "\n");
        EXPECT_EQ(peers::ReadText(getenv("PAVOK_REGISTRY_FILE")),
                  "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                  "\"AudioEngineLibrary\"=\"/lib/libQUOR.so\"\n"
                  "\"ReportServerUrl\"=\"http://127.0.0.1/\"\n");
        ASSERT_TRUE(peers::WriteText(standins.CallLogPath(),
                                     "3 start\n9 mic_set_volume 65535\n12 mic_set_volume 7\n"
                                     "15 mic_set_volume_x 1\n"));
        // Only lines whose call is exactly mic_set_volume are expected, in log order. "start" and
        // "mic_set_volume_x" are left out.
        EXPECT_EQ(standins.Calls("mic_set_volume"),
                  (std::vector<std::string>{"9 mic_set_volume 65535", "12 mic_set_volume 7"}));
    }
    EXPECT_EQ(getenv("PAVOK_CAMERA_SCRIPT"), nullptr);
    EXPECT_EQ(getenv("PAVOK_QUOR_SCRIPT"), nullptr);
    EXPECT_EQ(getenv("PAVOK_REGISTRY_FILE"), nullptr);
}
