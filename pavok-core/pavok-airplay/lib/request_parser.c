/*
 * The request parser's settings, names and queries: what a caller asks of it
 * besides parsing bytes (request_parser_execute.c) and splitting a URL
 * (request_parser_url.c).
 */
#include "request_parser_internal.h"

#include <string.h>

/* Built from the same REQUEST_PARSER_ERRORS list as enum request_parser_errno, so entry i
   describes error i, and each name gains the "HPE_" prefix. */
static const struct {
	const char *name;
	const char *description;
} errors[] = {
#define ERROR_ENTRY(name, text) {"HPE_" #name, text},
	REQUEST_PARSER_ERRORS(ERROR_ENTRY)
#undef ERROR_ENTRY
};
#define ERROR_COUNT (sizeof(errors) / sizeof(errors[0]))

void request_parser_init(request_parser_t *parser,
			 enum request_parser_type type)
{
	/* The caller's data pointer is saved across the memset so a reset keeps it. */
	void *data = parser->data;

	memset(parser, 0, sizeof(*parser));
	parser->data = data;
	parser->type = type;
	/* The start state depends on type, so type must be set first. */
	parser->state = request_parser_start_state(parser);
	parser->content_length = NO_LENGTH;
	parser->http_errno = HPE_OK;
}

void request_parser_settings_init(request_parser_settings_t *settings)
{
	memset(settings, 0, sizeof(*settings));
}

const char *request_parser_errno_name(int err)
{
	/* Any value outside the table falls back to HPE_UNKNOWN, so every int yields a string. */
	if (err < 0 || (size_t)err >= ERROR_COUNT)
		err = HPE_UNKNOWN;
	return errors[err].name;
}

const char *request_parser_errno_description(int err)
{
	if (err < 0 || (size_t)err >= ERROR_COUNT)
		err = HPE_UNKNOWN;
	return errors[err].description;
}

int request_parser_message_needs_eof(const request_parser_t *parser)
{
	if (parser->type == REQUEST_PARSER_REQUEST)
		return 0;
	/* 1xx, 204 and 304 responses and skipped bodies carry no body. A 200 with neither chunked nor
	   Content-Length returns 1 and is read to the end of the stream. */
	if (parser->status_code / 100 == 1 || parser->status_code == 204 ||
	    parser->status_code == 304 ||
	    (parser->flags & REQUEST_FLAG_SKIPBODY))
		return 0;
	if ((parser->flags & REQUEST_FLAG_CHUNKED) ||
	    parser->content_length != NO_LENGTH)
		return 0;
	return 1;
}

int request_parser_should_keep_alive(const request_parser_t *parser)
{
	/* Version 1.1 keeps alive unless "close" is seen. 1.0, and any minor 0, needs an explicit
	   keep-alive. */
	if (parser->http_major > 0 && parser->http_minor > 0) {
		if (parser->flags & REQUEST_FLAG_CONNECTION_CLOSE)
			return 0;
	} else if (!(parser->flags & REQUEST_FLAG_CONNECTION_KEEP_ALIVE)) {
		return 0;
	}
	return !request_parser_message_needs_eof(parser);
}

int request_parser_body_is_final(const request_parser_t *parser)
{
	return parser->state == s_complete_pending ||
	       parser->state == s_message_done;
}

void request_parser_pause(request_parser_t *parser, int paused)
{
	/* Only OK and PAUSED toggle. Any other error is kept. */
	if (parser->http_errno == HPE_OK || parser->http_errno == HPE_PAUSED)
		parser->http_errno = paused ? HPE_PAUSED : HPE_OK;
}
