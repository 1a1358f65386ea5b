// The video preprocessor's plain log in the working folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "basic/log/ZVCVPLog.h"
#include "peers/files.h"

namespace {

// The plain log's name, relative to the working folder that each test changes into.
constexpr const char* kFile = "melvoFilter-run.log";
// The bracketed time text these lines begin with: weekday, month, a day padded with a space or a
// digit, clock time and a four-digit year.
constexpr const char* kTime = R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\])";

// Splits the text into lines that keep their line feed. A last piece without a line feed is kept
// as it stands, because end becomes the last index.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size() - 1;
        lines.push_back(text.substr(from, end + 1 - from));
        from = end + 1;
    }
    return lines;
}

class VPLog : public ::testing::Test {
protected:
    // Every test gets a fresh temporary folder as its working folder, so each starts with no log
    // file.
    void SetUp() override { ASSERT_EQ(chdir(dir_.path().c_str()), 0); }
    std::string Text() { return peers::ReadText(dir_.File(kFile)); }
    peers::TempDir dir_;
};

TEST_F(VPLog, LinesCarryTimeLevelPlaceThreadAndMessage) {
    // The expected line keeps only the file's base name after the last backslash. The thread value
    // 0x1a2b prints as 0x00001a2b, zero-padded to eight hex digits, followed by "^^^^" and the
    // message.
    EXPECT_EQ(ZVCVPLog("DEBUG", "module\\win\\filter\\GLFilter.cpp", "GLFilter::draw", 42, 0x1a2b,
                       "drawn %d of %s", 3, "4"),
              0);
    EXPECT_EQ(ZVCVPLog("ERROR", "plain.cpp", "f", 7, 0xdeadbeef, "failed"), 0);
    std::vector<std::string> lines = Lines(Text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(
            std::string(kTime) +
            R"(\[DEBUG\]\[GLFilter\.cpp\]\[GLFilter::draw\]\[42\]\[0x00001a2b\]\^\^\^\^drawn 3 of 4\n)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(std::string(kTime) +
                             R"(\[ERROR\]\[plain\.cpp\]\[f\]\[7\]\[0xdeadbeef\]\^\^\^\^failed\n)")))
        << lines[1];
}

TEST_F(VPLog, TraceWritesEnterAndOutPair) {
    {
        // LOG_Trace writes "Enter [name]" when it is built and "Out [name]" when it goes out of
        // scope. Both lines name the trace's own source file and functions, and carry the calling
        // thread's kernel id.
        zv_base::LOG_Trace trace("GLPreprocessor::process");
        ZVCVPLog("DEBUG", "x.cpp", "inside", 1, 0, "work");
    }
    std::vector<std::string> lines = Lines(Text());
    ASSERT_EQ(lines.size(), 3u);
    char thread[16];
    snprintf(thread, sizeof(thread), "0x%08x", static_cast<unsigned>(syscall(SYS_gettid)));
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(std::string(kTime) +
                   R"(\[DEBUG\]\[ZVCVPLog\.cpp\]\[zv_base::LOG_Trace::LOG_Trace\]\[\d+\]\[)" +
                   thread + R"(\]\^\^\^\^Enter \[GLPreprocessor::process\]\n)")))
        << lines[0];
    EXPECT_NE(lines[1].find("^^^^work\n"), std::string::npos);
    EXPECT_TRUE(std::regex_match(
        lines[2],
        std::regex(std::string(kTime) +
                   R"(\[DEBUG\]\[ZVCVPLog\.cpp\]\[zv_base::LOG_Trace::~LOG_Trace\]\[\d+\]\[)" +
                   thread + R"(\]\^\^\^\^Out \[GLPreprocessor::process\]\n)")))
        << lines[2];
}

TEST_F(VPLog, FileOf20MiBStartsAgain) {
    ASSERT_TRUE(peers::WriteText(dir_.File(kFile), "old content\n"));
    // truncate pads the file with zero bytes up to one byte under 20 MiB and keeps "old content"
    // at the front. Still under the limit, the next line is appended.
    ASSERT_EQ(truncate(dir_.File(kFile).c_str(), 20 * 1024 * 1024 - 1), 0);
    ZVCVPLog("DEBUG", "a.cpp", "f", 1, 0, "still appended");
    std::string text = Text();
    constexpr size_t kBefore = 20u * 1024 * 1024 - 1;
    ASSERT_GT(text.size(), kBefore);
    EXPECT_EQ(text.compare(0, 12, "old content\n"), 0);
    std::string appended = text.substr(kBefore);
    EXPECT_NE(appended.find("^^^^still appended\n"), std::string::npos);
    // The only line feed in the appended part is its last byte, so exactly one line was added.
    EXPECT_EQ(appended.find('\n'), appended.size() - 1);

    // The file is now past 20 MiB. This write starts it again, with the "log too much" line
    // followed by the new line, so only those two lines remain.
    ZVCVPLog("DEBUG", "a.cpp", "f", 2, 0, "after the limit");
    std::vector<std::string> lines = Lines(Text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "log too much, recover it!!\n");
    EXPECT_NE(lines[1].find("^^^^after the limit\n"), std::string::npos);
}

TEST_F(VPLog, LongMessageIsCutTo2048BytesWithItsLineFeed) {
    std::string message(5000, 'm');
    ZVCVPLog("DEBUG", "a.cpp", "f", 1, 0, "%s", message.c_str());
    std::string text = Text();
    // The whole file, the only line feed included, fits in 2,048 bytes, even though the message
    // alone is 5,000.
    EXPECT_LE(text.size(), 2048u);
    EXPECT_GT(text.size(), 2000u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST_F(VPLog, UnwritableFolderGivesMinusOne) {
    // The folder goes away before the first line: the file cannot be made.
    peers::TempDir gone;
    ASSERT_EQ(chdir(gone.path().c_str()), 0);
    // The working folder is removed while it is still current, so creating the log file there
    // fails.
    peers::RemoveTree(gone.path());
    EXPECT_EQ(ZVCVPLog("DEBUG", "a.cpp", "f", 1, 0, "lost"), -1);
}

TEST_F(VPLog, ALinkOrFifoInTheLogsPlaceIsNeitherFollowedNorWaitedFor) {
    using namespace std::chrono_literals;
    const std::string target = dir_.File("elsewhere.txt");
    const std::string log = dir_.File(kFile);
    enum class Kind { kLinkToFile, kDanglingLink, kFifo, kFifoWithReader };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {
        {"a link to a file", Kind::kLinkToFile},
        {"a link to a file not there yet", Kind::kDanglingLink},
        {"a FIFO without a reader", Kind::kFifo},
        {"a FIFO with a reader", Kind::kFifoWithReader},
    };
    for (const auto& c : cases) {
        unlink(log.c_str());
        unlink(target.c_str());
        int reader = -1;
        switch (c.kind) {
            case Kind::kLinkToFile:
                ASSERT_TRUE(peers::WriteText(target, "someone else's file\n"));
                [[fallthrough]];
            case Kind::kDanglingLink:
                ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
                break;
            case Kind::kFifoWithReader:
                ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
                // Opening the read end with O_NONBLOCK does not wait for a writer. It gives the
                // FIFO a reader, so a writer's open would not wait either.
                reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);
                ASSERT_GE(reader, 0);
                break;
            case Kind::kFifo:
                ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
                break;
        }
        // Twice: as the first line (the file is made) and as a later one.
        for (int line = 0; line < 2; ++line) {
            // Run on its own thread so that a write stuck in a blocking open can be timed out
            // rather than hanging the test.
            auto written = std::async(std::launch::async, [] {
                return ZVCVPLog("DEBUG", "a.cpp", "f", 1, 0, "not for this file");
            });
            bool answered = written.wait_for(20s) == std::future_status::ready;
            EXPECT_TRUE(answered) << c.name << ": the line waits for a reader";
            if (!answered) {
                // Lets the waiting open go on, so that the thread can end.
                int unblock = open(log.c_str(), O_RDONLY | O_NONBLOCK);
                if (unblock >= 0)
                    close(unblock);
            }
            // Every kind of entry, checked on both the first and the second write, must be refused
            // with -1.
            EXPECT_EQ(written.get(), -1) << c.name;
        }
        if (c.kind == Kind::kLinkToFile) {
            EXPECT_EQ(peers::ReadText(target), "someone else's file\n") << c.name;
        }
        if (c.kind == Kind::kDanglingLink) {
            EXPECT_NE(access(target.c_str(), F_OK), 0) << c.name << ": the link's target was made";
        }
        if (reader >= 0) {
            char byte;
            // read returns 0 or -1 from an empty non-blocking FIFO. Either way, fewer than one
            // byte came through.
            EXPECT_LT(read(reader, &byte, 1), 1) << c.name << ": a line went into the FIFO";
            close(reader);
        }
    }
    // The log's own name as a regular file works again.
    unlink(log.c_str());
    EXPECT_EQ(ZVCVPLog("DEBUG", "a.cpp", "f", 1, 0, "a file again"), 0);
    EXPECT_NE(Text().find("^^^^a file again\n"), std::string::npos);
}

}  // namespace
