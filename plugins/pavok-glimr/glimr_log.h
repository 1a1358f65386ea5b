// The filter's log lines and the SDK's, both into the core's log with one
// prefix: level tag, file, line and function ("[warn][glimr_source.cc:120
// glimr_source_create]use glimr").
#pragma once

#include <string>

// The core's log levels (LOG_ERROR, LOG_WARNING, LOG_INFO) with their tags.
void glimr_plugin_log(int level, const char* file, int line, const char* function,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));

#define GLIMR_LOG(level, ...) glimr_plugin_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// The SDK's log delegate (SetLogDelegate): levels 2 and 3 at the core's info
// level, 4 at warning, 5 at error; debug (1) and unknown levels are dropped.
// Only the part of `file` after its last backslash is kept.
void glimr_sdk_log(int level, const char* file, int line, const char* function, const void* context,
                   const char* text);

// True when `name` can be joined to a resource folder without leaving it:
// empty, or a plain file name (no "/", no "\", no "..").
bool glimr_plain_resource_name(const std::string& name);
