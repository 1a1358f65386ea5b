// Log lines of the filter and of the SDK in the core's log, and the check
// that keeps names from the settings inside their resource folders.
#include "glimr_log.h"

#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Longest text of one line; the SDK's own texts are shorter (2046).
constexpr size_t kLineMax = 4096;

const char* levelTag(int level) {
    switch (level) {
        case LOG_ERROR:
            return "[error]";
        case LOG_WARNING:
            return "[warn]";
        default:
            return "[info]";
    }
}

const char* afterLast(const char* path, char separator) {
    if (path == nullptr)
        return "";
    const char* cut = std::strrchr(path, separator);
    return cut != nullptr ? cut + 1 : path;
}

}  // namespace

void glimr_plugin_log(int level, const char* file, int line, const char* function,
                      const char* format, ...) {
    char text[kLineMax];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Our own files are named without their folders, as the SDK's are.
    blog(level, "%s[%s:%d %s]%s", levelTag(level), afterLast(file, '/'), line, function, text);
}

void glimr_sdk_log(int level, const char* file, int line, const char* function,
                   const void* /*context*/, const char* text) {
    int coreLevel;
    const char* tag;
    switch (level) {
        case 2:
            coreLevel = LOG_INFO;
            tag = "[info]";
            break;
        case 3:
            coreLevel = LOG_INFO;
            tag = "[event]";
            break;
        case 4:
            coreLevel = LOG_WARNING;
            tag = "[warn]";
            break;
        case 5:
            coreLevel = LOG_ERROR;
            tag = "[error]";
            break;
        default:
            return;
    }
    blog(coreLevel, "%s[%s:%d %s]%s", tag, afterLast(file, '\\'), line,
         function != nullptr ? function : "", text != nullptr ? text : "");
}

bool glimr_plain_resource_name(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos;
}
