/*
 * Log of the capture plug-in's RTMP library: one filter level for the whole
 * library, messages forwarded to the core's log, hex dumps of byte ranges
 * and two writers to an output stream.
 */
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
	RTMP_LOGCRIT = 0,
	RTMP_LOGERROR,
	RTMP_LOGWARNING,
	RTMP_LOGINFO,
	RTMP_LOGDEBUG,
	RTMP_LOGDEBUG2,
	RTMP_LOGALL
} RTMP_LogLevel;

typedef void(RTMP_LogCallback)(int level, const char *fmt, va_list args);

void RTMP_Log(int level, const char *format, ...)
	__attribute__((format(printf, 2, 3)));
void RTMP_SetLogLevel(int level);
int RTMP_GetLogLevel(void);
void RTMP_SetLogStream(FILE *stream);
void RTMP_SetLogCallback(RTMP_LogCallback *cb);
void RTMP_LogHex(int level, const uint8_t *data, unsigned long len);
void RTMP_LogHexString(int level, const uint8_t *data, unsigned long len);
void RTMP_LogToStream(const char *format, ...)
	__attribute__((format(printf, 1, 2)));
void RTMP_LogStatusLine(const char *format, ...)
	__attribute__((format(printf, 1, 2)));

/* The core's level for one of ours (the core counts 100 error ... 400
 * debug). */
int RTMP_CoreLogLevel(int level);

/* Base name of a source path, for the message prefix. */
const char *RTMP_LogFileName(const char *path);

/* Every message of the library and of its server carries this prefix:
 * source file, line and function. */
#define RTMP_LOG_PREFIX "[RTMP][%s:%d %s]"
#define RTMP_LOG(level, fmt, ...)                                        \
	RTMP_Log(level, RTMP_LOG_PREFIX fmt, RTMP_LogFileName(__FILE__), \
		 __LINE__, __func__, ##__VA_ARGS__)

/* Whether a message of this level would pass the library's filter: lets
 * callers skip building dumps that nobody will see. */
#define RTMP_LOG_ENABLED(level) ((level) <= RTMP_GetLogLevel())

#ifdef __cplusplus
}
#endif
