/*
 * Tests the Logger. The minimum-level filter passes an entry only when its level is at least the
 * minimum. Macros skip their arguments when filtered out. The file name is cut after its last
 * backslash, and text is cut to 2046 characters. The function name is extracted from a decorated
 * signature. The tests also check the default sink's line format and its environment switch, shown
 * entries, delegate replacement and tagged instances. Entries are observed through LogCapture or
 * StderrCapture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "TestSupport.h"
#include "quillon/Logger.h"

namespace {

using qln::Logger;
using qln_test::LogCapture;
using qln_test::StderrCapture;

class LoggerTest : public ::testing::Test {
protected:
    // Level and switch are reset before and after each test, so a test that changes them cannot
    // affect the next one.
    void SetUp() override {
        Logger::GetInstance().SetLevel(kLogLevelDebug);
        unsetenv("PAVOK_DEBUG_OUTPUT");
    }
    void TearDown() override {
        Logger::GetInstance().SetLevel(kLogLevelDebug);
        Logger::GetInstance().SetDelegate(nullptr);
        unsetenv("PAVOK_DEBUG_OUTPUT");
    }
};

TEST_F(LoggerTest, LevelFilter) {
    struct Case {
        int minimum;
        int level;
        bool passes;
    } cases[] = {
        {1, 0, false}, {1, -1, false}, {1, 1, true},   {1, 5, true},  {1, 99, true},
        {0, 0, true},  {0, -1, false}, {4, 3, false},  {4, 4, true},  {4, 5, true},
        {5, 4, false}, {5, 5, true},   {-3, -3, true}, {6, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("minimum " + std::to_string(c.minimum) + " level " + std::to_string(c.level));
        LogCapture capture;
        Logger::GetInstance().SetLevel(c.minimum);
        EXPECT_EQ(Logger::GetInstance().GetLevel(), c.minimum);
        // Cases show the rule: an entry passes when its level is at least the minimum. Minimum 1
        // drops level 0, minimum 0 drops level -1, minimum 6 drops level 5, and there is no upper
        // bound (99 passes).
        Logger::GetInstance().Log(c.level, "f.cc", 1, "fn", nullptr, "entry %d", c.level);
        EXPECT_EQ(capture.entries().size(), c.passes ? 1u : 0u);
    }
}

TEST_F(LoggerTest, FilteredMacroDoesNotEvaluateItsArguments) {
    LogCapture capture;
    Logger::GetInstance().SetLevel(kLogLevelWarning);
    int evaluated = 0;
    // With the minimum at Warning the info macro is skipped entirely, so ++evaluated never runs.
    // The error macro then formats "1".
    QLN_LOGI("%d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    QLN_LOGE("%d", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].text, "1");
}

TEST_F(LoggerTest, DelegateGetsEntryWithFileCutAtLastBackslash) {
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"C:\\build\\glimr\\src\\Thread.cpp", "Thread.cpp"},
        {"/home/build/glimr/src/Thread.cc", "/home/build/glimr/src/Thread.cc"},
        {"plain.cc", "plain.cc"},
        {"a/b\\c/d.cc", "c/d.cc"},
        {"folder\\", ""},
        {"", ""},
    };
    int marker = 0;
    // Only backslashes separate, and the part after the last one is kept. "a/b\c/d.cc" gives
    // "c/d.cc", and a path ending in a backslash gives an empty file name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture capture;
        Logger::GetInstance().Log(kLogLevelEvent, c.path, 42, "ns::Cls::fn", &marker, "v=%s/%d",
                                  "x", 7);
        auto entries = capture.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, kLogLevelEvent);
        EXPECT_EQ(entries[0].file, c.expected);
        EXPECT_EQ(entries[0].line, 42);
        EXPECT_EQ(entries[0].function, "ns::Cls::fn");
        EXPECT_EQ(entries[0].context, &marker);
        EXPECT_EQ(entries[0].text, "v=x/7");
    }
}

TEST_F(LoggerTest, TextIsCutAt2046Characters) {
    struct Case {
        size_t length;
        size_t delivered;
    } cases[] = {{0, 0}, {2045, 2045}, {2046, 2046}, {2047, 2046}, {5000, 2046}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text;
        // Distinct letters make a cut at the wrong place show up in the comparison. A
        // 2047-character text arrives as its first 2046, and an empty one still arrives as one
        // entry.
        for (size_t i = 0; i < c.length; ++i)
            text.push_back(static_cast<char>('a' + i % 26));
        LogCapture capture;
        Logger::GetInstance().Log(kLogLevelInfo, "f.cc", 1, "fn", nullptr, "%s", text.c_str());
        auto entries = capture.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].text, text.substr(0, c.delivered));
    }
}

TEST_F(LoggerTest, MacroPassesQualifiedFunctionNameAndSourcePosition) {
    LogCapture capture;
    // The macro sits on the next line, so its recorded line is one more than this one.
    int line = __LINE__ + 1;
    QLN_LOGW("hello %s", "there");
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, kLogLevelWarning);
    EXPECT_EQ(entries[0].line, line);
    EXPECT_EQ(entries[0].text, "hello there");
    EXPECT_EQ(entries[0].context, nullptr);
    // Forward slashes are no separators: the whole compiler path arrives.
    EXPECT_EQ(entries[0].file, __FILE__);
    EXPECT_NE(entries[0].function.find("MacroPassesQualifiedFunctionNameAndSourcePosition"),
              std::string::npos);
    // Neither a parameter list nor a return type with its space may appear, only the qualified
    // name.
    EXPECT_EQ(entries[0].function.find('('), std::string::npos);
    EXPECT_EQ(entries[0].function.find(' '), std::string::npos);
}

TEST_F(LoggerTest, QualifiedFunctionNameFromDecoratedSignature) {
    struct Case {
        const char* pretty;
        const char* expected;
    } cases[] = {
        {"void qln::Thread::Start()", "qln::Thread::Start"},
        {"static void qln::Looper::loop()", "qln::Looper::loop"},
        {"std::shared_ptr<qln::Looper> qln::HandlerThread::getLooper()",
         "qln::HandlerThread::getLooper"},
        {"bool qln::Handler::SendMessageAtTime(const std::shared_ptr<qln::Message>&, int64_t)",
         "qln::Handler::SendMessageAtTime"},
        {"void ns::Cls<T>::run(T) [with T = std::pair<int, int>]", "ns::Cls<T>::run"},
        // clang's spellings: the unnamed namespace as GCC spells it
        {"virtual void (anonymous namespace)::Suite_Case_Test::TestBody()",
         "{anonymous}::Suite_Case_Test::TestBody"},
        {"void (anonymous namespace)::f((anonymous namespace)::T)", "{anonymous}::f"},
        {"void ns::Cls<std::pair<int, int>>::run(T) [T = std::pair<int, int>]",
         "ns::Cls<std::pair<int, int>>::run"},
        {"void ns::Fn::operator()() const", "ns::Fn::operator()"},
        {"qln::Thread::Thread(Runnable, const std::string&)", "qln::Thread::Thread"},
        {"main", "main"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pretty);
        char out[256];
        // Return type, static or virtual, parameters, the bracketed template note and a trailing
        // const are removed. Template arguments in the name and operator() are kept.
        qln::detail::QualifiedFunctionName(c.pretty, out, sizeof out);
        EXPECT_STREQ(out, c.expected);
    }
    char tiny[5];
    // A 5-byte buffer holds 4 characters plus the terminator, so "qln:" remains.
    qln::detail::QualifiedFunctionName("void qln::Thread::Start()", tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "qln:");
}

TEST_F(LoggerTest, DefaultSinkLineFormat) {
    struct tm local = {};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 9;
    local.tm_hour = 10;
    local.tm_min = 20;
    local.tm_sec = 30;
    struct Case {
        int millis;
        int level;
        const char* expected;
    } cases[] = {
        {7, 3, "2024-03-09 10:20:30.7000 Quillon[Event][a.cc][12]text\n"},
        {12, 1, "2024-03-09 10:20:30.12000 Quillon[Debug][a.cc][12]text\n"},
        {0, 2, "2024-03-09 10:20:30.0 Quillon[Info][a.cc][12]text\n"},
        {999, 4, "2024-03-09 10:20:30.999000 Quillon[Warning][a.cc][12]text\n"},
        {5, 5, "2024-03-09 10:20:30.5000 Quillon[Error][a.cc][12]text\n"},
        {5, 0, "2024-03-09 10:20:30.5000 Quillon[Unknown][a.cc][12]text\n"},
        {5, 6, "2024-03-09 10:20:30.5000 Quillon[Unknown][a.cc][12]text\n"},
    };
    for (const Case& c : cases) {
        char line[Logger::kLineBufferSize];
        // The fraction is the milliseconds times 1000, without padding: 7 gives "7000", 12 gives
        // "12000", 999 gives "999000" and 0 gives "0". Levels 1 to 5 are named, and 0 or 6 print
        // as Unknown.
        size_t n = Logger::FormatLine(line, sizeof line, local, c.millis, "Quillon", c.level,
                                      "a.cc", 12, "text");
        EXPECT_EQ(std::string(line, n), c.expected);
    }
    // A line longer than the buffer is cut, still terminated.
    std::string big(5000, 'x');
    char line[Logger::kLineBufferSize];
    size_t n =
        Logger::FormatLine(line, sizeof line, local, 1, "Quillon", 2, "a.cc", 1, big.c_str());
    // The return value is the number of characters written. A cut line fills the buffer but its
    // last byte, which holds the terminator.
    EXPECT_EQ(n, sizeof line - 1);
    EXPECT_EQ(line[n], '\0');
}

TEST_F(LoggerTest, DefaultSinkWritesOnlyWhileTheDebugSwitchIsSet) {
    {
        StderrCapture err;
        // Neither an unset switch nor a switch set to "0" writes anything to stderr.
        Logger::GetInstance().Log(kLogLevelError, "x\\a.cc", 3, "fn", nullptr, "silent");
        EXPECT_EQ(err.text(), "");
    }
    setenv("PAVOK_DEBUG_OUTPUT", "0", 1);
    {
        StderrCapture err;
        Logger::GetInstance().Log(kLogLevelError, "x\\a.cc", 3, "fn", nullptr, "silent");
        EXPECT_EQ(err.text(), "");
    }
    setenv("PAVOK_DEBUG_OUTPUT", "1", 1);
    StderrCapture err;
    Logger::GetInstance().Log(kLogLevelError, "x\\a.cc", 3, "fn", nullptr, "loud %d", 5);
    std::string text = err.text();
    // Once the switch is "1", one line matching the default format appears, with "x\a.cc" cut to
    // "a.cc".
    EXPECT_TRUE(std::regex_match(
        text, std::regex(
                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ Quillon\[Error\]\[a\.cc\]\[3\]loud 5\n)")))
        << text;
}

TEST_F(LoggerTest, ShownEntriesReachStandardErrorWithoutTheSwitchButGoToADelegate) {
    {
        StderrCapture err;
        // A shown entry reaches stderr even though the switch is unset. The plain error entry
        // after it stays silent.
        QLN_LOG_SHOWN(kLogLevelError, "cannot start: %s", "root");
        QLN_LOGE("quiet");
        const std::string text = err.text();
        EXPECT_NE(text.find("Quillon[Error][" __FILE__ "]"), std::string::npos) << text;
        EXPECT_NE(text.find("]cannot start: root\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("quiet"), std::string::npos) << text;
    }
    {
        // The minimum level still applies.
        Logger::GetInstance().SetLevel(kLogLevelError + 1);
        // Error + 1 as the minimum filters out a shown error entry too.
        StderrCapture err;
        QLN_LOG_SHOWN(kLogLevelError, "filtered");
        EXPECT_EQ(err.text(), "");
        Logger::GetInstance().SetLevel(kLogLevelDebug);
    }
    LogCapture capture;
    StderrCapture err;
    // With a delegate installed, a shown entry goes only to the delegate, and stderr stays empty.
    QLN_LOG_SHOWN(kLogLevelError, "to the host");
    EXPECT_EQ(err.text(), "");
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].text, "to the host");
    EXPECT_EQ(capture.entries()[0].level, kLogLevelError);
}

TEST_F(LoggerTest, EmptyDelegateRestoresTheDefaultSink) {
    setenv("PAVOK_DEBUG_OUTPUT", "1", 1);
    int delivered = 0;
    // The delegate captures delivered by reference and is replaced before the test ends.
    Logger::GetInstance().SetDelegate(
        [&](int, const char*, int, const char*, const void*, const char*) { ++delivered; });
    {
        StderrCapture err;
        Logger::GetInstance().Log(kLogLevelInfo, "a.cc", 1, "fn", nullptr, "to delegate");
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(delivered, 1);
    // A default-constructed Delegate sends later entries to the default sink again, and the old
    // delegate no longer counts them.
    Logger::GetInstance().SetDelegate(Logger::Delegate());
    StderrCapture err;
    Logger::GetInstance().Log(kLogLevelInfo, "a.cc", 1, "fn", nullptr, "to sink");
    EXPECT_NE(err.text().find("Quillon[Info][a.cc][1]to sink\n"), std::string::npos);
    EXPECT_EQ(delivered, 1);
}

TEST_F(LoggerTest, TaggedLoggerIsSeparate) {
    Logger& tagged = Logger::GetInstance("Other");
    EXPECT_NE(&tagged, &Logger::GetInstance());
    EXPECT_EQ(tagged.GetTag(), "Other");
    // Asking again with a new tag returns the same tagged instance and renames it. The default
    // instance keeps its own tag.
    EXPECT_EQ(&Logger::GetInstance("Again"), &tagged);
    EXPECT_EQ(tagged.GetTag(), "Again");
    EXPECT_EQ(Logger::GetInstance().GetTag(), "Quillon");
}

}  // namespace
