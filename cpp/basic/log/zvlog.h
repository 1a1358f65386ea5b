// The SDK's log call and its record. Every object of the SDK logs through
// zvf_log with a level, its source file, line, qualified function name and a
// printf format; nothing is formatted or stored before the log is opened
// (zvInitLog), and no log call fails towards its caller or changes errno.
// Lines are stored and written by the appender (zvlog_appender.h).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#define BRINDO_EXPORT __attribute__((visibility("default")))

// Levels; their letters in a line are V, D, I, W, E and F.
enum {
    ZVLOG_VERBOSE = 0,
    ZVLOG_DEBUG = 1,
    ZVLOG_INFO = 2,
    ZVLOG_WARN = 3,
    ZVLOG_ERROR = 4,
    ZVLOG_FATAL = 5,
};

// One log call, built on the caller's stack.
struct zvclogger_info {
    int level;
    const char* tag;
    const char* filename;
    const char* func_name;
    int line;
    int32_t tv_sec;  // seconds since 1970, never below 0
    int32_t tv_usec;
    int64_t pid;      // -1 until filled
    int64_t tid;      // -1 until filled
    int64_t maintid;  // -1 until filled
};

// Sizes of the formatting buffers; longer output is cut.
constexpr int kZvLogTextSize = 16 * 1024;
constexpr int kZvAssertTextSize = 4 * 1024;

// Records below this level are dropped before formatting: 6 (everything)
// until the log is opened, then 0.
int zvclogger_min_level();
void zvclogger_set_min_level(int level);
// The debugger copy of every record; off at load (nothing turns it on but
// the tests).
extern std::atomic<bool> zvclogger_console_enabled;

int zvf_log(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

extern "C" BRINDO_EXPORT int zvf_assert(const char* file, int line, const char* function,
                                        const char* expression);
int zvf_assert_msg(const char* file, int line, const char* function, const char* expression,
                   const char* format, ...) __attribute__((format(printf, 5, 6)));

// A log call naming the calling place.
#define ZVLOG(level, ...) zvf_log((level), __FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)

#define ZVF_ASSERT(expression) ((expression) ? 0 : zvf_assert(__FILE__, __LINE__, "", #expression))

// The stage between the callers and the installed appender: fills the
// record's ids and hands it on; drops everything while no appender is
// installed.
using zvclogger_appender_func = void (*)(const zvclogger_info* info, const char* log);
void zvclogger_set_appender(zvclogger_appender_func appender);
int zvclogger_write(zvclogger_info* info, const char* log);

class ZVCPtrBuffer;
// Appends one line for the record (may be null: the text alone) and the
// text (may be null) at the buffer's position.
void zvclogger_formatlog(const zvclogger_info* info, const char* log, ZVCPtrBuffer& buffer);
// The short function name of a line, into 128 bytes.
void zvclogger_funcname(const char* function, char* out);
// The level letter ("F" for levels out of range).
const char* zvclogger_level_letter(int level);
// The part of a source path a line shows: after the last backslash, else
// after the last slash, else the whole path; the whole path too when
// nothing follows its last separator.
const char* zvclogger_file_basename(const char* path);

// The debugger copy of a record, and the appender's own notes, which go
// only there.
void zvclogger_consolelog(const zvclogger_info* info, const char* log);
void zvclogger_tips2console(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The current time in a record's two fields.
void zvclogger_fill_time(zvclogger_info* info);
