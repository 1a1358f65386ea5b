/*
 * Records what the request parser reports, joining the consecutive pieces
 * of one item, so that parses of the same bytes fed in different pieces can
 * be compared. Shared by the parser tests, the dump tool and the fuzz
 * target.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "request_parser.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event kinds: message begin 'B', url 'U', status 'S', header field 'F',
 * header value 'V', headers complete 'H', body 'D', message complete 'C',
 * chunk header 'h' (value: size), chunk complete 'c'. */
typedef struct parse_event {
	char kind;
	size_t off, len; /* bytes in the record's pool */
	uint64_t value;
	/* for 'C': the parser's view of the finished message */
	int method, http_major, http_minor, status_code, keep_alive, upgrade;
} parse_event;

typedef struct parse_record {
	parse_event *events;
	size_t count, capacity;
	char *pool;
	size_t pool_len, pool_capacity;
	int final_body_seen; /* body_is_final was 1 during an on_body */
	int errno_value;     /* http_errno at the end */
	size_t consumed;     /* bytes consumed in all */
	int stopped;         /* a call consumed less than it was given */
	int eof_result;      /* return of the final count-0 call, or -1 */
} parse_record;

void parse_record_init(parse_record *r);
void parse_record_free(parse_record *r);

/* Callbacks that fill the record found in parser->data. */
void parse_record_settings(request_parser_settings_t *settings);

/*
 * Parses data with a fresh parser of the given type, fed as the pieces that
 * the cut offsets give (ascending, each below size; none for one piece),
 * then signals the end of the input unless the parser stopped first.
 */
void parse_record_run(parse_record *r, enum request_parser_type type,
		      const char *data, size_t size, const size_t *cuts,
		      size_t cut_count);

/* 0 when both records report the same; else a short description. */
const char *parse_record_compare(const parse_record *a, const parse_record *b);

#ifdef __cplusplus
}
#endif
