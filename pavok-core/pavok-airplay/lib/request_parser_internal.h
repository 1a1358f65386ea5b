/*
 * What the request parser's files share: its states, the run of one
 * request_parser_execute call, the character classes more than one file
 * needs, and the functions one file calls in another. Nothing here is part
 * of the parser's interface (request_parser.h).
 */
#pragma once

#include "request_parser.h"

#include <stddef.h>
#include <stdint.h>

#define CR '\r'
#define LF '\n'
#define NO_LENGTH UINT64_MAX

enum state {
	s_dead = 0,

	/* Bytes of these states count against the header limit (the three
	 * start states excepted: a message begins with its first byte). */
	s_start_req_or_res,
	s_res_or_resp_H,
	s_start_res,
	/* the protocol and version of either start line */
	s_proto,
	s_major,
	s_dot,
	s_minor,
	s_after_minor,
	s_res_status_start,
	s_res_status,
	s_res_reason_start,
	s_res_reason,
	s_res_line_almost_done,

	s_start_req,
	s_req_method,
	s_req_spaces_before_url,
	s_req_schema,
	s_req_schema_slash,
	s_req_schema_slash_slash,
	s_req_server_start,
	s_req_server,
	s_req_server_with_at,
	s_req_path,
	s_req_query_start,
	s_req_query,
	s_req_fragment_start,
	s_req_fragment,
	s_req_proto_start,
	s_req_line_almost_done,

	s_header_field_start,
	s_header_field,
	s_header_field_space, /* a request's name, just after a space */
	s_header_value_discard_ws,
	s_header_value,
	s_header_value_almost_done,
	s_header_value_lws,
	s_headers_almost_done,

	s_chunk_size_start,
	s_chunk_size,
	s_chunk_parameters,
	s_chunk_size_almost_done,

	/* Not counted. */
	s_complete_pending, /* on_message_complete still to come */
	s_chunk_data,
	s_chunk_data_almost_done,
	s_chunk_data_done,
	s_body_identity,
	s_body_identity_eof,
	s_message_done,
};

/* What header_state holds: while a name is read, the framing header it may
 * still be; while a value is read, where that header's value stands. */
enum header_state {
	h_general = 0,
	h_name_start,
	h_name_connection,
	h_name_proxy_connection,
	h_name_content_length,
	h_name_transfer_encoding,
	h_name_upgrade,

	h_connection_token_start,
	h_connection_keep_alive,
	h_connection_close,
	h_connection_upgrade,
	h_connection_other,
	h_content_length_start,
	h_content_length_digits,
	h_content_length_spaces,
	h_transfer_encoding,
	h_transfer_encoding_other,
	h_upgrade,
};

static inline unsigned char lower(unsigned char c)
{
	return (c >= 'A' && c <= 'Z') ? (unsigned char)(c | 0x20) : c;
}

static inline int is_alpha(unsigned char c)
{
	return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

static inline int is_digit(unsigned char c)
{
	return c >= '0' && c <= '9';
}

static inline int is_alnum(unsigned char c)
{
	return is_alpha(c) || is_digit(c);
}

static inline int unhex(unsigned char c)
{
	if (is_digit(c))
		return c - '0';
	c = lower(c);
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

/*
 * One call of request_parser_execute: the input, the byte being handled
 * (p), and where each item still open began in this input. The step of a
 * state handles the byte at p and says how the run goes on; when it stops
 * the run, stop_at is what the call returns.
 */
struct run {
	request_parser_t *parser;
	const request_parser_settings_t *settings;
	const char *data, *end, *p;
	const char *url_mark, *status_mark, *field_mark, *value_mark;
	size_t stop_at;
};

enum step {
	STEP_NEXT,     /* on to the next byte */
	STEP_AGAIN,    /* the same byte again, in the state now set */
	STEP_COMPLETE, /* the message is complete: report it */
	STEP_STOP,     /* the call returns stop_at */
};

/* request_parser_run.c: a step's report to the caller and the end of a
 * run. Callback results: 0 go on, -1 failed (error set), 1 paused. */
int request_parser_call_notify(request_parser_t *parser, request_parser_cb cb,
			       enum request_parser_errno err);
int request_parser_call_data(request_parser_t *parser,
			     request_parser_data_cb cb,
			     enum request_parser_errno err, const char *at,
			     size_t len);
size_t request_parser_offset_of(const struct run *run, const char *at);
size_t request_parser_here(const struct run *run);
enum step request_parser_stop(struct run *run, size_t at);
enum step request_parser_fail(struct run *run, enum request_parser_errno err);
enum step request_parser_after_callback(struct run *run, int result,
					size_t err_at, enum step then);
enum step request_parser_notify(struct run *run, request_parser_cb cb,
				enum request_parser_errno err, enum step then);
enum step request_parser_span_end(struct run *run, request_parser_data_cb cb,
				  enum request_parser_errno err,
				  const char **mark);

/* request_parser_execute.c */
unsigned request_parser_start_state(const request_parser_t *parser);

/* The step of each state that a byte can meet, a file per part of a
 * message: the byte at run->p (ch) handled, and how the run goes on. */

/* request_parser_start_line.c */
enum step request_parser_step_message_start(struct run *run, unsigned char ch);
enum step request_parser_step_version(struct run *run, unsigned char ch);
enum step request_parser_step_status_line(struct run *run, unsigned char ch);
enum step request_parser_step_start_line_end(struct run *run, unsigned char ch);
enum step request_parser_step_method(struct run *run, unsigned char ch);
enum step request_parser_step_request_protocol(struct run *run,
					       unsigned char ch);

/* request_parser_url.c */
enum step request_parser_step_target(struct run *run, unsigned char ch);
int request_parser_is_url_state(unsigned s);

/* request_parser_headers.c */
enum step request_parser_step_header_field(struct run *run, unsigned char ch);
enum step request_parser_step_header_value(struct run *run, unsigned char ch);
enum step request_parser_step_headers_end(struct run *run, unsigned char ch);

/* request_parser_framing_headers.c: the headers that frame a message,
 * followed through header_state. */
void request_parser_header_name_step(request_parser_t *parser,
				     unsigned char ch);
int request_parser_header_name_done(request_parser_t *parser);
int request_parser_header_value_step(request_parser_t *parser,
				     unsigned char ch);
int request_parser_header_value_done(request_parser_t *parser);

/* request_parser_body.c */
int request_parser_after_headers(request_parser_t *parser);
enum step request_parser_step_body(struct run *run, unsigned char ch);
enum step request_parser_step_chunk(struct run *run, unsigned char ch);
