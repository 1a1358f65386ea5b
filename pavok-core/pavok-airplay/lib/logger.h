/*
 * The receiver's logger: a level filter and one callback, shared by all of
 * the receiver's threads.
 */
#pragma once

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

enum raop_log_level {
	RAOP_LOG_ERR = 3,
	RAOP_LOG_WARNING = 4,
	RAOP_LOG_INFO = 6,
	RAOP_LOG_DEBUG = 7,
};

/* Longest message passed on; longer ones are cut. */
#define RAOP_LOG_MAX_CHARS 4094

typedef void (*raop_log_callback_t)(void *context, int level, const char *text);

typedef struct raop_logger {
	pthread_mutex_t level_lock;
	pthread_mutex_t callback_lock;
	int level;
	void *callback_context;
	raop_log_callback_t callback;
} raop_logger_t;

/* A logger at level RAOP_LOG_WARNING without a callback, or NULL. */
raop_logger_t *raop_logger_init(void);
void raop_logger_destroy(raop_logger_t *logger);
void raop_logger_set_level(raop_logger_t *logger, int level);
void raop_logger_set_callback(raop_logger_t *logger,
			      raop_log_callback_t callback, void *context);

/*
 * Passes messages whose level is at most the logger's level to the
 * callback, or without one writes them and a line feed to standard error.
 */
void raop_logger_log(raop_logger_t *logger, int level, const char *format, ...)
	__attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
