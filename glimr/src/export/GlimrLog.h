#pragma once

#include "GlimrExport.h"
#include "GlimrLogLevel.h"

// The host's log function. It is called on whatever SDK thread logs, possibly
// on several at once; `file` is already cut after its last backslash, `text`
// is formatted (at most 2046 characters) and lives only for the call, and
// `context` is null for every entry the SDK writes.
typedef void (*GlimrLogDelegate)(int level, const char* file, int line, const char* function,
                                 const void* context, const char* text);

extern "C" {

// Minimum level of the SDK's log (a LogLevel value); entries below it are
// dropped.
GLIMR_API void SetLevel(int level);

// Installs the host's log function; null sends entries to the SDK's own
// output again.
GLIMR_API void SetLogDelegate(GlimrLogDelegate delegate);
}
