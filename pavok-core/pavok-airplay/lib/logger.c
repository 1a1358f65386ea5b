/*
 * Keeps a severity threshold and an optional output callback, each behind its own mutex, so any
 * thread may log while another changes either. raop_logger_log checks the level first, formats
 * into a stack buffer, then passes the text to the callback or writes it to standard error.
 */
#include "logger.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

raop_logger_t *raop_logger_init(void)
{
	raop_logger_t *logger = calloc(1, sizeof(*logger));

	if (!logger)
		return NULL;
	if (pthread_mutex_init(&logger->level_lock, NULL) != 0) {
		free(logger);
		return NULL;
	}
	if (pthread_mutex_init(&logger->callback_lock, NULL) != 0) {
		pthread_mutex_destroy(&logger->level_lock);
		free(logger);
		return NULL;
	}
	logger->level = RAOP_LOG_WARNING;
	return logger;
}

void raop_logger_destroy(raop_logger_t *logger)
{
	if (!logger)
		return;
	pthread_mutex_destroy(&logger->level_lock);
	pthread_mutex_destroy(&logger->callback_lock);
	free(logger);
}

void raop_logger_set_level(raop_logger_t *logger, int level)
{
	pthread_mutex_lock(&logger->level_lock);
	logger->level = level;
	pthread_mutex_unlock(&logger->level_lock);
}

void raop_logger_set_callback(raop_logger_t *logger,
			      raop_log_callback_t callback, void *context)
{
	pthread_mutex_lock(&logger->callback_lock);
	logger->callback = callback;
	logger->callback_context = context;
	pthread_mutex_unlock(&logger->callback_lock);
}

static void write_stderr(const char *text)
{
	/* Text and line feed in one write, so lines of several threads do
	 * not interleave. The terminal takes UTF-8 as it is. */
	size_t len = strlen(text);
	/* Two spare bytes: vsnprintf caps the text at RAOP_LOG_MAX_CHARS, and one more byte holds the
	   line feed; write takes a length, so no terminator is added. */
	char line[RAOP_LOG_MAX_CHARS + 2];

	memcpy(line, text, len);
	line[len++] = '\n';
	/* write may take fewer bytes than asked, so the loop sends the rest; it stops on an error or a
	   zero-byte write. */
	for (size_t off = 0; off < len;) {
		ssize_t n = write(STDERR_FILENO, line + off, len - off);
		if (n <= 0)
			break;
		off += (size_t)n;
	}
}

void raop_logger_log(raop_logger_t *logger, int level, const char *format, ...)
{
	char text[RAOP_LOG_MAX_CHARS + 2];
	va_list ap;

	pthread_mutex_lock(&logger->level_lock);
	/* Smaller numbers are more severe: at the default WARNING (4), ERR (3) and WARNING pass and
	   INFO (6) is dropped. */
	int pass = level <= logger->level;
	pthread_mutex_unlock(&logger->level_lock);
	if (!pass)
		return;

	va_start(ap, format);
	int n = vsnprintf(text, RAOP_LOG_MAX_CHARS + 1, format, ap);
	va_end(ap);
	if (n < 0)
		return;

	pthread_mutex_lock(&logger->callback_lock);
	/* Holding the lock across the call makes raop_logger_set_callback wait until a running
	   callback has returned. */
	if (logger->callback) {
		logger->callback(logger->callback_context, level, text);
		pthread_mutex_unlock(&logger->callback_lock);
		return;
	}
	pthread_mutex_unlock(&logger->callback_lock);
	write_stderr(text);
}
