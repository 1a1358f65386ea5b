// The log call up to the appender: records, ids, filtering, assertions,
// errno, and the thread-local slots of the recursion guard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "basic/ZVCTlsSlot.h"
#include "basic/log/zvlog.h"
#include "basic/log/zvlog_appender.h"
#include "peers/files.h"

namespace {

// One appender call as Capture saw it: a copy of the record (zero-filled when the record pointer
// was null), whether a record came at all, and the text, with "(null)" standing for a null text.
struct Captured {
    zvclogger_info info;
    bool had_info;
    std::string text;
};

// Guards g_captured, because the appender is also called from the worker thread that
// RecordCarriesLevelPlaceTimeAndIds starts.
std::mutex g_lock;
std::vector<Captured> g_captured;

void Capture(const zvclogger_info* info, const char* log) {
    std::lock_guard<std::mutex> guard(g_lock);
    // The record is copied by value, so its fields can still be checked after the log call that
    // lent the pointer has returned.
    g_captured.push_back({info ? *info : zvclogger_info{}, info != nullptr, log ? log : "(null)"});
}

class LogCall : public ::testing::Test {
protected:
    // A minimum level of 0 lets every level from V upward reach Capture. TearDown puts back 6, the
    // level zvlog.cpp starts with, at which zvf_log drops every level from 0 to 5.
    void SetUp() override {
        g_captured.clear();
        zvclogger_set_appender(&Capture);
        zvclogger_set_min_level(0);
    }
    void TearDown() override {
        zvclogger_set_appender(nullptr);
        zvclogger_set_min_level(6);
    }
};

// The kernel's id of the calling thread; the tests expect a record's tid and maintid to equal it.
int64_t ThreadId() {
    return syscall(SYS_gettid);
}

TEST_F(LogCall, RecordCarriesLevelPlaceTimeAndIds) {
    // The record's time comes from CLOCK_REALTIME; time() follows the coarse
    // clock, which lags it by up to a tick, so bound it by the same clock.
    auto realtime_seconds = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    time_t before = realtime_seconds();
    zvf_log(ZVLOG_WARN, "src\\Impl", 120, "Impl::start", "start %s %d", "push", 2);
    ASSERT_EQ(g_captured.size(), 1u);
    const Captured& c = g_captured[0];
    EXPECT_EQ(c.text, "start push 2");
    EXPECT_EQ(c.info.level, ZVLOG_WARN);
    EXPECT_STREQ(c.info.tag, "");
    EXPECT_STREQ(c.info.filename, "src\\Impl");
    EXPECT_STREQ(c.info.func_name, "Impl::start");
    EXPECT_EQ(c.info.line, 120);
    EXPECT_GE(c.info.tv_sec, before);
    EXPECT_LE(c.info.tv_sec, realtime_seconds());
    EXPECT_GE(c.info.tv_usec, 0);
    EXPECT_LT(c.info.tv_usec, 1000000);
    EXPECT_EQ(c.info.pid, getpid());
    EXPECT_EQ(c.info.tid, ThreadId());
    // gtest runs the tests on the thread that loaded the program.
    EXPECT_EQ(c.info.maintid, ThreadId());

    int64_t worker = 0;
    // A record from another thread carries that thread's tid, while maintid stays the test
    // thread's id, because maintid is taken once, when the library loads.
    std::thread([&] {
        worker = ThreadId();
        zvf_log(ZVLOG_INFO, "f", 1, "g", "from a worker");
    }).join();
    ASSERT_EQ(g_captured.size(), 2u);
    EXPECT_EQ(g_captured[1].info.tid, worker);
    EXPECT_EQ(g_captured[1].info.maintid, ThreadId());
}

TEST_F(LogCall, NullTextBecomesAFatalNote) {
    // Fields in order: level, tag, file, function, line, seconds, microseconds, pid, tid, maintid.
    // With all three ids at -1, zvclogger_write fills them in. A null text raises the level to F
    // and uses a fixed note as the text.
    zvclogger_info info = {ZVLOG_INFO, "", "f", "g", 1, 0, 0, -1, -1, -1};
    zvclogger_write(&info, nullptr);
    ASSERT_EQ(g_captured.size(), 1u);
    EXPECT_EQ(g_captured[0].text, "NULL == _log");
    EXPECT_EQ(g_captured[0].info.level, ZVLOG_FATAL);
    EXPECT_EQ(g_captured[0].info.pid, getpid());
}

TEST_F(LogCall, IdsAreFilledOnlyWhenAllThreeAreUnset) {
    // Only pid is set, so the ids are not all -1. zvclogger_write then fills none of them: pid
    // stays 11 and tid stays -1.
    zvclogger_info info = {ZVLOG_INFO, "", "f", "g", 1, 0, 0, 11, -1, -1};
    zvclogger_write(&info, "t");
    ASSERT_EQ(g_captured.size(), 1u);
    EXPECT_EQ(g_captured[0].info.pid, 11);
    EXPECT_EQ(g_captured[0].info.tid, -1);
}

TEST_F(LogCall, LevelFilterAndMissingAppender) {
    // At 6 even FATAL (5) fails the level check, because zvf_log drops any level below the
    // minimum. The asserts go through VAssert straight to zvclogger_write and skip that check.
    zvclogger_set_min_level(6);
    zvf_log(ZVLOG_FATAL, "f", 1, "g", "filtered");
    // The assertion reporter does not look at the minimum level.
    zvf_assert("src\\Buffer", 12, "", "_len > 0");
    zvf_assert_msg("src\\Buffer", 13, "", "grown", "_len=%llu", 7ull);
    ASSERT_EQ(g_captured.size(), 2u);
    EXPECT_EQ(g_captured[0].text, "[ASSERT(_len > 0)]");
    EXPECT_EQ(g_captured[0].info.level, ZVLOG_FATAL);
    EXPECT_EQ(g_captured[0].info.line, 12);
    EXPECT_EQ(g_captured[0].info.tid, ThreadId());
    EXPECT_EQ(g_captured[1].text, "[ASSERT(grown)]_len=7");

    // At minimum 3, INFO (2) is dropped and WARN (3) passes, because only levels below the minimum
    // are filtered.
    zvclogger_set_min_level(3);
    zvf_log(ZVLOG_INFO, "f", 1, "g", "below");
    zvf_log(ZVLOG_WARN, "f", 1, "g", "at");
    ASSERT_EQ(g_captured.size(), 3u);
    EXPECT_EQ(g_captured[2].text, "at");

    // With no appender, zvclogger_write returns before anything is stored, for plain logs and
    // asserts alike, so the count stays at 3.
    zvclogger_set_appender(nullptr);
    zvf_log(ZVLOG_FATAL, "f", 1, "g", "nowhere");
    zvf_assert("f", 1, "", "nowhere");
    EXPECT_EQ(g_captured.size(), 3u);
}

TEST_F(LogCall, TextsAreCutToTheirBuffers) {
    // 40,000 bytes is more than either fixed text buffer holds, so the log text is cut by
    // vsnprintf and the assert's "[ASSERT(...)]" by snprintf. Each ends one byte short of its
    // buffer, leaving room for the terminator.
    std::string text(40000, 'z');
    zvf_log(ZVLOG_INFO, "f", 1, "g", "%s", text.c_str());
    zvf_assert("f", 1, "", text.c_str());
    ASSERT_EQ(g_captured.size(), 2u);
    EXPECT_EQ(g_captured[0].text.size(), kZvLogTextSize - 1u);
    EXPECT_EQ(g_captured[1].text.size(), kZvAssertTextSize - 1u);
}

// The whole road with the real appender, in a private log folder and
// working folder (without the switch file, whose absence a store checks).
TEST(LogCallErrno, LogCallsLeaveErrnoAsTheyFoundIt) {
    // The log writes into this private folder. The first call comes before zvInitLog, while the
    // appender still reports itself closed.
    peers::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    setenv("PAVOK_BRINDO_LOG_DIR", dir.File("log").c_str(), 1);
    ASSERT_TRUE(zvclogger_appender_closed()) << "each test runs in a process of its own";

    errno = EILSEQ;
    zvf_log(ZVLOG_INFO, "f", 1, "g", "before the opening");
    EXPECT_EQ(errno, EILSEQ);

    zvInitLog();
    ASSERT_FALSE(zvclogger_appender_closed());
    for (int level = 0; level <= 5; ++level) {
        errno = EILSEQ;
        zvf_log(level, "f", 1, "g", "line %d", level);
        EXPECT_EQ(errno, EILSEQ) << level;
    }
    errno = ERANGE;
    zvf_assert("f", 1, "", "kept");
    EXPECT_EQ(errno, ERANGE);
    errno = ERANGE;
    zvclogger_appender_flush();
    // After a flush, a 20,000-byte text still leaves errno as it was set just before.
    zvf_log(ZVLOG_INFO, "f", 1, "g", "%s", std::string(20000, 'q').c_str());
    EXPECT_EQ(errno, ERANGE);
}

// What the debugger output (standard error) received while `body` ran.
std::string DebugOutputOf(const std::function<void()>& body) {
    // Standard error's descriptor 2 is pointed at a file while body runs, then restored from a
    // saved duplicate. The fflush calls on both sides keep buffered stdio bytes out of the wrong
    // target.
    peers::TempDir dir;
    std::string path = dir.File("stderr");
    fflush(stderr);
    int saved = dup(2);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 2);
    close(file);
    body();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return peers::ReadText(path);
}

TEST(DebugOutput, NotesGoToStandardErrorOnlyWhileSwitchedOn) {
    unsetenv("PAVOK_DEBUG_OUTPUT");
    // Unset and "0" both leave standard error empty; only "1" lets the note through.
    EXPECT_EQ(DebugOutputOf([] { zvclogger_tips2console("open file error:%d", 2); }), "");
    setenv("PAVOK_DEBUG_OUTPUT", "0", 1);
    EXPECT_EQ(DebugOutputOf([] { zvclogger_tips2console("open file error:%d", 2); }), "");
    setenv("PAVOK_DEBUG_OUTPUT", "1", 1);
    // tips2console's own record has level 0, null file and function, and zero ids, which gives
    // "[0,0][V][, , 0]".
    EXPECT_EQ(DebugOutputOf([] { zvclogger_tips2console("open file error:%d", 2); }),
              "[0,0][V][, , 0]:open file error:2\n");
    zvclogger_info info = {ZVLOG_ERROR, "",  "src\\Impl", "void __thiscall Impl::start(int)",
                           120,         0,   0,           5120,
                           6248,        6248};
    // The full signature shrinks to "start" and the backslashed path to "Impl". The ids print as
    // unsigned decimals.
    EXPECT_EQ(DebugOutputOf([&] { zvclogger_consolelog(&info, "text"); }),
              "[5120,6248][E][Impl, start, 120]:text\n");
    unsetenv("PAVOK_DEBUG_OUTPUT");
}

std::mutex g_cleaned_lock;
std::set<void*> g_cleaned;

// The cleanup handed to the slot. It records each value it receives so the test can see which
// values were handed over.
void Clean(void* value) {
    std::lock_guard<std::mutex> guard(g_cleaned_lock);
    g_cleaned.insert(value);
}

// Three threads use the slot: the test thread keeps &mine; one thread ends holding &ended; one
// sets &cleared and then null. Only &ended is expected at the cleanup. Neither the replaced
// &cleared nor the live thread's &mine is ever passed to Clean.
TEST(TlsSlot, SweepHandsValuesOfEndedThreadsToTheCleanup) {
    ZVCTlsSlot slot(&Clean);
    int mine = 0, ended = 0, cleared = 0;
    slot.set(&mine);
    std::thread([&] {
        EXPECT_EQ(slot.get(), nullptr);
        slot.set(&ended);
        EXPECT_EQ(slot.get(), &ended);
    }).join();
    std::thread([&] {
        slot.set(&cleared);
        slot.set(nullptr);
    }).join();
    EXPECT_EQ(slot.get(), &mine);

    ZVCTlsSlot::SweepEndedThreads();
    {
        std::lock_guard<std::mutex> guard(g_cleaned_lock);
        EXPECT_EQ(g_cleaned, std::set<void*>{&ended});
    }
    // Handed over once: a second sweep finds nothing more.
    ZVCTlsSlot::SweepEndedThreads();
    std::lock_guard<std::mutex> guard(g_cleaned_lock);
    EXPECT_EQ(g_cleaned.size(), 1u);
    EXPECT_EQ(slot.get(), &mine);
}

}  // namespace
