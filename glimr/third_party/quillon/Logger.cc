/*
 * Filters, formats and routes log entries. The macros pass a source position and a name cut out of
 * the decorated signature; Deliver formats the text into a fixed buffer and hands it to the
 * delegate or, only for shown entries or with the debug switch on, to WriteDefaultSink. The
 * delegate is swapped through an atomic shared pointer, so logging threads take no lock for it;
 * the default sink takes one mutex per finished line.
 */
#include "quillon/Logger.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace qln {

namespace {

// Serialises whole lines of the default sink. Never destroyed, like the
// loggers themselves.
std::mutex& SinkMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Read on every default-sink entry, so the switch follows the environment as it is at that moment;
// an empty value counts as unset.
bool DebugOutputEnabled() {
    const char* value = std::getenv("PAVOK_DEBUG_OUTPUT");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

Logger& Logger::GetInstance() {
    static Logger* shared = new Logger("Quillon");
    return *shared;
}

Logger& Logger::GetInstance(const std::string& tag) {
    // All tagged callers share this one logger, so its tag is whatever the last call set.
    static Logger* tagged = new Logger("");
    tagged->SetTag(tag);
    return *tagged;
}

void Logger::SetDelegate(Delegate delegate) {
    std::shared_ptr<const Delegate> next;
    // An empty function object is stored as a null pointer, which is what Deliver tests for.
    if (delegate)
        next = std::make_shared<const Delegate>(std::move(delegate));
    std::atomic_store(&delegate_, std::move(next));
}

const char* Logger::LevelName(int level) {
    switch (level) {
        case kLogLevelDebug:
            return "Debug";
        case kLogLevelInfo:
            return "Info";
        case kLogLevelEvent:
            return "Event";
        case kLogLevelWarning:
            return "Warning";
        case kLogLevelError:
            return "Error";
        default:
            return "Unknown";
    }
}

const char* Logger::ShortFileName(const char* path) {
    if (path == nullptr)
        return "";
    const char* cut = std::strrchr(path, '\\');
    return cut != nullptr ? cut + 1 : path;
}

void Logger::Log(int level, const char* file, int line, const char* function, const void* context,
                 const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(level, file, line, function, context, format, args);
    va_end(args);
}

void Logger::LogV(int level, const char* file, int line, const char* function, const void* context,
                  const char* format, va_list args) {
    Deliver(level, file, line, function, context, false, format, args);
}

void Logger::LogVShown(int level, const char* file, int line, const char* function,
                       const char* format, va_list args) {
    Deliver(level, file, line, function, nullptr, true, format, args);
}

void Logger::Deliver(int level, const char* file, int line, const char* function,
                     const void* context, bool shown, const char* format, va_list args) {
    // Checked again here because Log and LogV can be called directly, without the macros' test.
    if (!Passes(level))
        return;

    char text[kTextBufferSize];
    std::memset(text, 0, sizeof text);
    // With a null format the zeroed buffer stays an empty string.
    if (format != nullptr)
        std::vsnprintf(text, kTextBufferSize - 1, format, args);

    const char* short_file = ShortFileName(file);
    if (function == nullptr)
        function = "";

    std::shared_ptr<const Delegate> delegate = std::atomic_load(&delegate_);
    if (delegate) {
        (*delegate)(level, short_file, line, function, context, text);
        return;
    }
    if (shown || DebugOutputEnabled())
        WriteDefaultSink(level, short_file, line, text);
}

size_t Logger::FormatLine(char* out, size_t size, const struct tm& local, int millis,
                          const char* tag, int level, const char* file, int line,
                          const char* text) {
    if (size == 0)
        return 0;
    char date[64];
    // A failed date format leaves the date empty rather than undefined.
    if (std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local) == 0)
        date[0] = '\0';
    int n = std::snprintf(out, size, "%s.%d %s[%s][%s][%d]%s\n", date, millis * 1000, tag,
                          LevelName(level), file, line, text);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    // The result is clamped to what fits: with size 10 and a 25-character line, snprintf reports
    // 25 and this returns 9.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void Logger::WriteDefaultSink(int level, const char* file, int line, const char* text) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);

    char buffer[kLineBufferSize];
    // The line is formatted before the lock is taken, so only the write and the flush are
    // serialised and lines from several threads do not interleave.
    size_t length = FormatLine(buffer, sizeof buffer, local, static_cast<int>(now.tv_usec / 1000),
                               tag_.c_str(), level, file, line, text);
    if (length == 0)
        return;
    std::lock_guard<std::mutex> lock(SinkMutex());
    std::fwrite(buffer, 1, length, stderr);
    std::fflush(stderr);
}

namespace detail {

// Example: "void qln::Thread::Start(int)" ends at the parenthesis and starts after "void ", giving
// "qln::Thread::Start"; a name with no blank before it, such as a constructor's, starts at the
// beginning.
void QualifiedFunctionName(const char* pretty, char* out, size_t size) {
    if (size == 0)
        return;
    out[0] = '\0';
    if (pretty == nullptr)
        return;

    // Clang spells an unnamed namespace "(anonymous namespace)", GCC
    // "{anonymous}": the names take GCC's spelling whichever compiler built
    // them, which has neither the blank nor the parenthesis the cuts below
    // look for.
    static const char kClangAnonymous[] = "(anonymous namespace)";
    std::string respelt;
    if (std::strstr(pretty, kClangAnonymous) != nullptr) {
        respelt = pretty;
        // The search restarts at the replaced spot, which now holds the shorter spelling and so
        // cannot match again.
        for (size_t at = respelt.find(kClangAnonymous); at != std::string::npos;
             at = respelt.find(kClangAnonymous, at))
            respelt.replace(at, sizeof kClangAnonymous - 1, "{anonymous}");
        pretty = respelt.c_str();
    }

    // The name ends at the opening parenthesis of the parameter list (the
    // first one outside template arguments; "operator()" names its own).
    const char* end = nullptr;
    int depth = 0;
    for (const char* c = pretty; *c != '\0'; ++c) {
        // Counting depth keeps a parenthesis inside template arguments, as in "f<void (int)>",
        // from ending the name.
        if (*c == '<') {
            ++depth;
        } else if (*c == '>') {
            if (depth > 0)
                --depth;
        } else if (*c == '(' && depth == 0) {
            // For "void X::operator()(int)" the first parenthesis follows "operator" and is
            // followed by ')', so both are skipped and the name ends at the next parenthesis.
            if (c - pretty >= 8 && std::strncmp(c - 8, "operator", 8) == 0 && c[1] == ')') {
                ++c;
                continue;
            }
            end = c;
            break;
        }
    }
    if (end == nullptr)
        end = pretty + std::strlen(pretty);

    // It starts after the last blank outside template arguments (the blank
    // that follows the return type).
    const char* begin = pretty;
    depth = 0;
    for (const char* c = end; c > pretty; --c) {
        char ch = c[-1];
        if (ch == '>') {
            ++depth;
        } else if (ch == '<') {
            if (depth > 0)
                --depth;
        } else if (ch == ' ' && depth == 0) {
            begin = c;
            break;
        }
    }
    size_t length = static_cast<size_t>(end - begin);
    // A longer name is cut to size - 1 characters, keeping room for the terminator.
    if (length >= size)
        length = size - 1;
    std::memcpy(out, begin, length);
    out[length] = '\0';
}

void LogFromSource(int level, const char* file, int line, const char* pretty_function,
                   const char* format, ...) {
    // Names longer than 255 characters are cut to fit this buffer.
    char function[256];
    QualifiedFunctionName(pretty_function, function, sizeof function);
    va_list args;
    va_start(args, format);
    // Goes through the shared logger, with no context.
    Logger::GetInstance().LogV(level, file, line, function, nullptr, format, args);
    va_end(args);
}

void LogShownFromSource(int level, const char* file, int line, const char* pretty_function,
                        const char* format, ...) {
    char function[256];
    QualifiedFunctionName(pretty_function, function, sizeof function);
    va_list args;
    va_start(args, format);
    Logger::GetInstance().LogVShown(level, file, line, function, format, args);
    va_end(args);
}

}  // namespace detail

}  // namespace qln
