#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace rtcpeer {

namespace {

// Process-wide; relaxed atomics so that a host thread replacing them while a
// session's thread logs is not a data race.
std::atomic<LogSink> g_sink{LogSinkToConsole};
std::atomic<uint32_t> g_threshold{kLogInfo};
std::atomic<AppLogFunc> g_app_log{nullptr};

const char* const kLevelNames[] = {"CRIT", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};

// The limits of lines caused by remote input: one lock and one list for all
// sites. The lock lives as long as the process (sites are function statics
// that leave the list when the process ends), so it is never destroyed.
std::mutex& RemoteLimitMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
RemoteLogLimit* g_remote_limits = nullptr;

const char* AfterLast(const char* path, const char* separators) {
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (std::strchr(separators, *p)) {
            name = p + 1;
        }
    }
    return name;
}

}  // namespace

const char* LogLevelName(int level) {
    if (level < 0 || level > kLogDebug) {
        return "UNKNOWN";
    }
    return kLevelNames[level];
}

bool LogLevelPasses(int level) {
    return static_cast<int64_t>(level) <=
           static_cast<int64_t>(g_threshold.load(std::memory_order_relaxed));
}

void LogPrintV(int level, const char* file, int line, const char* function, const char* format,
               va_list args) {
    if (!LogLevelPasses(level)) {
        return;
    }
    LogSink sink = g_sink.load(std::memory_order_relaxed);
    if (sink) {
        sink(level, file ? file : "", line, function ? function : "", format ? format : "", args);
    }
}

void LogPrint(int level, const char* file, int line, const char* function, const char* format,
              ...) {
    va_list args;
    va_start(args, format);
    LogPrintV(level, file, line, function, format, args);
    va_end(args);
}

void SetLogSink(LogSink sink) {
    g_sink.store(sink, std::memory_order_relaxed);
}

LogSink GetLogSink() {
    return g_sink.load(std::memory_order_relaxed);
}

void SetLogThreshold(uint32_t level) {
    g_threshold.store(level, std::memory_order_relaxed);
}

uint32_t GetLogThreshold() {
    return g_threshold.load(std::memory_order_relaxed);
}

void SetAppLogFunc(AppLogFunc func) {
    g_app_log.store(func, std::memory_order_relaxed);
}

AppLogFunc GetAppLogFunc() {
    return g_app_log.load(std::memory_order_relaxed);
}

void AppLogPrint(int level, const char* format, ...) {
    // A buffer per call: lines of sessions logging on different threads never mix.
    char text[kAppLogMaxChars + 1] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    AppLogFunc host = g_app_log.load(std::memory_order_relaxed);
    if (host) {
        host(level, text);
    } else {
        std::fputs(text, stdout);
    }
}

void LogSinkToConsole(int level, const char* file, int line, const char* function,
                      const char* format, va_list args) {
    char message[kConsoleMaxChars + 1];
    std::vsnprintf(message, sizeof(message), format, args);
    // Paths of this platform use "/", those the original sources were built
    // from "\\": either ends the folder part.
    const char* name = AfterLast(file, "\\/");
    int64_t now = GetTimeMs();
    std::string when = FormatTimeString(now);
    std::printf("[%s.%d][%s][%s]:%d [%s]:%s\r\n", when.c_str(), static_cast<int>(now % 1000),
                LogLevelName(level), name, line, function, message);
}

void LogSinkToHost(int level, const char* file, int line, const char* function, const char* format,
                   va_list args) {
    char message[kAppLogMaxChars + 1];
    std::vsnprintf(message, sizeof(message), format, args);
    const char* name = AfterLast(file, "/");
    // The composed line is passed as an argument, never as a format: a "%" in
    // the message reaches the host as it is.
    AppLogPrint(level, "[%s]:%d [%s]:%s\r\n", name, line, function, message);
}

RemoteLogLimit::RemoteLogLimit(const char* file, int line, int level)
    : file_(file), line_(line), level_(level) {
    std::lock_guard<std::mutex> lock(RemoteLimitMutex());
    next_ = g_remote_limits;
    g_remote_limits = this;
}

RemoteLogLimit::~RemoteLogLimit() {
    std::lock_guard<std::mutex> lock(RemoteLimitMutex());
    for (RemoteLogLimit** link = &g_remote_limits; *link != nullptr; link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            break;
        }
    }
}

bool RemoteLogLimit::Admit(int64_t now, const char* function, uint32_t* held_back) {
    std::lock_guard<std::mutex> lock(RemoteLimitMutex());
    if (function_[0] == '\0' && function != nullptr) {
        std::snprintf(function_, sizeof(function_), "%s", function);
    }
    *held_back = TakeEndedLocked(now);
    if (!window_open_) {
        window_open_ = true;
        window_start_ = now;
        written_ = 0;
        held_ = 0;
    }
    if (written_ < kRemoteLogBurst) {
        ++written_;
        return true;
    }
    ++held_;
    return false;
}

uint32_t RemoteLogLimit::TakeEnded(int64_t now) {
    std::lock_guard<std::mutex> lock(RemoteLimitMutex());
    return TakeEndedLocked(now);
}

// A clock that steps back ends the window too: nothing is held for longer
// than a second of either direction.
uint32_t RemoteLogLimit::TakeEndedLocked(int64_t now) {
    if (!window_open_ || (now - window_start_ < kRemoteLogWindowMs && now >= window_start_)) {
        return 0;
    }
    const uint32_t held = held_;
    window_open_ = false;
    written_ = 0;
    held_ = 0;
    return held;
}

void ReportHeldBackRemoteLogs(int64_t now) {
    struct Count {
        const RemoteLogLimit* site;
        uint32_t held;
    };
    std::vector<Count> counts;
    {
        std::lock_guard<std::mutex> lock(RemoteLimitMutex());
        for (RemoteLogLimit* site = g_remote_limits; site != nullptr; site = site->next_) {
            const uint32_t held = site->TakeEndedLocked(now);
            if (held != 0) {
                counts.push_back({site, held});
            }
        }
    }
    // Written outside the lock: a host's log function may take its own.
    for (const auto& c : counts) {
        LogPrint(c.site->level(), c.site->file(), c.site->line(), c.site->function(),
                 "%u more lines like this one held back in a second",
                 static_cast<unsigned>(c.held));
    }
}

void ResetRemoteLogLimits() {
    std::lock_guard<std::mutex> lock(RemoteLimitMutex());
    for (RemoteLogLimit* site = g_remote_limits; site != nullptr; site = site->next_) {
        site->window_open_ = false;
        site->written_ = 0;
        site->held_ = 0;
    }
}

int64_t RemoteLogNow() {
    return GetTimeMs();
}

LogFunctionName::LogFunctionName(const char* pretty) {
    name_[0] = '\0';
    if (!pretty) {
        return;
    }
    // The name ends at the "(" that opens the parameter list: the one
    // matching the last ")" (before a template's " [with ...]" note). It
    // starts after the last blank before it outside template arguments and
    // parentheses (the blank after the return type; constructors have none).
    std::string text(pretty);
    size_t with = text.find(" [with ");
    if (with != std::string::npos) {
        text.resize(with);
    }
    // Inside a lambda: the enclosing function's name.
    size_t lambda = text.find("::<lambda");
    if (lambda != std::string::npos) {
        text.resize(lambda);
    }
    size_t end = text.size();
    size_t close = text.rfind(')');
    if (close != std::string::npos) {
        int parens = 0;
        for (size_t i = close + 1; i > 0; --i) {
            char c = text[i - 1];
            if (c == ')') {
                ++parens;
            } else if (c == '(' && --parens == 0) {
                end = i - 1;
                break;
            }
        }
    }
    size_t start = 0;
    int angles = 0;
    int parens = 0;
    for (size_t i = end; i > 0; --i) {
        char c = text[i - 1];
        if (c == '>') {
            ++angles;
        } else if (c == '<' && angles > 0) {
            --angles;
        } else if (c == ')') {
            ++parens;
        } else if (c == '(' && parens > 0) {
            --parens;
        } else if (c == ' ' && angles == 0 && parens == 0) {
            start = i;
            break;
        }
    }
    size_t n = end - start;
    if (n >= sizeof(name_)) {
        n = sizeof(name_) - 1;
    }
    std::memcpy(name_, text.data() + start, n);
    name_[n] = '\0';
}

}  // namespace rtcpeer
