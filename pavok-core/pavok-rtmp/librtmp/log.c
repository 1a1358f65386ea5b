/*
 * Filters every library message by one atomic level and forwards what passes to the core's log at
 * the matching core level. The hex dumps build each line themselves and send it through RTMP_LOG,
 * so each line passes the same filter. The two stream writers print to a FILE that defaults to
 * stderr. They share a pending-newline flag: the status line leaves it set, and the next line
 * written to the stream starts with a line break. The stream callback can be replaced, but
 * RTMP_Log never calls it.
 */
#include "log.h"

#include <ctype.h>
#include <stdatomic.h>
#include <string.h>

#include <util/base.h>

#define LOG_TEXT_MAX 2048

/* Everything passes until the owner sets a level; the server's module
 * start sets DEBUG, which silences the DEBUG2 dumps. */
static atomic_int rtmp_log_level = RTMP_LOGALL;
static FILE *rtmp_log_stream;
/* Set by RTMP_LogStatusLine, which prints no line break of its own; cleared by whichever writer
   next puts the break in. */
static int rtmp_log_newline_pending;

static const char *const level_names[] = {"CRIT", "ERROR", "WARNING",
					  "INFO", "DEBUG", "DEBUG2"};

static void log_to_stream_callback(int level, const char *format, va_list args);
static RTMP_LogCallback *rtmp_log_callback = log_to_stream_callback;

int RTMP_CoreLogLevel(int level)
{
	/* CRIT and ERROR both map to the core's error level; DEBUG, DEBUG2 and anything above map to
	   debug. */
	if (level <= RTMP_LOGERROR)
		return LOG_ERROR;
	if (level == RTMP_LOGWARNING)
		return LOG_WARNING;
	if (level == RTMP_LOGINFO)
		return LOG_INFO;
	return LOG_DEBUG;
}

const char *RTMP_LogFileName(const char *path)
{
	const char *base = path;
	/* Either separator counts and the last one wins, so "a/b\\c.c" gives "c.c". */
	for (const char *p = path; *p; p++) {
		if (*p == '/' || *p == '\\')
			base = p + 1;
	}
	return base;
}

void RTMP_Log(int level, const char *format, ...)
{
	/* A relaxed load is enough: the level orders no other data. */
	if (level > atomic_load_explicit(&rtmp_log_level, memory_order_relaxed))
		return;

	va_list args;
	va_start(args, format);
	blogva(RTMP_CoreLogLevel(level), format, args);
	va_end(args);
}

void RTMP_SetLogLevel(int level)
{
	atomic_store_explicit(&rtmp_log_level, level, memory_order_relaxed);
}

int RTMP_GetLogLevel(void)
{
	return atomic_load_explicit(&rtmp_log_level, memory_order_relaxed);
}

void RTMP_SetLogStream(FILE *stream)
{
	rtmp_log_stream = stream;
}

void RTMP_SetLogCallback(RTMP_LogCallback *cb)
{
	/* Kept for the library's users; RTMP_Log itself always goes to the
	 * core's log. */
	rtmp_log_callback = cb;
}

static FILE *log_stream(void)
{
	if (!rtmp_log_stream)
		rtmp_log_stream = stderr;
	return rtmp_log_stream;
}

static void write_pending_newline(FILE *f)
{
	if (rtmp_log_newline_pending) {
		putc('\n', f);
		rtmp_log_newline_pending = 0;
	}
}

static void log_to_stream_callback(int level, const char *format, va_list args)
{
	char text[LOG_TEXT_MAX];
	vsnprintf(text, sizeof(text), format, args);

	int lib_level = RTMP_GetLogLevel();
	/* Below RTMP_LOGALL, a message whose formatted text contains "no-name" is dropped before the
	   level is even compared. */
	if (lib_level < RTMP_LOGALL && strstr(text, "no-name"))
		return;
	if (level > lib_level || level < 0)
		return;

	FILE *f = log_stream();
	write_pending_newline(f);
	const char *name = level < RTMP_LOGALL ? level_names[level] : "";
	fprintf(f, "%s: %s\n", name, text);
}

static const char hex_digits[] = "0123456789abcdef";

void RTMP_LogHex(int level, const uint8_t *data, unsigned long len)
{
	if (level > RTMP_GetLogLevel() || !data)
		return;

	/* 16 pairs, each followed by a blank, and the terminator */
	char line[16 * 3 + 1];
	size_t pos = 0;
	for (unsigned long i = 0; i < len; i++) {
		line[pos++] = hex_digits[data[i] >> 4];
		line[pos++] = hex_digits[data[i] & 0x0f];
		/* Each full row is 16 pairs with blanks between them, 47 characters. For 20 bytes, one
		   full row is logged, then "xx xx xx xx " (with its trailing blank) at the end. */
		if ((i + 1) % 16 == 0) {
			line[pos] = '\0';
			RTMP_LOG(level, "%s", line);
			pos = 0;
		} else {
			line[pos++] = ' ';
		}
	}
	if (pos) {
		line[pos] = '\0';
		RTMP_LOG(level, "%s", line);
	}
}

#define HEXSTRING_LINE 78
#define HEXSTRING_BYTES 9
#define HEXSTRING_CHARS 60

void RTMP_LogHexString(int level, const uint8_t *data, unsigned long len)
{
	if (!data || level > RTMP_GetLogLevel())
		return;

	char line[HEXSTRING_LINE + 1];
	line[0] = '\0';
	for (unsigned long i = 0; i < len; i++) {
		unsigned n = (unsigned)(i % 16);
		if (n == 0) {
			if (i)
				RTMP_LOG(level, "%s", line);
			memset(line, ' ', HEXSTRING_LINE);
			line[HEXSTRING_LINE] = '\0';
			/* Offset in columns 2 to 5 and a colon in 6. Byte n goes at 9+3n, one column further
			   from the ninth byte on (n=8 gives 34), and its character at 60+n. With len 0 only
			   the empty line is logged. */
			unsigned off = (unsigned)(i % 0xffffU);
			line[2] = hex_digits[(off >> 12) & 0x0f];
			line[3] = hex_digits[(off >> 8) & 0x0f];
			line[4] = hex_digits[(off >> 4) & 0x0f];
			line[5] = hex_digits[off & 0x0f];
			line[6] = ':';
		}
		unsigned col = HEXSTRING_BYTES + n * 3 + (n >= 8 ? 1 : 0);
		line[col] = hex_digits[data[i] >> 4];
		line[col + 1] = hex_digits[data[i] & 0x0f];
		line[HEXSTRING_CHARS + n] = isprint(data[i]) ? (char)data[i]
							     : '.';
	}
	RTMP_LOG(level, "%s", line);
}

/* The stream writers' common start: the text, and the stream to write it
 * to, or null at level 0, which silences them. */
static FILE *stream_writer(char *text, const char *format, va_list args)
{
	vsnprintf(text, LOG_TEXT_MAX, format, args);
	/* Level CRIT silences both stream writers, though the text is still formatted. */
	if (RTMP_GetLogLevel() == RTMP_LOGCRIT)
		return NULL;
	return log_stream();
}

void RTMP_LogToStream(const char *format, ...)
{
	char text[LOG_TEXT_MAX];
	va_list args;
	va_start(args, format);
	FILE *f = stream_writer(text, format, args);
	va_end(args);
	if (!f)
		return;

	write_pending_newline(f);
	fputs(text, f);
	blog(LOG_DEBUG, "[RTMPSVR]%s", text);
	size_t n = strlen(text);
	/* Flushed only at a line's end, so partial pieces are buffered. */
	if (n && text[n - 1] == '\n')
		fflush(f);
}

void RTMP_LogStatusLine(const char *format, ...)
{
	char text[LOG_TEXT_MAX];
	va_list args;
	va_start(args, format);
	FILE *f = stream_writer(text, format, args);
	va_end(args);
	if (!f)
		return;

	fputs(text, f);
	fflush(f);
	/* A second status line continues on the same line; any other writer breaks the line first. */
	rtmp_log_newline_pending = 1;
}
