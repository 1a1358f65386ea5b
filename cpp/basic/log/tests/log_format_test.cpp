// The text line of a record (the program runs with TZ=CST-8, a zone eight
// hours east of Greenwich without daylight saving).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "basic/ZVCBuffer.h"
#include "basic/log/zvlog.h"

namespace {

// 2018-12-25 22:05:57.123456 at +8.0.
constexpr int32_t kEvening = 1545746757;
// Shows as ".123": the formatter prints tv_usec / 1000 with three digits.
constexpr int32_t kMicros = 123456;

// tid and maintid are both 6248, so these records come out marked "*" as the loading thread's.
zvclogger_info Record(const char* file, const char* function, int line, int level = ZVLOG_INFO) {
    return zvclogger_info{level, "", file, function, line, kEvening, kMicros, 5120, 6248, 6248};
}

// The line formatted into a buffer of `capacity` bytes holding `used`
// bytes already.
std::string Format(const zvclogger_info* info, const char* text, size_t capacity = 16384,
                   size_t used = 0) {
    // The memory is filled with 'x' beforehand, so any byte the formatter does not write stands
    // out. The result is only the span between the old length `used` and the buffer's new length.
    std::vector<char> memory(capacity, 'x');
    ZVCPtrBuffer out(memory.data(), used, capacity);
    out.Set(used, used);
    zvclogger_formatlog(info, text, out);
    EXPECT_LE(out.Length(), capacity);
    return std::string(memory.data() + used, out.Length() - used);
}

TEST(LogLine, RecordFromTheLoadingThread) {
    zvclogger_info info = Record("src\\Impl", "Impl::start", 120);
    EXPECT_EQ(Format(&info, "start push"),
              "[I][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][Impl, Impl::start, 120][start "
              "push\n");
    // A tid that differs from maintid drops the "*".
    info.tid = 7000;
    EXPECT_EQ(Format(&info, "start push"),
              "[I][2018-12-25 +8.0 22:05:57.123][5120, 7000][][Impl, Impl::start, 120][start "
              "push\n");
}

TEST(LogLine, HeadFieldsTable) {
    struct Case {
        const char* name;
        const char* file;
        const char* function;
        int level;
        int32_t seconds;
        const char* text;
        const char* expected;
    } cases[] = {
        {"backslashes", "cpp\\network\\librtmp\\rtmp.c", "RTMP_Connect", 4, kEvening, "t",
         "[E][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][rtmp.c, RTMP_Connect, 9][t\n"},
        {"forward slashes", "cpp/basic/log/zvlog.cpp", "f", 0, kEvening, "t",
         "[V][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][zvlog.cpp, f, 9][t\n"},
        {"path ending in its separator", "src\\dir\\", "f", 1, kEvening, "t",
         "[D][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][src\\dir\\, f, 9][t\n"},
        {"path ending in a slash", "src/dir/", "f", 1, kEvening, "t",
         "[D][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][src/dir/, f, 9][t\n"},
        {"no separator", "Impl", "f", 3, kEvening, "t",
         "[W][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][Impl, f, 9][t\n"},
        {"null file", nullptr, "f", 2, kEvening, "t",
         "[I][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][, f, 9][t\n"},
        {"full signature", "a\\b", "void __thiscall Impl::start(int)", 2, kEvening, "t",
         "[I][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][b, start, 9][t\n"},
        {"qualified name stays whole", "a\\b", "ZVCMessageLoopEx::postTask", 2, kEvening, "t",
         "[I][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][b, ZVCMessageLoopEx::postTask, 9][t\n"},
        {"null function", "a\\b", nullptr, 2, kEvening, "t",
         "[I][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][b, , 9][t\n"},
        {"body ending in a line feed", "a\\b", "f", 5, kEvening, "two\nlines\n",
         "[F][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][b, f, 9][two\nlines\n"},
        {"empty body", "a\\b", "f", 2, kEvening, "",
         "[I][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][b, f, 9][\n"},
        {"null text", "a\\b", "f", 2, kEvening, nullptr,
         "[F][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][b, f, 9][error!! NULL==logbody\n"},
        {"zero seconds", "a\\b", "f", 2, 0, "t", "[I][][5120, 6248*][][b, f, 9][t\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zvclogger_info info = Record(c.file, c.function, 9, c.level);
        info.tv_sec = c.seconds;
        EXPECT_EQ(Format(&info, c.text), c.expected);
    }
}

TEST(LogLine, WithoutRecordOnlyTheText) {
    // Without a record no head is written. A line feed is added only when the text does not
    // already end in one.
    EXPECT_EQ(Format(nullptr, "SDK_VERSION: 3.2.1"), "SDK_VERSION: 3.2.1\n");
    EXPECT_EQ(Format(nullptr, "ends\n"), "ends\n");
}

TEST(LogLine, ShortFunctionNames) {
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"void __thiscall Impl::start(int)", "start"},
        {"bool __cdecl ns::Outer::Inner::run(const char *,int)", "run"},
        {"Impl::start", "Impl::start"},
        {"main", "main"},
        {"ab(int)", "ab"},
        {"a(int)", "a(int)"},  // one character: the whole name
        {"-[Capture start]", "start"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[128];
        // The 'x' fill shows whether zvclogger_funcname always writes a terminator, including when
        // it copies nothing.
        memset(out, 'x', sizeof(out));
        zvclogger_funcname(c.name, out);
        EXPECT_STREQ(out, c.expected);
    }
    // A name with no parenthesis is copied whole, up to the 127-byte limit of strnlen, so 300
    // bytes come out as 127.
    std::string long_name(300, 'n');
    char out[128];
    zvclogger_funcname(long_name.c_str(), out);
    EXPECT_EQ(std::string(out), long_name.substr(0, 127));
    zvclogger_funcname(nullptr, out);
    EXPECT_STREQ(out, "");
}

TEST(LogLine, TooSmallBufferGetsTheFailureLine) {
    // Each written failure line resets the failure counter, which is why the count reads 1 in both
    // failure lines below.
    zvclogger_info info = Record("a\\b", "f", 1);
    // 5,120 bytes of room or less: the failure line with the count of such
    // failures and the text's length.
    EXPECT_EQ(Format(&info, "0123456789", 5120), "[F]log_size <= 5*1024, err(1, 10)\n");
    // 9,000 bytes of capacity with 4,000 used: 9000 <= 4000 + 5120, so the failure line is
    // written. A null text measures 0.
    EXPECT_EQ(Format(&info, nullptr, 9000, 4000), "[F]log_size <= 5*1024, err(1, 0)\n");
    // Fewer than 128 bytes free: nothing at all.
    EXPECT_EQ(Format(&info, "text", 100), "");
    // 5,121 > 0 + 5,120, so one byte more than the limit is enough to format the line normally.
    EXPECT_EQ(Format(&info, "text", 5121),
              "[I][2018-12-25 +8.0 22:05:57.123][5120, 6248*][][b, f, 1][text\n");
}

TEST(LogLine, LongBodyIsCutAndEndsTheLine) {
    zvclogger_info info = Record("a\\b", "f", 1);
    std::string text(70000, 'y');
    // With 16,384 bytes free, the body gets at most 16,384 - 130 bytes. Head, body and line feed
    // together therefore stay at or below 16,384 - 129 = 16,255.
    std::string line = Format(&info, text.c_str(), 16384);
    EXPECT_LE(line.size(), 16384u - 129);
    EXPECT_EQ(line.back(), '\n');
    std::string big = Format(&info, text.c_str(), 200000);
    // The body alone is bounded at 65,535 bytes.
    size_t head = big.find("][y") + 2;
    EXPECT_EQ(big.size() - head, 65535u + 1);
}

}  // namespace
