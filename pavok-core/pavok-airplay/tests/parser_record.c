/*
 * Collects what the request parser reports into a growable event array plus one shared byte pool.
 * Consecutive data callbacks of the same kind are merged into one event, so two parses of the same
 * bytes can be compared however the input was cut. parse_record_settings installs callbacks that
 * find the record through parser->data. parse_record_run drives a fresh parser over the pieces and
 * stores the outcome, and parse_record_compare checks two finished records. A record goes through
 * parse_record_init before a run and parse_record_free afterwards.
 */
#include "parser_record.h"

#include <stdlib.h>
#include <string.h>

void parse_record_init(parse_record *r)
{
	memset(r, 0, sizeof(*r));
	/* -1 means no end-of-input call was made. A run overwrites it only when no piece stopped the
	   parser. */
	r->eof_result = -1;
}

void parse_record_free(parse_record *r)
{
	/* Zeroing leaves eof_result at 0, not the -1 that init sets, so a record reused for another
	   run needs parse_record_init again. */
	free(r->events);
	free(r->pool);
	memset(r, 0, sizeof(*r));
}

static parse_event *add_event(parse_record *r, char kind)
{
	if (r->count == r->capacity) {
		/* Capacity doubles from 16 (16, 32, 64, …). The callbacks have no way to report an
		   allocation failure, so failure aborts. */
		size_t cap = r->capacity ? 2 * r->capacity : 16;
		parse_event *ev = realloc(r->events, cap * sizeof(*ev));
		if (!ev)
			abort();
		r->events = ev;
		r->capacity = cap;
	}
	parse_event *e = &r->events[r->count++];
	/* A new event starts empty, with off at the current end of the pool. on_data then grows len;
	   notify events keep len 0. */
	memset(e, 0, sizeof(*e));
	e->kind = kind;
	e->off = r->pool_len;
	return e;
}

static void append_bytes(parse_record *r, const char *at, size_t len)
{
	if (r->pool_len + len > r->pool_capacity) {
		/* The pool doubles from 256 until the new bytes fit. With pool_len 200, len 300 and
		   capacity 256, it grows to 512. */
		size_t cap = r->pool_capacity ? r->pool_capacity : 256;
		while (cap < r->pool_len + len)
			cap *= 2;
		char *pool = realloc(r->pool, cap);
		if (!pool)
			abort();
		r->pool = pool;
		r->pool_capacity = cap;
	}
	/* An empty piece copies nothing. */
	if (len)
		memcpy(r->pool + r->pool_len, at, len);
	r->pool_len += len;
}

static int on_data(request_parser_t *p, char kind, const char *at, size_t len)
{
	parse_record *r = p->data;
	/* A piece extends the last event only if that event has the same kind and its bytes end
	   exactly at the pool's end. Without this merge, a cut input would give more events than the
	   whole input and the comparison would fail. Any event of another kind in between, such as a
	   chunk header, starts a new event. */
	parse_event *last = r->count ? &r->events[r->count - 1] : NULL;

	/* A further piece of the same item. */
	if (!last || last->kind != kind || last->off + last->len != r->pool_len)
		last = add_event(r, kind);
	append_bytes(r, at, len);
	/* last is either the event just added or the one being extended, so its length grows by the
	   piece in both cases. */
	last->len += len;
	return 0;
}

static int on_notify(request_parser_t *p, char kind)
{
	parse_record *r = p->data;
	parse_event *e = add_event(r, kind);

	/* For a chunk header, the parser's content_length at that moment is recorded as the event's
	   value. */
	if (kind == 'h')
		e->value = p->content_length;
	/* These are copied at completion so each message can be compared on its own. Method is -1 when
	   the parser is reading responses. */
	if (kind == 'C') {
		e->method = p->type == REQUEST_PARSER_REQUEST ? (int)p->method
							      : -1;
		e->http_major = p->http_major;
		e->http_minor = p->http_minor;
		e->status_code = p->status_code;
		e->keep_alive = request_parser_should_keep_alive(p);
		e->upgrade = p->upgrade;
	}
	return 0;
}

static int cb_begin(request_parser_t *p)
{
	return on_notify(p, 'B');
}
static int cb_url(request_parser_t *p, const char *at, size_t len)
{
	return on_data(p, 'U', at, len);
}
static int cb_status(request_parser_t *p, const char *at, size_t len)
{
	return on_data(p, 'S', at, len);
}
static int cb_field(request_parser_t *p, const char *at, size_t len)
{
	return on_data(p, 'F', at, len);
}
static int cb_value(request_parser_t *p, const char *at, size_t len)
{
	return on_data(p, 'V', at, len);
}
static int cb_headers(request_parser_t *p)
{
	return on_notify(p, 'H');
}
static int cb_body(request_parser_t *p, const char *at, size_t len)
{
	parse_record *r = p->data;
	/* Sticky: it stays set once any body piece was reported as the last one. */
	if (request_parser_body_is_final(p))
		r->final_body_seen = 1;
	return on_data(p, 'D', at, len);
}
static int cb_complete(request_parser_t *p)
{
	return on_notify(p, 'C');
}
static int cb_chunk_header(request_parser_t *p)
{
	return on_notify(p, 'h');
}
static int cb_chunk_complete(request_parser_t *p)
{
	return on_notify(p, 'c');
}

/* Starts from the defaults of request_parser_settings_init and replaces each callback the record
   uses. */
void parse_record_settings(request_parser_settings_t *s)
{
	request_parser_settings_init(s);
	s->on_message_begin = cb_begin;
	s->on_url = cb_url;
	s->on_status = cb_status;
	s->on_header_field = cb_field;
	s->on_header_value = cb_value;
	s->on_headers_complete = cb_headers;
	s->on_body = cb_body;
	s->on_message_complete = cb_complete;
	s->on_chunk_header = cb_chunk_header;
	s->on_chunk_complete = cb_chunk_complete;
}

void parse_record_run(parse_record *r, enum request_parser_type type,
		      const char *data, size_t size, const size_t *cuts,
		      size_t cut_count)
{
	request_parser_t parser;
	request_parser_settings_t settings;

	parse_record_settings(&settings);
	/* The callbacks reach the record through parser.data. It is set before request_parser_init,
	   the same order the tests below use. */
	parser.data = r;
	request_parser_init(&parser, type);

	size_t start = 0;
	/* Runs cut_count + 1 pieces. With cuts {3, 7} and size 10, the pieces are [0,3), [3,7) and
	   [7,10). */
	for (size_t i = 0; i <= cut_count; i++) {
		size_t stop = i < cut_count ? cuts[i] : size;
		size_t n = request_parser_execute(&parser, &settings,
						  data + start, stop - start);
		/* Counts from the start of data: the bytes before this piece plus what this call took. */
		r->consumed = start + n;
		/* after an upgrade the rest of the input is not HTTP */
		int upgraded = parser.upgrade && r->count &&
			       r->events[r->count - 1].kind == 'C';
		/* Stops on an error, on a call that took fewer bytes than it was given (a pause does this
		   too), or once an upgraded message has completed. Checking for a final 'C' keeps a
		   message that is still reading its body from stopping early. */
		if (parser.http_errno != HPE_OK || n != stop - start ||
		    upgraded) {
			r->stopped = 1;
			break;
		}
		start = stop;
	}
	/* The end of input is signalled only when every piece was taken whole. */
	if (!r->stopped)
		r->eof_result = (int)request_parser_execute(&parser, &settings,
							    NULL, 0);
	r->errno_value = parser.http_errno;
}

const char *parse_record_compare(const parse_record *a, const parse_record *b)
{
	if (a->errno_value != b->errno_value)
		return "different errors";
	if (a->consumed != b->consumed)
		return "different byte counts consumed";
	if (a->stopped != b->stopped || a->eof_result != b->eof_result)
		return "different ends";
	/* A parse that failed reports the pieces of its broken item up to
	 * wherever each call ended: only the outcome is comparable. */
	if (a->errno_value != HPE_OK)
		return NULL;
	/* Events are compared one to one. This works for cut inputs only because on_data merges the
	   pieces of each item. */
	if (a->count != b->count)
		return "different numbers of items";
	for (size_t i = 0; i < a->count; i++) {
		const parse_event *x = &a->events[i], *y = &b->events[i];
		/* Bytes are compared by content, each looked up in its own record's pool. */
		if (x->kind != y->kind || x->value != y->value ||
		    x->len != y->len ||
		    (x->len &&
		     memcmp(a->pool + x->off, b->pool + y->off, x->len) != 0))
			return "different items";
		if (x->kind == 'C' &&
		    (x->method != y->method || x->http_major != y->http_major ||
		     x->http_minor != y->http_minor ||
		     x->status_code != y->status_code ||
		     x->keep_alive != y->keep_alive ||
		     x->upgrade != y->upgrade))
			return "different message summaries";
	}
	/* Checked after the events, so a record that differs in both reports the events first. */
	if (a->final_body_seen != b->final_body_seen)
		return "different final-body marks";
	return NULL;
}
