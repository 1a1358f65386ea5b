/*
 * Tests the logging layer: the level threshold, level names, how the host and console sinks
 * compose and cut a line, the function name taken from pretty text, whole lines under concurrent
 * threads, and the per-site limit on lines caused by remote input. Host-sink tests route records
 * through HostLog into g_host_lines under a mutex. Console tests capture standard output through a
 * temporary file. Threshold and remote-limit tests use LogCapture, which puts back the previous
 * sink and threshold when it ends.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/log_capture.h"

using namespace rtcpeer;

namespace {

// What the host's log function received.
std::mutex g_host_mutex;
// Tests read this without the lock, and only after the logging calls have returned or their
// threads have joined.
std::vector<std::pair<int, std::string>> g_host_lines;

void HostLog(int level, const char* text) {
    std::lock_guard<std::mutex> lock(g_host_mutex);
    // Keeps the text exactly as the host receives it, line end included.
    g_host_lines.emplace_back(level, text);
}

// Runs body with standard output sent to a file; returns what it wrote.
template <typename Body>
std::string CaptureStdout(Body body) {
    // Flushes what stdio holds so that earlier output does not land in the file.
    std::fflush(stdout);
    char path[] = "/tmp/rtcpeer-stdout-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(STDOUT_FILENO);
    // From here both descriptors share one open file and its offset.
    dup2(fd, STDOUT_FILENO);
    body();
    // Pushes stdio's buffered text into the file before the descriptor is restored.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    // The shared offset sits at the end after the writes, so it is rewound to read them back.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    unlink(path);
    return out;
}

}  // namespace

// At file scope like its tests: MacroNamesTheQualifiedFunction checks the
// full name of the function a test runs in, which a namespace would change.
class HostSinkTest : public ::testing::Test {
protected:
    // Each test starts with the host function installed and an INFO threshold, so DEBUG lines are
    // dropped.
    void SetUp() override {
        g_host_lines.clear();
        SetAppLogFunc(HostLog);
        SetLogSink(LogSinkToHost);
        SetLogThreshold(kLogInfo);
    }
    // Puts the console sink back so that later tests do not deliver into g_host_lines.
    void TearDown() override {
        SetAppLogFunc(nullptr);
        SetLogSink(LogSinkToConsole);
        SetLogThreshold(kLogInfo);
    }
};

TEST(Log, ThresholdDecidesWhichLevelsReachTheSink) {
    rtcpeer_test::LogCapture capture;  // lets everything through; reset below
    struct Case {
        uint32_t threshold;
        int level;
        bool passes;
    };
    // A level passes when it is at most the threshold. Threshold 4 lets 0 to 4 through and drops
    // 5, threshold 0 lets only 0 through, and UINT32_MAX lets everything through.
    const Case cases[] = {
        {4, 5, false}, {4, 4, true}, {4, 0, true},  {4, 1, true},          {0, 0, true},
        {0, 1, false}, {5, 5, true}, {3, 4, false}, {UINT32_MAX, 5, true},
    };
    // LogCapture raised the threshold to debug when it was constructed.
    EXPECT_EQ(GetLogThreshold(), static_cast<uint32_t>(kLogDebug));
    for (const auto& c : cases) {
        capture.Clear();
        SetLogThreshold(c.threshold);
        LogPrint(c.level, "x.cc", 1, "f", "level %d", c.level);
        EXPECT_EQ(capture.records().size(), c.passes ? 1u : 0u)
            << "threshold " << c.threshold << " level " << c.level;
    }
}

TEST(Log, InitialThresholdIsFourAndInitialSinkIsTheConsole) {
    // Nothing in this process changed them yet.
    EXPECT_EQ(GetLogThreshold(), 4u);
    EXPECT_EQ(GetLogSink(), &LogSinkToConsole);
}

TEST(Log, LevelNames) {
    // Levels 0 to 5 index these names; anything outside that range gives UNKNOWN.
    const char* names[] = {"CRIT", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
    for (int level = 0; level < 6; ++level) {
        EXPECT_STREQ(LogLevelName(level), names[level]);
    }
    EXPECT_STREQ(LogLevelName(6), "UNKNOWN");
    EXPECT_STREQ(LogLevelName(-1), "UNKNOWN");
}

TEST_F(HostSinkTest, ComposesTheLineAndCutsAt4095Characters) {
    const std::string long_message(5000, 'm');
    // The prefix "[f.cc]:1 [fn]:" is 14 characters, so 4090 + 14 = 4104; the cut keeps 4081 'n'
    // and drops the line end.
    const std::string near_limit(4090, 'n');  // fits alone, not with its prefix
    struct Case {
        const char* name;
        const char* file;
        int line;
        std::string message;
        std::string expected;
    };
    // A host line reads "[base name]:line [function]:message\r\n". The base name follows the last
    // '/', and a backslash does not split it. Past 4095 characters the line is cut there and loses
    // its line end.
    const Case cases[] = {
        {"plain", "rtcpeer/sdp/sdp_info.cc", 42, "hello", "[sdp_info.cc]:42 [fn]:hello\r\n"},
        {"percent text reaches the host as it is", "a/b.cc", 7, "rate %d%% of %s",
         "[b.cc]:7 [fn]:rate %d%% of %s\r\n"},
        {"name without a slash stays whole", "C:\\src\\peer.cc", 3, "x",
         "[C:\\src\\peer.cc]:3 [fn]:x\r\n"},
        {"negative line", "f.cc", -12, "y", "[f.cc]:-12 [fn]:y\r\n"},
        {"long message", "f.cc", 1, long_message,
         ("[f.cc]:1 [fn]:" + long_message).substr(0, 4095)},
        {"composed line grows past the limit", "f.cc", 1, near_limit,
         ("[f.cc]:1 [fn]:" + near_limit).substr(0, 4095)},
    };
    for (const auto& c : cases) {
        g_host_lines.clear();
        // Passed through "%s" so that the message itself is never read as a format.
        LogPrint(kLogNotice, c.file, c.line, "fn", "%s", c.message.c_str());
        ASSERT_EQ(g_host_lines.size(), 1u) << c.name;
        EXPECT_EQ(g_host_lines[0].first, kLogNotice) << c.name;
        EXPECT_EQ(g_host_lines[0].second, c.expected) << c.name;
    }
}

TEST_F(HostSinkTest, FormatArgumentsAreExpandedOnceOnly) {
    // Had the composed text been formatted a second time, "%s%n" would act as directives; the
    // expected line keeps them literal.
    LogPrint(kLogError, "f.cc", 9, "fn", "pt %d name %s", 111, "%s%n");
    ASSERT_EQ(g_host_lines.size(), 1u);
    EXPECT_EQ(g_host_lines[0].second, "[f.cc]:9 [fn]:pt 111 name %s%n\r\n");
}

TEST_F(HostSinkTest, AppLogPrintWithoutHostFunctionWritesToStandardOutput) {
    // With no host function, only the formatted text is written, without prefix or line end, and
    // it is still cut at 4095.
    SetAppLogFunc(nullptr);
    std::string out = CaptureStdout([] { AppLogPrint(kLogInfo, "sockfd: %d", 5); });
    EXPECT_EQ(out, "sockfd: 5");
    std::string big(5000, 'z');
    out = CaptureStdout([&] { AppLogPrint(kLogInfo, "%s", big.c_str()); });
    EXPECT_EQ(out.size(), 4095u);
}

TEST_F(HostSinkTest, MacroNamesTheQualifiedFunction) {
    // A class local to the test body, so the expected name carries the whole chain of enclosing
    // scopes.
    struct Widget {
        static void Act() { RTC_LOG(kLogNotice, "acting %d", 1); }
    };
    Widget::Act();
    ASSERT_EQ(g_host_lines.size(), 1u);
    const std::string& line = g_host_lines[0].second;
    // rfind at position 0 checks that the line starts with the prefix.
    EXPECT_EQ(line.rfind("[log_test.cc]:", 0), 0u) << line;
    EXPECT_NE(line.find(" [HostSinkTest_MacroNamesTheQualifiedFunction_Test::TestBody()::"
                        "Widget::Act]:acting 1\r\n"),
              std::string::npos)
        << line;
    g_host_lines.clear();
    // SetUp's INFO threshold drops DEBUG before it reaches the host.
    RTC_LOG(kLogDebug, "dropped at the default threshold");
    EXPECT_TRUE(g_host_lines.empty());
}

TEST(Log, FunctionNameFromPrettyText) {
    struct Case {
        const char* pretty;
        const char* name;
    };
    // Each name is cut from the pretty text by removing the return type, the parameter list, a
    // trailing const, a "[with ...]" clause and a lambda suffix. Template arguments in the return
    // type do not mislead it, and the parentheses of enclosing local scopes stay, as in
    // A::B()::C::D.
    const Case cases[] = {
        {"bool rtcpeer::SdpProcess::ProcessSdp(const string&, const string&)",
         "rtcpeer::SdpProcess::ProcessSdp"},
        {"rtcpeer::SdpProcess::SdpProcess(std::vector<rtcpeer::ExtMap>, std::vector<int>)",
         "rtcpeer::SdpProcess::SdpProcess"},
        {"std::map<unsigned int, std::vector<int> > rtcpeer::A::Get(int)", "rtcpeer::A::Get"},
        {"void f()", "f"},
        {"void f(void (*)(int))", "f"},
        {"static void A::B()::C::D()", "A::B()::C::D"},
        {"rtcpeer::Foo::Bar(int)::<lambda(const string&)>", "rtcpeer::Foo::Bar"},
        {"T rtcpeer::Max(T, T) [with T = int]", "rtcpeer::Max"},
        {"int rtcpeer::X::Get() const", "rtcpeer::X::Get"},
        {"int main(int, char**)", "main"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(LogFunctionName(c.pretty).c_str(), c.name) << c.pretty;
    }
    std::string huge = "void " + std::string(500, 'q') + "()";
    // A 500-character name comes back as its first 159 characters.
    EXPECT_EQ(std::string(LogFunctionName(huge.c_str()).c_str()), std::string(159, 'q'));
}

TEST(Log, ConsoleLineFormat) {
    // Unlike the host line, the console line starts with a timestamp and the level name. It also
    // takes the base name after a backslash, so the Windows-style path gives ice.cc.
    SetLogSink(LogSinkToConsole);
    SetLogThreshold(kLogDebug);
    std::string out = CaptureStdout([] {
        LogPrint(kLogWarning, "C:\\work\\rtcpeer\\ice.cc", 77, "rtcpeer::Ice::OnTime", "n=%d %s", 3,
                 "ok");
        LogPrint(kLogDebug, "rtcpeer/sdp/sdp_info.cc", 5, "g", "%s", "second");
    });
    SetLogThreshold(kLogInfo);
    std::regex line(
        "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.(\\d{1,3})\\]"
        "\\[WARNING\\]\\[ice\\.cc\\]:77 \\[rtcpeer::Ice::OnTime\\]:n=3 ok\r\n"
        "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.(\\d{1,3})\\]"
        "\\[DEBUG\\]\\[sdp_info\\.cc\\]:5 \\[g\\]:second\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, line)) << out;
    for (int i = 1; i <= 2; ++i) {
        std::string ms = m[i];
        // Milliseconds are printed as a plain number: 7 ms appears as .7, not .007.
        EXPECT_TRUE(ms == "0" || ms[0] != '0') << "milliseconds without leading zeros: " << ms;
    }
}

TEST(Log, ConsoleSinkCutsMessagesAt5120Characters) {
    SetLogSink(LogSinkToConsole);
    std::string big(6000, 'c');
    std::string out =
        CaptureStdout([&] { LogPrint(kLogError, "f.cc", 1, "g", "%s", big.c_str()); });
    size_t start = out.find("[g]:");
    ASSERT_NE(start, std::string::npos);
    // The message is cut at 5120 characters and the line end is still appended, unlike the host
    // sink's cut.
    EXPECT_EQ(out.substr(start + 4), std::string(5120, 'c') + "\r\n");
}

// Sessions on different threads log at once: every line reaches the host
// whole, never mixed with another's.
TEST_F(HostSinkTest, LinesOfConcurrentThreadsNeverMix) {
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread logs a body of its own letter and length (a 200, b 250, c 300, d 350) with
        // its index as the line number. Every 50th line it also sets the threshold, so threshold
        // writes run alongside logging.
        threads.emplace_back([t] {
            std::string body(200 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                LogPrint(kLogError, "t.cc", t, "worker", "%d:%s", i, body.c_str());
                if (i % 50 == 0) {
                    SetLogThreshold(kLogInfo);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    ASSERT_EQ(g_host_lines.size(), static_cast<size_t>(kThreads * kLines));
    std::regex shape("\\[t\\.cc\\]:(\\d) \\[worker\\]:\\d+:([a-d])+\r\n");
    for (const auto& [level, text] : g_host_lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
        int t = std::stoi(m[1]);
        // Skips "[worker]:" (9 characters) and the line index with its colon, leaving the body and
        // the line end.
        std::string body = text.substr(text.find(':', text.find("[worker]:") + 9) + 1);
        // A body of another thread's letter or length here would mean two lines were mixed.
        EXPECT_EQ(body, std::string(200 + t * 50, static_cast<char>('a' + t)) + "\r\n");
    }
}

// A site of lines caused by remote input, on the test's clock: the first
// five of a second are written, the rest counted; the count comes out with
// the first line after the second, or from the periodic report, once.
TEST(RemoteLogLimit, FirstFiveOfASecondThenTheCount) {
    RemoteLogLimit site("remote.cc", 7, kLogError);
    struct Step {
        int64_t now;
        bool admitted;
        uint32_t held_back;
    };
    // A window opens with its first line and lasts 1000 ms. From 1000 to 1999 it admits five lines
    // (1000, 1000, 1001, 1500, 1999) and holds three; 2000 opens the next window and hands over
    // those three.
    const Step steps[] = {
        {1000, true, 0},
        {1000, true, 0},
        {1001, true, 0},
        {1500, true, 0},
        {1999, true, 0},
        {1999, false, 0},
        {1999, false, 0},
        {1999, false, 0},
        // The second is over: the three held back are told, a new second opens.
        {2000, true, 3},
        {2001, true, 0},
        {2002, true, 0},
        {2003, true, 0},
        {2004, true, 0},
        {2005, false, 0},
        // A clock that steps back closes the window as well.
        {1500, true, 1},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        // The 99 shows that Admit writes held_back on every call, 0 when there is nothing to
        // report.
        uint32_t held_back = 99;
        EXPECT_EQ(site.Admit(steps[i].now, "F", &held_back), steps[i].admitted);
        EXPECT_EQ(held_back, steps[i].held_back);
    }
    EXPECT_STREQ(site.function(), "F");

    // Lines held back that no later line reports: four written to fill the
    // window opened above, four held.
    for (int i = 0; i < 8; ++i) {
        uint32_t held_back = 0;
        // The window opened at 1500 already holds one line. Times 1500 to 1503 bring it to five,
        // and 1504 to 1507 are held.
        site.Admit(1500 + i, "F", &held_back);
    }
    // That window ends at 2500. Before then nothing is taken; at 2500 the four come out once, and
    // a second call finds none.
    EXPECT_EQ(site.TakeEnded(2499), 0u);
    EXPECT_EQ(site.TakeEnded(2500), 4u);
    EXPECT_EQ(site.TakeEnded(2500), 0u);
}

namespace {

void LogWhatAPeerSent(int i) {
    // One site, shared by every call from the flood loop.
    RTC_LOG_REMOTE(kLogError, "refused datagram %d", i);
}

}  // namespace

// A flood through one site: five lines, then counts that add up to what
// was held back, each at the site's level with its file and function; the
// periodic report writes what is left once the second is over.
TEST(RemoteLogLimit, FloodThroughOneSiteIsCountedNotWritten) {
    // LogCapture also resets the remote limits, so this site starts with a fresh window.
    rtcpeer_test::LogCapture log;
    constexpr int kLines = 3000;
    const int64_t start = RemoteLogNow();
    for (int i = 0; i < kLines; ++i) {
        LogWhatAPeerSent(i);
    }
    // The whole seconds the flood spanned, rounded up; each can open one window.
    const int64_t seconds = (RemoteLogNow() - start) / 1000 + 1;
    // A time a full window past now ends any open window, so its count gets written.
    ReportHeldBackRemoteLogs(RemoteLogNow() + RemoteLogLimit::kRemoteLogWindowMs);
    std::regex count_line("(\\d+) more lines like this one held back in a second");
    size_t written = 0;
    size_t counted = 0;
    size_t count_lines = 0;
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.level, kLogError);
        EXPECT_NE(r.function.find("LogWhatAPeerSent"), std::string::npos) << r.function;
        EXPECT_NE(r.file.find("log_test.cc"), std::string::npos);
        std::smatch m;
        if (std::regex_match(r.message, m, count_line)) {
            counted += std::stoul(m[1]);
            ++count_lines;
        } else {
            ++written;
        }
    }
    // Every line is either written or counted, exactly once.
    EXPECT_EQ(written + counted, static_cast<size_t>(kLines));
    // Five lines and one count a second at most (the flood took `seconds`,
    // begun and ended within a second each).
    EXPECT_GE(count_lines, 1u);
    EXPECT_LE(count_lines, static_cast<size_t>(seconds) + 1);
    EXPECT_LE(written, RemoteLogLimit::kRemoteLogBurst * (static_cast<size_t>(seconds) + 1));
    // Index 4 is the fifth line, still inside the first window's burst of five.
    EXPECT_TRUE(log.Has(kLogError, "refused datagram 4"));
}
