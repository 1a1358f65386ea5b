// Linked into every fuzz target of the library (and its corpus replay): every
// log record, down to debug, is formatted, so that each format string meets
// real arguments, and then dropped. Written to the console, a record per
// input held the RTP target to a few dozen inputs a second.
#include <cstdarg>
#include <cstdio>

#include "base/log.h"

namespace {

void FormatAndDrop(int, const char*, int, const char*, const char* format, va_list args) {
    char text[rtcpeer::kConsoleMaxChars + 1];
    std::vsnprintf(text, sizeof(text), format, args);
}

[[maybe_unused]] const bool kQuietLog = [] {
    rtcpeer::SetLogSink(FormatAndDrop);
    rtcpeer::SetLogThreshold(rtcpeer::kLogDebug);
    return true;
}();

}  // namespace
