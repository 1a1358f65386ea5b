/*
 * Bridges the graphics kit's callback interface to one SDK instance. Fatal reports are logged,
 * passed to the host's callback when there is one, and then mark the instance failed. Traces get a
 * "file (line): " prefix and are formatted into a stack buffer, or into a heap buffer sized to fit
 * when the text is longer. Screen shots are passed to the host. Profiler, cache and capture calls
 * are no-ops.
 */
#include "InternalCallBack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quillon/Logger.h"

namespace glimr {

namespace {

constexpr size_t kTraceBufferSize = 2048;

// Only backslashes are cut, so "a\b\c.cpp" gives "c.cpp" but a path with forward slashes is
// returned whole. A null path gives "".
const char* afterLastBackslash(const char* path) {
    if (path == nullptr)
        return "";
    const char* cut = std::strrchr(path, '\\');
    return cut != nullptr ? cut + 1 : path;
}

}  // namespace

InternalCallBack::~InternalCallBack() = default;

void InternalCallBack::fatal(const char* filePath, uint16_t line, bgfx::Fatal::Enum code,
                             const char* message) {
    QLN_LOGE("Fatal error: 0x%08x: %s", unsigned(code), message != nullptr ? message : "");
    // Without a host the report is only logged, but the instance is still marked failed.
    if (host_ != nullptr)
        host_->fatal(filePath, line, int32_t(code), message);
    // No orderly continuation is known after any fatal report, the debug
    // check included: the instance stops drawing.
    failed_ = true;
}

void InternalCallBack::traceVargs(const char* filePath, uint16_t line, const char* format,
                                  va_list args) {
    char buffer[kTraceBufferSize];
    const int prefix =
        std::snprintf(buffer, sizeof(buffer), "%s (%d): ", afterLastBackslash(filePath), line);
    if (prefix < 0 || format == nullptr)
        return;
    // The first vsnprintf consumes args, so the second formatting pass needs its own copy.
    va_list again;
    va_copy(again, args);
    // snprintf returns the length it wanted, not the length it wrote, so a long file name could
    // push the body's start past the buffer without this clamp.
    const size_t used = std::min(size_t(prefix), sizeof(buffer) - 1);
    const int body = std::vsnprintf(buffer + used, sizeof(buffer) - used, format, args);
    // body is the full length the text needed. For example, a prefix of 20 and a body of 3000 give
    // a second buffer of 3021 bytes, including the terminator.
    if (body >= 0 && used + size_t(body) >= sizeof(buffer)) {
        // Longer than the buffer: format it again into one of the size it
        // needs.
        std::vector<char> longer(size_t(prefix) + size_t(body) + 1);
        std::snprintf(longer.data(), longer.size(), "%s (%d): ", afterLastBackslash(filePath),
                      line);
        std::vsnprintf(longer.data() + prefix, longer.size() - size_t(prefix), format, again);
        va_end(again);
        QLN_LOGD("%s", longer.data());
        return;
    }
    va_end(again);
    QLN_LOGD("%s", buffer);
}

void InternalCallBack::screenShot(const char* path, uint32_t width, uint32_t height, uint32_t pitch,
                                  const void* data, uint32_t size, bool yflip) {
    if (host_ != nullptr)
        host_->screenShot(path, width, height, pitch, data, size, yflip);
}

}  // namespace glimr
