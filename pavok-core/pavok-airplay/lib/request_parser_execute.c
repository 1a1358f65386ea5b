/*
 * request_parser_execute: each byte goes through one table to the step of
 * the parser's state (a file per part of a message: start line, URL,
 * headers, body); a message's completion, the end of the input and the end
 * of the stream are handled here.
 */
#include "request_parser_internal.h"

static int counts_header_bytes(unsigned state)
{
	return state <= s_chunk_size_almost_done && state != s_start_req &&
	       state != s_start_res && state != s_start_req_or_res;
}

unsigned request_parser_start_state(const request_parser_t *parser)
{
	switch (parser->type) {
	case REQUEST_PARSER_REQUEST:
		return s_start_req;
	case REQUEST_PARSER_RESPONSE:
		return s_start_res;
	default:
		return s_start_req_or_res;
	}
}

/* Reports a message whose last byte is consumed: the callback's result. */
static int report_complete(request_parser_t *parser,
			   const request_parser_settings_t *settings)
{
	parser->state = s_message_done;
	int result = request_parser_call_notify(
		parser, settings->on_message_complete, HPE_CB_message_complete);
	if (result == 0)
		parser->state = request_parser_start_state(parser);
	return result;
}

static size_t execute_eof(request_parser_t *parser,
			  const request_parser_settings_t *settings)
{
	switch (parser->state) {
	case s_body_identity_eof:
	case s_complete_pending:
		report_complete(parser, settings);
		return 0;
	case s_start_req_or_res:
	case s_start_res:
	case s_start_req:
	case s_message_done:
		return 0;
	default:
		parser->http_errno = HPE_INVALID_EOF_STATE;
		return 1;
	}
}

typedef enum step (*state_step)(struct run *run, unsigned char ch);

/* The step of each state that a byte can meet; the others (s_dead and
 * the states between messages) are not entered with a byte. */
static const state_step state_steps[] = {
	[s_start_req_or_res] = request_parser_step_message_start,
	[s_res_or_resp_H] = request_parser_step_message_start,
	[s_start_res] = request_parser_step_message_start,
	[s_start_req] = request_parser_step_message_start,
	[s_proto] = request_parser_step_version,
	[s_major] = request_parser_step_version,
	[s_dot] = request_parser_step_version,
	[s_minor] = request_parser_step_version,
	[s_after_minor] = request_parser_step_version,
	[s_res_status_start] = request_parser_step_status_line,
	[s_res_status] = request_parser_step_status_line,
	[s_res_reason_start] = request_parser_step_status_line,
	[s_res_reason] = request_parser_step_status_line,
	[s_res_line_almost_done] = request_parser_step_start_line_end,
	[s_req_method] = request_parser_step_method,
	[s_req_spaces_before_url] = request_parser_step_target,
	[s_req_schema] = request_parser_step_target,
	[s_req_schema_slash] = request_parser_step_target,
	[s_req_schema_slash_slash] = request_parser_step_target,
	[s_req_server_start] = request_parser_step_target,
	[s_req_server] = request_parser_step_target,
	[s_req_server_with_at] = request_parser_step_target,
	[s_req_path] = request_parser_step_target,
	[s_req_query_start] = request_parser_step_target,
	[s_req_query] = request_parser_step_target,
	[s_req_fragment_start] = request_parser_step_target,
	[s_req_fragment] = request_parser_step_target,
	[s_req_proto_start] = request_parser_step_request_protocol,
	[s_req_line_almost_done] = request_parser_step_start_line_end,
	[s_header_field_start] = request_parser_step_header_field,
	[s_header_field] = request_parser_step_header_field,
	[s_header_field_space] = request_parser_step_header_field,
	[s_header_value_discard_ws] = request_parser_step_header_value,
	[s_header_value] = request_parser_step_header_value,
	[s_header_value_almost_done] = request_parser_step_header_value,
	[s_header_value_lws] = request_parser_step_header_value,
	[s_headers_almost_done] = request_parser_step_headers_end,
	[s_chunk_size_start] = request_parser_step_chunk,
	[s_chunk_size] = request_parser_step_chunk,
	[s_chunk_parameters] = request_parser_step_chunk,
	[s_chunk_size_almost_done] = request_parser_step_chunk,
	[s_chunk_data] = request_parser_step_chunk,
	[s_chunk_data_almost_done] = request_parser_step_chunk,
	[s_chunk_data_done] = request_parser_step_chunk,
	[s_body_identity] = request_parser_step_body,
	[s_body_identity_eof] = request_parser_step_body,
};
#define STATE_STEP_COUNT (sizeof(state_steps) / sizeof(state_steps[0]))

/* The message just completed is reported; after an upgrade the rest of
 * the input is the caller's. */
static enum step complete_message(struct run *run)
{
	enum step next = request_parser_after_callback(
		run, report_complete(run->parser, run->settings),
		request_parser_here(run), STEP_NEXT);

	if (next == STEP_NEXT && run->parser->upgrade)
		return request_parser_stop(run, request_parser_here(run) + 1);
	return next;
}

/* The byte at p, through as many states as it passes. */
static enum step step_byte(struct run *run)
{
	request_parser_t *parser = run->parser;
	unsigned char ch = (unsigned char)*run->p;
	enum step next;

	if (counts_header_bytes(parser->state) &&
	    ++parser->nread > REQUEST_PARSER_MAX_HEADER_SIZE)
		return request_parser_fail(run, HPE_HEADER_OVERFLOW);
	do {
		unsigned state = parser->state;
		if (state >= STATE_STEP_COUNT || !state_steps[state])
			return request_parser_fail(run,
						   HPE_INVALID_INTERNAL_STATE);
		next = state_steps[state](run, ch);
	} while (next == STEP_AGAIN);
	if (next == STEP_COMPLETE)
		return complete_message(run);
	return next;
}

/* Reports the items that the end of this input cuts; the first callback
 * that fails or pauses ends the reports. */
static void report_cut_items(const struct run *run)
{
	const request_parser_settings_t *settings = run->settings;
	const struct {
		const char *mark;
		request_parser_data_cb cb;
		enum request_parser_errno err;
	} cut[] = {
		{run->url_mark, settings->on_url, HPE_CB_url},
		{run->status_mark, settings->on_status, HPE_CB_status},
		{run->field_mark, settings->on_header_field,
		 HPE_CB_header_field},
		{run->value_mark, settings->on_header_value,
		 HPE_CB_header_value},
	};

	for (size_t i = 0; i < sizeof(cut) / sizeof(cut[0]); i++)
		if (cut[i].mark &&
		    request_parser_call_data(
			    run->parser, cut[i].cb, cut[i].err, cut[i].mark,
			    (size_t)(run->end - cut[i].mark)) != 0)
			return;
}

size_t request_parser_execute(request_parser_t *parser,
			      const request_parser_settings_t *settings,
			      const char *data, size_t len)
{
	if (parser->http_errno != HPE_OK)
		return 0;
	if (len == 0)
		return execute_eof(parser, settings);

	/* Resumed after a pause: finish a message whose completion is still
	 * to be reported, without consuming a byte. */
	if (parser->state == s_complete_pending &&
	    (report_complete(parser, settings) != 0 || parser->upgrade))
		return 0;
	if (parser->state == s_message_done)
		parser->state = request_parser_start_state(parser);

	struct run run = {
		.parser = parser,
		.settings = settings,
		.data = data,
		.end = data + len,
	};
	/* An item cut by the end of the previous call goes on here. */
	if (request_parser_is_url_state(parser->state))
		run.url_mark = data;
	else if (parser->state == s_res_reason)
		run.status_mark = data;
	else if (parser->state == s_header_field ||
		 parser->state == s_header_field_space)
		run.field_mark = data;
	else if (parser->state == s_header_value)
		run.value_mark = data;

	for (run.p = data; run.p < run.end; run.p++)
		if (step_byte(&run) == STEP_STOP)
			return run.stop_at;
	report_cut_items(&run);
	return len;
}
