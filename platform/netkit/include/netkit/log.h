// The kit's log. A line is formatted as "[LEVEL:file(line)] text" and handed
// to the hook the host installed; the hook returns true when it took the
// line, else (or without a hook) the line goes to standard error. Lines
// below the minimum level are dropped before formatting.
#pragma once

#include <cstddef>
#include <string>

namespace netkit {

enum LogSeverity : int {
    LOG_INFO = 0,
    LOG_WARNING = 1,
    LOG_ERROR = 2,
    LOG_FATAL = 3,
};

// severity, source file, line, offset of the text after the line's head,
// the whole line.
using LogMessageHandler = bool (*)(int severity, const char* file, int line, size_t message_start,
                                   const std::string& line_text);

void SetLogMessageHandler(LogMessageHandler handler);
LogMessageHandler GetLogMessageHandler();
void SetMinLogLevel(int level);
int GetMinLogLevel();

void LogMessage(int severity, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace netkit

#define NETKIT_LOG(severity, ...) \
    ::netkit::LogMessage(::netkit::severity, __FILE__, __LINE__, __VA_ARGS__)
