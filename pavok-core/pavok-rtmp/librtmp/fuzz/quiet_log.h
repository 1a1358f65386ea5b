/* Fuzz targets format every message (so that a bad format argument shows)
 * but print none of them. */
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <librtmp/log.h>
#include <util/base.h>

static void fuzz_quiet_log(int level, const char *format, va_list args,
			   void *param)
{
	char text[4096];
	vsnprintf(text, sizeof(text), format, args);
	(void)level;
	(void)param;
}

static void fuzz_quiet_log_init(void)
{
	static int done;
	if (!done) {
		base_set_log_handler(fuzz_quiet_log, NULL);
		RTMP_SetLogLevel(RTMP_LOGALL);
		done = 1;
	}
}
