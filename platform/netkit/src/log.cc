/*
 * Formats log lines and routes them. A message below the minimum level is dropped; the rest get a
 * "[SEVERITY:file(line)] " head and go to the installed handler. They reach stderr only when no
 * handler is set or the handler returns false. Handler and level are atomics, so any thread may
 * change them while others log.
 */
#include "netkit/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <atomic>

namespace netkit {

namespace {
std::atomic<LogMessageHandler> g_handler{nullptr};
std::atomic<int> g_min_level{LOG_INFO};
// Lines are formatted into this much at most; the hook may cut further.
constexpr size_t kMaxLine = 4096;

const char* SeverityName(int severity) {
    switch (severity) {
        case LOG_INFO:
            return "INFO";
        case LOG_WARNING:
            return "WARNING";
        case LOG_ERROR:
            return "ERROR";
        default:
            // Any level other than the three named ones prints as FATAL.
            return "FATAL";
    }
}

const char* BaseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}
}  // namespace

void SetLogMessageHandler(LogMessageHandler handler) {
    g_handler.store(handler);
}

LogMessageHandler GetLogMessageHandler() {
    return g_handler.load();
}

void SetMinLogLevel(int level) {
    g_min_level.store(level);
}

int GetMinLogLevel() {
    return g_min_level.load();
}

void LogMessage(int severity, const char* file, int line, const char* format, ...) {
    if (severity < g_min_level.load())
        return;
    char text[kMaxLine];
    int head =
        snprintf(text, sizeof(text), "[%s:%s(%d)] ", SeverityName(severity), BaseName(file), line);
    // If the head failed or filled the whole buffer, the message is written from the start of the
    // buffer over it, and the handler is told the head is 0 bytes long.
    if (head < 0 || static_cast<size_t>(head) >= sizeof(text))
        head = 0;
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the message to what remains of kMaxLine, terminator included.
    vsnprintf(text + head, sizeof(text) - head, format, args);
    va_end(args);
    std::string whole(text);
    LogMessageHandler handler = g_handler.load();
    if (handler && handler(severity, file, line, static_cast<size_t>(head), whole))
        return;
    fprintf(stderr, "%s\n", whole.c_str());
}

}  // namespace netkit
