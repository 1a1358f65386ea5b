/* The plug-in's lines in the core's log: "<tag>[<file>:<line> <function>]"
 * then the text, with the tag of the level ("[info]", "[warn]", "[error]";
 * debug lines carry "[info]" as well). */
#pragma once

#include <util/base.h>

static inline const char *flv_capture_log_tag(int level)
{
	return level <= LOG_ERROR     ? "[error]"
	       : level <= LOG_WARNING ? "[warn]"
				      : "[info]";
}

#define FLV_LOG(level, fmt, ...)                                    \
	blog(level, "%s[%s:%d %s]" fmt, flv_capture_log_tag(level), \
	     __FILE_NAME__, __LINE__, __func__, ##__VA_ARGS__)
