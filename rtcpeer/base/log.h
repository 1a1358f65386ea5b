// The library's one logging facility: six levels, a replaceable sink and a
// threshold, shared by every session of the process.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace rtcpeer {

enum LogLevel : int {
    kLogCrit = 0,
    kLogError = 1,
    kLogWarning = 2,
    kLogNotice = 3,
    kLogInfo = 4,
    kLogDebug = 5,
};

// Receives every record that passes the threshold.
using LogSink = void (*)(int level, const char* file, int line, const char* function,
                         const char* format, va_list args);

// The host's log function (registered through the library's exports).
using AppLogFunc = void (*)(int level, const char* text);

// Longest text handed to the host, without its terminating zero.
constexpr int kAppLogMaxChars = 4095;
// Longest message the console sink writes.
constexpr int kConsoleMaxChars = 5120;

// "CRIT" ... "DEBUG"; "UNKNOWN" for a level outside 0..5.
const char* LogLevelName(int level);

void LogPrint(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void LogPrintV(int level, const char* file, int line, const char* function, const char* format,
               va_list args);

void SetLogSink(LogSink sink);
LogSink GetLogSink();
void SetLogThreshold(uint32_t level);
uint32_t GetLogThreshold();
bool LogLevelPasses(int level);

// Formats into a buffer of its own (at most 4,095 characters) and hands level
// and text to the host's log function, or writes the text to standard output
// when the host has none.
void AppLogPrint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SetAppLogFunc(AppLogFunc func);
AppLogFunc GetAppLogFunc();

// The initial sink: "[date time.ms][LEVEL][file]:line [function]:message\r\n"
// on standard output.
void LogSinkToConsole(int level, const char* file, int line, const char* function,
                      const char* format, va_list args);
// The sink installed for a host: "[file]:line [function]:message\r\n" through
// AppLogPrint, the text passed on unchanged.
void LogSinkToHost(int level, const char* file, int line, const char* function, const char* format,
                   va_list args);

// The qualified name of a function ("rtcpeer::SdpProcess::ProcessSdp") taken
// from the compiler's pretty function text, for log records.
class LogFunctionName {
public:
    explicit LogFunctionName(const char* pretty_function);
    const char* c_str() const { return name_; }

private:
    char name_[160];
};

// One line of code that logs what a peer sent (a refused message, a broken
// packet): a peer that floods us must not flood the host's log. Per second,
// the first kRemoteLogBurst lines of a site are written and the rest only
// counted; the count is written when the second is over, with the next line
// of the site or from a session's once-a-second work. All sites share one
// lock, taken only when such a line is logged.
class RemoteLogLimit {
public:
    static constexpr uint32_t kRemoteLogBurst = 5;
    static constexpr int64_t kRemoteLogWindowMs = 1000;

    RemoteLogLimit(const char* file, int line, int level);
    ~RemoteLogLimit();
    RemoteLogLimit(const RemoteLogLimit&) = delete;
    RemoteLogLimit& operator=(const RemoteLogLimit&) = delete;
    // Whether a line may be written at `now`; *held_back gets the count of a
    // window that ended with lines held back (to be written first), else 0.
    bool Admit(int64_t now, const char* function, uint32_t* held_back);
    // The count of a window that ended by `now` with lines held back, which
    // no later line reported; 0 when there is none.
    uint32_t TakeEnded(int64_t now);

    const char* file() const { return file_; }
    int line() const { return line_; }
    int level() const { return level_; }
    const char* function() const { return function_; }

private:
    friend void ReportHeldBackRemoteLogs(int64_t now);
    friend void ResetRemoteLogLimits();
    uint32_t TakeEndedLocked(int64_t now);

    const char* file_;
    int line_;
    int level_;
    char function_[160] = {};
    bool window_open_ = false;
    int64_t window_start_ = 0;
    uint32_t written_ = 0;
    uint32_t held_ = 0;
    RemoteLogLimit* next_ = nullptr;
};

// Writes the held-back counts of every site whose second is over.
void ReportHeldBackRemoteLogs(int64_t now);
// Forgets every site's window (a test that counts lines starts afresh).
void ResetRemoteLogLimits();
// The clock of the limits: the library clock.
int64_t RemoteLogNow();

}  // namespace rtcpeer

#define RTC_LOG(level, ...)                                                              \
    do {                                                                                 \
        if (::rtcpeer::LogLevelPasses(level)) {                                          \
            ::rtcpeer::LogPrint(level, __FILE__, __LINE__,                               \
                                ::rtcpeer::LogFunctionName(__PRETTY_FUNCTION__).c_str(), \
                                __VA_ARGS__);                                            \
        }                                                                                \
    } while (0)

// RTC_LOG for lines caused by what a peer sent: limited per site (above).
#define RTC_LOG_REMOTE(level, ...)                                                                 \
    do {                                                                                           \
        if (::rtcpeer::LogLevelPasses(level)) {                                                    \
            static ::rtcpeer::RemoteLogLimit rtc_remote_limit(__FILE__, __LINE__, level);          \
            const ::rtcpeer::LogFunctionName rtc_function(__PRETTY_FUNCTION__);                    \
            uint32_t rtc_held_back = 0;                                                            \
            const bool rtc_admitted = rtc_remote_limit.Admit(                                      \
                ::rtcpeer::RemoteLogNow(), rtc_function.c_str(), &rtc_held_back);                  \
            if (rtc_held_back != 0) {                                                              \
                ::rtcpeer::LogPrint(level, __FILE__, __LINE__, rtc_function.c_str(),               \
                                    "%u more lines like this one held back in a second",           \
                                    static_cast<unsigned>(rtc_held_back));                         \
            }                                                                                      \
            if (rtc_admitted) {                                                                    \
                ::rtcpeer::LogPrint(level, __FILE__, __LINE__, rtc_function.c_str(), __VA_ARGS__); \
            }                                                                                      \
        }                                                                                          \
    } while (0)
