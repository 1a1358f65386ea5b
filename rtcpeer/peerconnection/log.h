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

}  // namespace rtcpeer

#define RTC_LOG(level, ...)                                                              \
    do {                                                                                 \
        if (::rtcpeer::LogLevelPasses(level)) {                                          \
            ::rtcpeer::LogPrint(level, __FILE__, __LINE__,                               \
                                ::rtcpeer::LogFunctionName(__PRETTY_FUNCTION__).c_str(), \
                                __VA_ARGS__);                                            \
        }                                                                                \
    } while (0)
