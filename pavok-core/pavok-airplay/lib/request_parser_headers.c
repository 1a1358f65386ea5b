/*
 * The header section: names, values (folded lines included) and the empty
 * line that ends it, where the headers are reported complete and the body's
 * framing is chosen. A request's header name may not end in a space before
 * its colon (HPE_STRICT); a response's may. Plain values are skipped a run
 * at a time; the headers that frame a message are followed byte by byte
 * (request_parser_framing_headers.c).
 */
#include "request_parser_internal.h"

#include <string.h>

static inline int is_header_name_char(unsigned char c)
{
	return is_alnum(c) || (c && strchr("!#$%&'*+-.^_`|~ ", c));
}

static inline int is_value_byte(unsigned char c, int lenient)
{
	if (c == CR || c == LF)
		return 0;
	return lenient || !((c < 0x20 && c != '\t') || c == 0x7f);
}

/* A header's name, or the empty line that ends the header section. */
enum step request_parser_step_header_field(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;

	if (parser->state == s_header_field_start) {
		if (ch == CR) {
			parser->state = s_headers_almost_done;
			return STEP_NEXT;
		}
		if (ch == LF) {
			parser->state = s_headers_almost_done;
			return STEP_AGAIN;
		}
		if (!is_header_name_char(ch))
			return request_parser_fail(run,
						   HPE_INVALID_HEADER_TOKEN);
		run->field_mark = run->p;
		parser->index = 0;
		/* Trailer fields are never taken as framing. */
		parser->header_state = (parser->flags & REQUEST_FLAG_TRAILING)
					       ? h_general
					       : h_name_start;
		parser->state = s_header_field;
		return STEP_AGAIN;
	}
	if (ch == ':' && parser->state == s_header_field_space)
		return request_parser_fail(run, HPE_STRICT);
	if (ch == ':') {
		int err = request_parser_header_name_done(parser);
		if (err != HPE_OK)
			return request_parser_fail(run, err);
		parser->state = s_header_value_discard_ws;
		return request_parser_span_end(run,
					       run->settings->on_header_field,
					       HPE_CB_header_field,
					       &run->field_mark);
	}
	if (!is_header_name_char(ch))
		return request_parser_fail(run, HPE_INVALID_HEADER_TOKEN);
	request_parser_header_name_step(parser, ch);
	/* A request's name must end at its colon: one reader that drops
	 * "Content-Length :" and another that trims it would frame the
	 * body differently. */
	if (parser->type == REQUEST_PARSER_REQUEST)
		parser->state = ch == ' ' ? s_header_field_space
					  : s_header_field;
	return STEP_NEXT;
}

/* The bytes of a value that is not matched against anything: skipped to
 * the value's end at once, but not past the header limit. */
static void skip_plain_value(struct run *run)
{
	request_parser_t *parser = run->parser;
	const char *p = run->p;
	size_t room = REQUEST_PARSER_MAX_HEADER_SIZE - parser->nread;
	const char *lim = (size_t)(run->end - p - 1) > room ? p + 1 + room
							    : run->end;
	const char *q = p + 1;

	while (q < lim &&
	       is_value_byte((unsigned char)*q, parser->lenient_headers))
		q++;
	parser->nread += (uint32_t)(q - (p + 1));
	run->p = q - 1;
}

/* A header's value, up to its line's end (a folded line continues it). */
enum step request_parser_step_header_value(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;
	const request_parser_settings_t *settings = run->settings;
	int err;

	switch (parser->state) {
	case s_header_value_discard_ws:
		if (ch == ' ' || ch == '\t')
			return STEP_NEXT;
		if (ch == CR || ch == LF) {
			parser->state = ch == CR ? s_header_value_almost_done
						 : s_header_value_lws;
			/* An empty value still comes as one piece. */
			return request_parser_after_callback(
				run,
				request_parser_call_data(
					parser, settings->on_header_value,
					HPE_CB_header_value, run->p, 0),
				request_parser_here(run), STEP_NEXT);
		}
		run->value_mark = run->p;
		parser->state = s_header_value;
		return STEP_AGAIN;

	case s_header_value:
		if (ch == CR || ch == LF) {
			parser->state = ch == CR ? s_header_value_almost_done
						 : s_header_value_lws;
			return request_parser_span_end(
				run, settings->on_header_value,
				HPE_CB_header_value, &run->value_mark);
		}
		if (!is_value_byte(ch, parser->lenient_headers))
			return request_parser_fail(run,
						   HPE_INVALID_HEADER_TOKEN);
		if (parser->header_state == h_general) {
			skip_plain_value(run);
			return STEP_NEXT;
		}
		err = request_parser_header_value_step(parser, ch);
		if (err != HPE_OK)
			return request_parser_fail(run, err);
		return STEP_NEXT;

	case s_header_value_almost_done:
		if (ch != LF)
			return request_parser_fail(run, HPE_LF_EXPECTED);
		parser->state = s_header_value_lws;
		return STEP_NEXT;

	case s_header_value_lws:
		if (ch == ' ' || ch == '\t') {
			/* A folded line continues the value, its leading
			 * blanks included: the joined pieces keep the words
			 * apart. */
			err = request_parser_header_value_step(parser, ' ');
			if (err != HPE_OK)
				return request_parser_fail(run, err);
			run->value_mark = run->p;
			parser->state = s_header_value;
			return STEP_NEXT;
		}
		err = request_parser_header_value_done(parser);
		if (err != HPE_OK)
			return request_parser_fail(run, err);
		parser->state = s_header_field_start;
		return STEP_AGAIN;
	}
	return request_parser_fail(run, HPE_INVALID_INTERNAL_STATE);
}

/* Whether the message is an upgrade, as its headers alone tell. */
static int headers_ask_upgrade(const request_parser_t *parser)
{
	unsigned both = REQUEST_FLAG_UPGRADE | REQUEST_FLAG_CONNECTION_UPGRADE;
	int upgrade = (parser->flags & both) == both;

	if (parser->type == REQUEST_PARSER_REQUEST)
		return upgrade || parser->method == REQUEST_METHOD_CONNECT;
	return upgrade && parser->status_code == 101;
}

/* The LF that ends a header section: the headers reported complete and
 * the body, if any, begun. */
enum step request_parser_step_headers_end(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;
	const request_parser_settings_t *settings = run->settings;

	if (ch != LF)
		return request_parser_fail(run, HPE_LF_EXPECTED);
	parser->nread = 0;
	if (parser->flags & REQUEST_FLAG_TRAILING) {
		/* the end of a chunked body's trailer */
		parser->state = s_complete_pending;
		return request_parser_notify(run, settings->on_chunk_complete,
					     HPE_CB_chunk_complete,
					     STEP_COMPLETE);
	}
	if ((parser->flags & REQUEST_FLAG_CHUNKED) &&
	    (parser->flags & REQUEST_FLAG_CONTENTLENGTH))
		return request_parser_fail(run, HPE_UNEXPECTED_CONTENT_LENGTH);

	parser->upgrade = headers_ask_upgrade(parser);
	if (settings->on_headers_complete) {
		switch (settings->on_headers_complete(parser)) {
		case 0:
			break;
		case 2:
			parser->upgrade = 1;
			/* fall through */
		case 1:
			parser->flags |= REQUEST_FLAG_SKIPBODY;
			break;
		default:
			return request_parser_fail(run,
						   HPE_CB_headers_complete);
		}
	}
	int complete = request_parser_after_headers(parser);
	if (complete)
		parser->state = s_complete_pending;
	if (parser->http_errno != HPE_OK)
		return request_parser_stop(run, request_parser_here(run) +
							1); /* paused */
	return complete ? STEP_COMPLETE : STEP_NEXT;
}
