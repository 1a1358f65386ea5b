#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "quillon/LogLevel.h"

namespace qln {

// The SDK's process-wide log. Entries below the minimum level are dropped;
// the rest are formatted and handed to the host's delegate, or, without one,
// to the default sink (standard error, only while the environment variable
// PAVOK_DEBUG_OUTPUT is set to something other than "0": the stand-in for a
// debugger's output channel; entries logged as shown always).
class Logger {
public:
    using Delegate = std::function<void(int level, const char* file, int line, const char* function,
                                        const void* context, const char* text)>;

    // Size of the text buffer; the text itself is cut at kTextBufferSize - 2
    // characters.
    static constexpr size_t kTextBufferSize = 2048;
    static constexpr size_t kMaxTextLength = kTextBufferSize - 2;
    static constexpr size_t kLineBufferSize = 4096;

    // The shared logger, tagged "Quillon". It is never destroyed, so threads
    // that still log while the process exits find it intact.
    static Logger& GetInstance();
    // A separate logger of its own whose tag is set to `tag` on every call.
    static Logger& GetInstance(const std::string& tag);

    void Log(int level, const char* file, int line, const char* function, const void* context,
             const char* format, ...) __attribute__((format(printf, 7, 8)));
    void LogV(int level, const char* file, int line, const char* function, const void* context,
              const char* format, va_list args) __attribute__((format(printf, 7, 0)));
    // For the few entries a host must see even without a delegate or the
    // debug switch (a start-up that cannot work, which would otherwise look
    // like a blank picture): without a delegate they always reach standard
    // error. The minimum level still applies.
    void LogVShown(int level, const char* file, int line, const char* function, const char* format,
                   va_list args) __attribute__((format(printf, 6, 0)));

    void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
    int GetLevel() const { return level_.load(std::memory_order_relaxed); }
    bool Passes(int level) const { return level >= GetLevel(); }

    // An empty function object sends later entries to the default sink again.
    // Safe to call while other threads log: an entry already being delivered
    // finishes with the delegate it started with.
    void SetDelegate(Delegate delegate);
    // Meant to be set before other threads log.
    void SetTag(const std::string& tag) { tag_ = tag; }
    const std::string& GetTag() const { return tag_; }

    // Printed name of a level ("Debug" ... "Error", "Unknown" for others).
    static const char* LevelName(int level);
    // The part of `path` after its last backslash; the whole path without one.
    static const char* ShortFileName(const char* path);
    // Writes the default sink's line for a local time given as broken-down
    // fields; returns the length written (cut to fit `size`).
    static size_t FormatLine(char* out, size_t size, const struct tm& local, int millis,
                             const char* tag, int level, const char* file, int line,
                             const char* text);

private:
    explicit Logger(std::string tag) : tag_(std::move(tag)) {}
    void Deliver(int level, const char* file, int line, const char* function, const void* context,
                 bool shown, const char* format, va_list args)
        __attribute__((format(printf, 8, 0)));
    void WriteDefaultSink(int level, const char* file, int line, const char* text);

    std::shared_ptr<const Delegate> delegate_;
    std::atomic<int> level_{kLogLevelDebug};
    std::string tag_;
};

namespace detail {
// Copies the qualified name ("qln::Thread::Start") out of a compiler's
// decorated function signature into `out`.
void QualifiedFunctionName(const char* pretty, char* out, size_t size);
void LogFromSource(int level, const char* file, int line, const char* pretty_function,
                   const char* format, ...) __attribute__((format(printf, 5, 6)));
void LogShownFromSource(int level, const char* file, int line, const char* pretty_function,
                        const char* format, ...) __attribute__((format(printf, 5, 6)));
}  // namespace detail

}  // namespace qln

// Log through the shared logger with this source position; the arguments are
// not evaluated when the level is filtered out.
#define QLN_LOG(level, ...)                                                                \
    do {                                                                                   \
        if (::qln::Logger::GetInstance().Passes(level))                                    \
            ::qln::detail::LogFromSource((level), __FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                         __VA_ARGS__);                                     \
    } while (0)
// An entry that reaches standard error without a delegate, whatever the
// debug switch says (Logger::LogVShown).
#define QLN_LOG_SHOWN(level, ...)                                                               \
    do {                                                                                        \
        if (::qln::Logger::GetInstance().Passes(level))                                         \
            ::qln::detail::LogShownFromSource((level), __FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                              __VA_ARGS__);                                     \
    } while (0)
#define QLN_LOGD(...) QLN_LOG(kLogLevelDebug, __VA_ARGS__)
#define QLN_LOGI(...) QLN_LOG(kLogLevelInfo, __VA_ARGS__)
#define QLN_LOGEV(...) QLN_LOG(kLogLevelEvent, __VA_ARGS__)
#define QLN_LOGW(...) QLN_LOG(kLogLevelWarning, __VA_ARGS__)
#define QLN_LOGE(...) QLN_LOG(kLogLevelError, __VA_ARGS__)
