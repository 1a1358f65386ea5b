/*
 * The body of a message: counted by Content-Length, read up to the end of
 * the stream, or chunked; each piece reported as a span of the input.
 */
#include "request_parser_internal.h"

/* Where a message goes once its header section is complete: a body state,
 * or 1 when the message is complete. */
int request_parser_after_headers(request_parser_t *parser)
{
	int has_body = (parser->flags & REQUEST_FLAG_CHUNKED) ||
		       (parser->content_length > 0 &&
			parser->content_length != NO_LENGTH);
	int is_connect = parser->type == REQUEST_PARSER_REQUEST &&
			 parser->method == REQUEST_METHOD_CONNECT;

	/* An upgrade without a body of its own ends request_parser_here
	 * (CONNECT always). */
	if (parser->upgrade &&
	    (is_connect || (parser->flags & REQUEST_FLAG_SKIPBODY) ||
	     !has_body))
		return 1;
	if (parser->flags & REQUEST_FLAG_SKIPBODY)
		return 1;
	if (parser->flags & REQUEST_FLAG_CHUNKED) {
		parser->state = s_chunk_size_start;
		return 0;
	}
	if (parser->content_length == 0)
		return 1;
	if (parser->content_length != NO_LENGTH) {
		parser->state = s_body_identity;
		return 0;
	}
	if (request_parser_message_needs_eof(parser)) {
		parser->state = s_body_identity_eof;
		return 0;
	}
	return 1;
}

/* As many bytes of a counted body as this input holds, from p on: how
 * many, with p left on the last of them. */
static size_t take_counted(struct run *run)
{
	request_parser_t *parser = run->parser;
	size_t avail = (size_t)(run->end - run->p);
	size_t n = parser->content_length < avail
			   ? (size_t)parser->content_length
			   : avail;

	parser->content_length -= n;
	run->p += n - 1;
	return n;
}

/* A body without chunks: counted, or up to the end of the input. */
enum step request_parser_step_body(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;
	const request_parser_settings_t *settings = run->settings;
	const char *at = run->p;
	size_t n;
	enum step then = STEP_NEXT;

	(void)ch;
	if (parser->state == s_body_identity) {
		n = take_counted(run);
		if (parser->content_length == 0) {
			parser->state = s_complete_pending;
			then = STEP_COMPLETE;
		}
	} else {
		n = (size_t)(run->end - at);
		run->p = run->end - 1;
	}
	return request_parser_after_callback(
		run,
		request_parser_call_data(parser, settings->on_body, HPE_CB_body,
					 at, n),
		request_parser_offset_of(run, at), then);
}

/* A chunked body: each chunk's size line, data and closing line. */
enum step request_parser_step_chunk(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;
	const request_parser_settings_t *settings = run->settings;
	int v;

	switch (parser->state) {
	case s_chunk_size_start:
		v = unhex(ch);
		if (v < 0)
			return request_parser_fail(run, HPE_INVALID_CHUNK_SIZE);
		parser->content_length = (uint64_t)v;
		parser->state = s_chunk_size;
		return STEP_NEXT;

	case s_chunk_size:
		if (ch == CR) {
			parser->state = s_chunk_size_almost_done;
			return STEP_NEXT;
		}
		v = unhex(ch);
		if (v < 0) {
			if (ch != ';' && ch != ' ')
				return request_parser_fail(
					run, HPE_INVALID_CHUNK_SIZE);
			parser->state = s_chunk_parameters;
			return STEP_NEXT;
		}
		if (parser->content_length >> 60)
			return request_parser_fail(run,
						   HPE_INVALID_CONTENT_LENGTH);
		parser->content_length =
			parser->content_length * 16 + (unsigned)v;
		return STEP_NEXT;

	case s_chunk_parameters:
		if (ch == CR)
			parser->state = s_chunk_size_almost_done;
		return STEP_NEXT;

	case s_chunk_size_almost_done:
		if (ch != LF)
			return request_parser_fail(run, HPE_LF_EXPECTED);
		parser->nread = 0;
		if (parser->content_length == 0) {
			parser->flags |= REQUEST_FLAG_TRAILING;
			parser->state = s_header_field_start;
		} else {
			parser->state = s_chunk_data;
		}
		return request_parser_notify(run, settings->on_chunk_header,
					     HPE_CB_chunk_header, STEP_NEXT);

	case s_chunk_data: {
		const char *at = run->p;
		size_t n = take_counted(run);
		if (parser->content_length == 0)
			parser->state = s_chunk_data_almost_done;
		return request_parser_after_callback(
			run,
			request_parser_call_data(parser, settings->on_body,
						 HPE_CB_body, at, n),
			request_parser_offset_of(run, at), STEP_NEXT);
	}

	case s_chunk_data_almost_done:
		if (ch != CR)
			return request_parser_fail(run, HPE_LF_EXPECTED);
		parser->state = s_chunk_data_done;
		return STEP_NEXT;

	case s_chunk_data_done:
		if (ch != LF)
			return request_parser_fail(run, HPE_LF_EXPECTED);
		parser->nread = 0;
		parser->state = s_chunk_size_start;
		return request_parser_notify(run, settings->on_chunk_complete,
					     HPE_CB_chunk_complete, STEP_NEXT);
	}
	return request_parser_fail(run, HPE_INVALID_INTERNAL_STATE);
}
