/*
 * The harness's records of what the core and its plug-ins say: every call of
 * the core's report hook and every line of the core's log, kept in bounded
 * lists from core_harness_start to core_harness_stop, and the order counter
 * that reports and probed frames share.
 *
 * Reports and log lines arrive on any thread; one lock guards each list.
 */
#include "core_harness.h"
#include "core_harness_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <util/base.h>
#include <util/threading.h>

/* Events a test can give a peek to. */
#define MAX_PEEKS 16

static volatile long long order_counter;

uint64_t core_harness_next_order(void)
{
	return (uint64_t)__atomic_add_fetch(&order_counter, 1,
					    __ATOMIC_SEQ_CST);
}

/* ---- reports ------------------------------------------------------------ */

struct peek {
	char event[CORE_HARNESS_EVENT_MAX];
	core_harness_report_peek_t fn;
};

static struct {
	pthread_mutex_t lock;
	struct peek peeks[MAX_PEEKS];
	uint64_t count;                   /* reports since start */
	struct core_harness_report *ring; /* CORE_HARNESS_REPORT_KEEP */
} reports = {.lock = PTHREAD_MUTEX_INITIALIZER};

static core_harness_report_peek_t peek_for(const char *event)
{
	core_harness_report_peek_t fn = NULL;
	pthread_mutex_lock(&reports.lock);
	for (size_t i = 0; i < MAX_PEEKS && !fn; i++) {
		if (reports.peeks[i].fn &&
		    strcmp(reports.peeks[i].event, event) == 0)
			fn = reports.peeks[i].fn;
	}
	pthread_mutex_unlock(&reports.lock);
	return fn;
}

static void record_report(const char *event, const char *data, int kind,
			  int value, int value2, int value3)
{
	struct core_harness_report r = {
		.order = core_harness_next_order(),
		.data = data,
		.kind = kind,
		.value = value,
		.value2 = value2,
		.value3 = value3,
	};
	snprintf(r.event, sizeof(r.event), "%s", event ? event : "");
	/* The data lives only for the call: a peek reads it now, outside the
	 * lock (it may take its time, or report again). */
	core_harness_report_peek_t peek = peek_for(r.event);
	if (peek)
		r.peeked = peek(event, data, kind, value, value2, value3,
				r.text, sizeof(r.text));

	pthread_mutex_lock(&reports.lock);
	if (reports.ring)
		reports.ring[reports.count % CORE_HARNESS_REPORT_KEEP] = r;
	reports.count++;
	pthread_mutex_unlock(&reports.lock);
}

void harness_reports_start(void)
{
	pthread_mutex_lock(&reports.lock);
	reports.ring = calloc(CORE_HARNESS_REPORT_KEEP, sizeof(*reports.ring));
	reports.count = 0;
	pthread_mutex_unlock(&reports.lock);
	obs_set_report_func(record_report);
}

void harness_reports_stop(void)
{
	pthread_mutex_lock(&reports.lock);
	free(reports.ring);
	reports.ring = NULL;
	reports.count = 0;
	memset(reports.peeks, 0, sizeof(reports.peeks));
	pthread_mutex_unlock(&reports.lock);
}

bool core_harness_set_report_peek(const char *event,
				  core_harness_report_peek_t peek)
{
	bool done = false;
	pthread_mutex_lock(&reports.lock);
	for (size_t i = 0; i < MAX_PEEKS && !done; i++) {
		struct peek *p = &reports.peeks[i];
		if (p->fn && strcmp(p->event, event) == 0) {
			p->fn = peek;
			done = true;
		}
	}
	for (size_t i = 0; i < MAX_PEEKS && !done && peek; i++) {
		struct peek *p = &reports.peeks[i];
		if (!p->fn) {
			snprintf(p->event, sizeof(p->event), "%s", event);
			p->fn = peek;
			done = true;
		}
	}
	pthread_mutex_unlock(&reports.lock);
	return done || !peek;
}

bool core_harness_report_text(const char *event, const char *data, int kind,
			      int value, int value2, int value3, char *text,
			      size_t size)
{
	(void)event;
	(void)kind;
	(void)value;
	(void)value2;
	(void)value3;
	if (!data)
		return false;
	snprintf(text, size, "%s", data);
	return true;
}

uint64_t core_harness_report_count(void)
{
	pthread_mutex_lock(&reports.lock);
	uint64_t n = reports.count;
	pthread_mutex_unlock(&reports.lock);
	return n;
}

bool core_harness_report_get(uint64_t index, struct core_harness_report *out)
{
	memset(out, 0, sizeof(*out));
	pthread_mutex_lock(&reports.lock);
	bool kept = reports.ring && index < reports.count &&
		    reports.count - index <= CORE_HARNESS_REPORT_KEEP;
	if (kept)
		*out = reports.ring[index % CORE_HARNESS_REPORT_KEEP];
	pthread_mutex_unlock(&reports.lock);
	return kept;
}

/* ---- the core's log
 * ---------------------------------------------------------- */

struct log_line {
	int level;
	char text[CORE_HARNESS_LOG_LINE_MAX];
};

static struct {
	pthread_mutex_t lock;
	uint64_t count;
	struct log_line *ring; /* CORE_HARNESS_LOG_KEEP */
	bool verbose;
	bool quiet; /* nothing to standard error: the host's handler decides */
	/* A handler the test installed before the start (its own capture):
	 * it still gets every line, and is put back at the stop. */
	log_handler_t previous;
	void *previous_param;
} logs = {.lock = PTHREAD_MUTEX_INITIALIZER};

/* Set (non-NULL) while this thread is inside record_log: a handler chained
 * behind it may itself chain back to it (a test capture installed while the
 * harness recorded), and the line must not go round again. A thread key,
 * not a thread-local variable: mold 1.10 lays a program's only, one-byte
 * thread-local block out before its writable segment, where the loader's
 * read-only protection then fails and the program does not start. */
static pthread_key_t in_record_log;
static pthread_once_t in_record_log_once = PTHREAD_ONCE_INIT;

static void make_in_record_log(void)
{
	pthread_key_create(&in_record_log, NULL);
}

static void record_log(int level, const char *format, va_list args, void *param)
{
	(void)param;
	pthread_once(&in_record_log_once, make_in_record_log);
	if (pthread_getspecific(in_record_log))
		return;
	pthread_setspecific(in_record_log, &logs);
	char text[CORE_HARNESS_LOG_LINE_MAX];
	va_list forward;
	va_copy(forward, args);
	vsnprintf(text, sizeof(text), format, args);

	pthread_mutex_lock(&logs.lock);
	if (!logs.quiet && (level <= LOG_WARNING || logs.verbose))
		fprintf(stderr, "%s\n", text);
	if (logs.ring) {
		struct log_line *l =
			&logs.ring[logs.count % CORE_HARNESS_LOG_KEEP];
		l->level = level;
		memcpy(l->text, text, sizeof(text));
	}
	logs.count++;
	log_handler_t previous = logs.previous;
	void *previous_param = logs.previous_param;
	pthread_mutex_unlock(&logs.lock);
	if (previous)
		previous(level, format, forward, previous_param);
	va_end(forward);
	pthread_setspecific(in_record_log, NULL);
}

void harness_log_start(bool quiet)
{
	pthread_mutex_lock(&logs.lock);
	logs.ring = calloc(CORE_HARNESS_LOG_KEEP, sizeof(*logs.ring));
	logs.count = 0;
	const char *verbose = getenv("CORE_HARNESS_VERBOSE");
	logs.verbose = verbose && *verbose && strcmp(verbose, "0") != 0;
	logs.quiet = quiet;
	/* A handler a test installed (its own capture) keeps getting every
	 * line; the core's default one (stdout) is not chained. It is told
	 * apart from the default by asking for the default once. */
	log_handler_t current = NULL, fallback = NULL;
	void *current_param = NULL, *fallback_param = NULL;
	base_get_log_handler(&current, &current_param);
	if (current != record_log) {
		base_set_log_handler(NULL, NULL);
		base_get_log_handler(&fallback, &fallback_param);
		bool chain = current != fallback;
		logs.previous = chain ? current : NULL;
		logs.previous_param = chain ? current_param : NULL;
		base_set_log_handler(record_log, NULL);
	}
	pthread_mutex_unlock(&logs.lock);
}

void harness_log_stop(void)
{
	/* The handler from before the start again (the core's own, or the
	 * test's), unless a test installed one of its own since: that one
	 * chains to ours, which then only passes lines on. */
	pthread_mutex_lock(&logs.lock);
	log_handler_t current = NULL;
	void *current_param = NULL;
	base_get_log_handler(&current, &current_param);
	if (current == record_log) {
		base_set_log_handler(logs.previous, logs.previous_param);
		logs.previous = NULL;
		logs.previous_param = NULL;
	}
	free(logs.ring);
	logs.ring = NULL;
	logs.count = 0;
	pthread_mutex_unlock(&logs.lock);
}

uint64_t core_harness_log_count(void)
{
	pthread_mutex_lock(&logs.lock);
	uint64_t n = logs.count;
	pthread_mutex_unlock(&logs.lock);
	return n;
}

bool core_harness_log_line(uint64_t index, int *level, char *out, size_t size)
{
	pthread_mutex_lock(&logs.lock);
	bool kept = logs.ring && index < logs.count &&
		    logs.count - index <= CORE_HARNESS_LOG_KEEP;
	if (kept) {
		const struct log_line *l =
			&logs.ring[index % CORE_HARNESS_LOG_KEEP];
		if (level)
			*level = l->level;
		if (out && size > 0)
			snprintf(out, size, "%s", l->text);
	}
	pthread_mutex_unlock(&logs.lock);
	return kept;
}
