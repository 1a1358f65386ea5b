/*
 * The start line of a message: a request's method, matched against the
 * known names while its bytes arrive, and its protocol; a response's status
 * code and reason; the version of either.
 */
#include "request_parser_internal.h"

/* Each method's number indexes its own name through designated initializers, so
   request_parser_step_method reads the candidate's name straight from parser->method; the
   terminating '\0' marks where a space may end the method. */
static const char *const method_names[] = {
#define METHOD_NAME(num, name, text) [num] = text,
	REQUEST_PARSER_METHODS(METHOD_NAME)
#undef METHOD_NAME
};
/* One past the highest method number given a name; request_parser_method_name uses it as its
   bound. */
#define METHOD_COUNT (sizeof(method_names) / sizeof(method_names[0]))

/* First candidate for each upper-case letter; -1: no method starts so. */
static const signed char first_candidate[26] = {
	['A' - 'A'] = REQUEST_METHOD_ACL,
	['B' - 'A'] = REQUEST_METHOD_BIND,
	['C' - 'A'] = REQUEST_METHOD_CONNECT,
	['D' - 'A'] = REQUEST_METHOD_DELETE,
	['E' - 'A'] = -1,
	['F' - 'A'] = REQUEST_METHOD_FLUSH,
	['G' - 'A'] = REQUEST_METHOD_GET,
	['H' - 'A'] = REQUEST_METHOD_HEAD,
	['I' - 'A'] = -1,
	['J' - 'A'] = -1,
	['K' - 'A'] = -1,
	['L' - 'A'] = REQUEST_METHOD_LOCK,
	['M' - 'A'] = REQUEST_METHOD_MKCOL,
	['N' - 'A'] = REQUEST_METHOD_NOTIFY,
	['O' - 'A'] = REQUEST_METHOD_OPTIONS,
	['P' - 'A'] = REQUEST_METHOD_POST,
	['Q' - 'A'] = -1,
	['R' - 'A'] = REQUEST_METHOD_REPORT,
	['S' - 'A'] = REQUEST_METHOD_SUBSCRIBE,
	['T' - 'A'] = REQUEST_METHOD_TRACE,
	['U' - 'A'] = REQUEST_METHOD_UNLOCK,
	['V' - 'A'] = -1,
	['W' - 'A'] = -1,
	['X' - 'A'] = -1,
	['Y' - 'A'] = -1,
	['Z' - 'A'] = -1,
};

/* When a method byte does not continue the candidate's name. */
static const struct {
	/* from is the candidate being followed, pos the index of the byte where the names part, ch
	   that byte and to the candidate taken from then on; only the partings listed here are
	   accepted. */
	unsigned char from, pos;
	char ch;
	unsigned char to;
} candidate_switches[] = {
	{REQUEST_METHOD_POST, 1, 'U', REQUEST_METHOD_PUT},
	{REQUEST_METHOD_POST, 1, 'A', REQUEST_METHOD_PATCH},
	{REQUEST_METHOD_POST, 1, 'R', REQUEST_METHOD_PROPFIND},
	{REQUEST_METHOD_POST, 1, 'L', REQUEST_METHOD_PLAY},
	{REQUEST_METHOD_PUT, 2, 'R', REQUEST_METHOD_PURGE},
	{REQUEST_METHOD_PATCH, 2, 'U', REQUEST_METHOD_PAUSE},
	{REQUEST_METHOD_CONNECT, 1, 'H', REQUEST_METHOD_CHECKOUT},
	{REQUEST_METHOD_CONNECT, 2, 'P', REQUEST_METHOD_COPY},
	{REQUEST_METHOD_MKCOL, 1, 'O', REQUEST_METHOD_MOVE},
	{REQUEST_METHOD_MKCOL, 1, 'E', REQUEST_METHOD_MERGE},
	{REQUEST_METHOD_MKCOL, 1, '-', REQUEST_METHOD_MSEARCH},
	{REQUEST_METHOD_MKCOL, 2, 'A', REQUEST_METHOD_MKACTIVITY},
	{REQUEST_METHOD_MKCOL, 3, 'A', REQUEST_METHOD_MKCALENDAR},
	{REQUEST_METHOD_DELETE, 2, 'S', REQUEST_METHOD_DESCRIBE},
	{REQUEST_METHOD_GET, 3, '_', REQUEST_METHOD_GET_PARAMETER},
	{REQUEST_METHOD_SUBSCRIBE, 1, 'E', REQUEST_METHOD_SEARCH},
	{REQUEST_METHOD_SUBSCRIBE, 1, 'O', REQUEST_METHOD_SOURCE},
	{REQUEST_METHOD_SEARCH, 2, 'T', REQUEST_METHOD_SETUP},
	{REQUEST_METHOD_SETUP, 3, '_', REQUEST_METHOD_SET_PARAMETER},
	{REQUEST_METHOD_REPORT, 2, 'B', REQUEST_METHOD_REBIND},
	{REQUEST_METHOD_REPORT, 2, 'C', REQUEST_METHOD_RECORD},
	{REQUEST_METHOD_REPORT, 2, 'D', REQUEST_METHOD_REDIRECT},
	{REQUEST_METHOD_PROPFIND, 4, 'P', REQUEST_METHOD_PROPPATCH},
	{REQUEST_METHOD_LOCK, 1, 'I', REQUEST_METHOD_LINK},
	{REQUEST_METHOD_UNLOCK, 2, 'S', REQUEST_METHOD_UNSUBSCRIBE},
	{REQUEST_METHOD_UNLOCK, 2, 'B', REQUEST_METHOD_UNBIND},
	{REQUEST_METHOD_UNLOCK, 3, 'I', REQUEST_METHOD_UNLINK},
	{REQUEST_METHOD_ACL, 1, 'N', REQUEST_METHOD_ANNOUNCE},
	{REQUEST_METHOD_TRACE, 1, 'E', REQUEST_METHOD_TEARDOWN},
};

/* Resets what one message gathers. nread starts at 1 because the first byte is already the
   message's own, and NO_LENGTH means no Content-Length has been seen; type and method are left to
   the caller. */
static void start_message(request_parser_t *parser)
{
	parser->flags = 0;
	parser->content_length = NO_LENGTH;
	parser->nread = 1;
	parser->upgrade = 0;
	parser->http_major = 0;
	parser->http_minor = 0;
	parser->status_code = 0;
	parser->header_state = h_general;
	parser->index = 0;
}

/* Linear search for the entry matching all of candidate, position and byte; -1 when none does,
   which the method step turns into HPE_INVALID_METHOD. */
static int method_switch(unsigned method, unsigned pos, unsigned char ch)
{
	for (size_t i = 0;
	     i < sizeof(candidate_switches) / sizeof(candidate_switches[0]);
	     i++)
		if (candidate_switches[i].from == method &&
		    candidate_switches[i].pos == pos &&
		    (unsigned char)candidate_switches[i].ch == ch)
			return candidate_switches[i].to;
	return -1;
}

/* The first byte of a message: requests and responses apart, and the
 * message's begin reported. */
enum step request_parser_step_message_start(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;
	const request_parser_settings_t *settings = run->settings;

	switch (parser->state) {
	/* CR and LF before a message are skipped. Any first byte but 'H' is taken as a request and
	   replayed in s_start_req, which starts the message there; 'H' may still begin "HTTP" or
	   "HEAD", so the message is begun at once. */
	case s_start_req_or_res:
		if (ch == CR || ch == LF)
			return STEP_NEXT;
		if (ch != 'H') {
			parser->type = REQUEST_PARSER_REQUEST;
			parser->state = s_start_req;
			return STEP_AGAIN;
		}
		start_message(parser);
		parser->state = s_res_or_resp_H;
		return request_parser_notify(run, settings->on_message_begin,
					     HPE_CB_message_begin, STEP_NEXT);

	/* The second byte settles an 'H': "HT" goes on as a response's protocol with two bytes
	   counted, "HE" as the method HEAD with two of its bytes matched. */
	case s_res_or_resp_H:
		if (ch == 'T') {
			parser->type = REQUEST_PARSER_RESPONSE;
			parser->index = 2;
			parser->state = s_proto;
		} else if (ch == 'E') {
			parser->type = REQUEST_PARSER_REQUEST;
			parser->method = REQUEST_METHOD_HEAD;
			parser->index = 2;
			parser->state = s_req_method;
		} else {
			return request_parser_fail(run, HPE_INVALID_CONSTANT);
		}
		return STEP_NEXT;

	case s_start_res:
		if (ch == CR || ch == LF)
			return STEP_NEXT;
		if (ch != 'H')
			return request_parser_fail(run, HPE_INVALID_CONSTANT);
		start_message(parser);
		/* The 'H' just taken is the first of the five protocol bytes that s_proto counts. */
		parser->index = 1;
		parser->state = s_proto;
		return request_parser_notify(run, settings->on_message_begin,
					     HPE_CB_message_begin, STEP_NEXT);

	case s_start_req:
		if (ch == CR || ch == LF)
			return STEP_NEXT;
		/* start_message runs before the first byte is checked. Only an upper-case letter with a
		   candidate in first_candidate is accepted: "GET" starts at GET with index 1, while 'E' or
		   'g' fails. */
		start_message(parser);
		if (ch < 'A' || ch > 'Z' || first_candidate[ch - 'A'] < 0)
			return request_parser_fail(run, HPE_INVALID_METHOD);
		parser->method = (unsigned)first_candidate[ch - 'A'];
		parser->index = 1;
		parser->state = s_req_method;
		return request_parser_notify(run, settings->on_message_begin,
					     HPE_CB_message_begin, STEP_NEXT);
	}
	return request_parser_fail(run, HPE_INVALID_INTERNAL_STATE);
}

/* The protocol and version of either start line. */
enum step request_parser_step_version(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;

	switch (parser->state) {
	/* Example for a request: the 'H' after the target sets index to 1, then "TTP/" brings it to 2,
	   3, 4 and 5, and the byte after the '/' is read as the major version. */
	case s_proto:
		/* "HTTP/" or "RTSP/": after its first byte, four bytes that
		 * are not examined */
		if (++parser->index == 5)
			parser->state = s_major;
		return STEP_NEXT;

	case s_major:
		if (!is_digit(ch))
			return request_parser_fail(run, HPE_INVALID_VERSION);
		/* Major and minor are one digit each: in "HTTP/10.0" the '0' after the '1' fails in s_dot. */
		parser->http_major = ch - '0';
		parser->state = s_dot;
		return STEP_NEXT;

	case s_dot:
		if (ch != '.')
			return request_parser_fail(run, HPE_INVALID_VERSION);
		parser->state = s_minor;
		return STEP_NEXT;

	case s_minor:
		if (!is_digit(ch))
			return request_parser_fail(run, HPE_INVALID_VERSION);
		parser->http_minor = ch - '0';
		parser->state = s_after_minor;
		return STEP_NEXT;

	/* A response's version must be followed by a space before the status; a request's ends its
	   line with CR, or with a bare LF that goes straight to the headers. */
	case s_after_minor:
		if (parser->type == REQUEST_PARSER_RESPONSE && ch == ' ')
			parser->state = s_res_status_start;
		else if (parser->type != REQUEST_PARSER_RESPONSE && ch == CR)
			parser->state = s_req_line_almost_done;
		else if (parser->type != REQUEST_PARSER_RESPONSE && ch == LF)
			parser->state = s_header_field_start;
		else
			return request_parser_fail(run, HPE_INVALID_VERSION);
		return STEP_NEXT;
	}
	return request_parser_fail(run, HPE_INVALID_INTERNAL_STATE);
}

/* A response's status code and reason text. */
enum step request_parser_step_status_line(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;

	switch (parser->state) {
	case s_res_status_start:
		if (!is_digit(ch))
			return request_parser_fail(run, HPE_INVALID_STATUS);
		parser->status_code = ch - '0';
		parser->state = s_res_status;
		return STEP_NEXT;

	case s_res_status:
		if (is_digit(ch)) {
			/* Any number of digits is accepted while the value stays at most 999: "0200" gives 0,
			   2, 20, 200, but "1000" fails at its last digit. */
			unsigned code = parser->status_code * 10u + (ch - '0');
			if (code > 999)
				return request_parser_fail(run,
							   HPE_INVALID_STATUS);
			parser->status_code = code;
		} else if (ch == ' ') {
			/* After the code, a space leads to the reason, while CR or LF ends the line with no
			   reason and no on_status call. */
			parser->state = s_res_reason_start;
		} else if (ch == CR) {
			parser->state = s_res_line_almost_done;
		} else if (ch == LF) {
			parser->state = s_header_field_start;
		} else {
			return request_parser_fail(run, HPE_INVALID_STATUS);
		}
		return STEP_NEXT;

	case s_res_reason_start:
		if (ch == ' ')
			return STEP_NEXT;
		if (ch == CR) {
			parser->state = s_res_line_almost_done;
			return STEP_NEXT;
		}
		if (ch == LF) {
			parser->state = s_header_field_start;
			return STEP_NEXT;
		}
		/* Spaces after the code are skipped, and the reason is marked from its first other byte. */
		run->status_mark = run->p;
		parser->state = s_res_reason;
		return STEP_NEXT;

	case s_res_reason:
		if (ch != CR && ch != LF)
			return STEP_NEXT;
		parser->state = ch == CR ? s_res_line_almost_done
					 : s_header_field_start;
		/* The reason is reported from its mark up to, but not including, the CR or LF. */
		return request_parser_span_end(run, run->settings->on_status,
					       HPE_CB_status,
					       &run->status_mark);
	}
	return request_parser_fail(run, HPE_INVALID_INTERNAL_STATE);
}

/* The LF that ends either start line. */
enum step request_parser_step_start_line_end(struct run *run, unsigned char ch)
{
	if (ch != LF)
		return request_parser_fail(run, HPE_LF_EXPECTED);
	run->parser->state = s_header_field_start;
	return STEP_NEXT;
}

/* A request's method after its first byte: the candidate name follows the
 * bytes, switching to another name where they part. */
enum step request_parser_step_method(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;
	const char *name = method_names[parser->method];

	/* A space ends the method only when the candidate's whole name is matched: "GE " fails because
	   GET's name still has 'T' at index 2. */
	if (ch == ' ' && name[parser->index] == '\0') {
		parser->state = s_req_spaces_before_url;
		return STEP_NEXT;
	}
	/* Without this, a NUL byte would equal the candidate's terminating '\0' at the end of its name
	   and index would move past it. */
	if (ch == '\0')
		return request_parser_fail(run, HPE_INVALID_METHOD);
	if (name[parser->index] == (char)ch) {
		parser->index++;
		return STEP_NEXT;
	}
	/* Example "PURGE": 'P' gives POST; 'U' at index 1 is not POST's 'O', so the switch to PUT is
	   taken; 'R' at index 2 is not PUT's 'T', so PURGE is taken; "GE" then matches and the space
	   meets PURGE's '\0'. */
	int next = -1;
	if ((ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '_')
		next = method_switch(parser->method, parser->index, ch);
	if (next < 0)
		return request_parser_fail(run, HPE_INVALID_METHOD);
	parser->method = (unsigned)next;
	parser->index++;
	return STEP_NEXT;
}

/* The protocol's first byte after the target. */
enum step request_parser_step_request_protocol(struct run *run,
					       unsigned char ch)
{
	request_parser_t *parser = run->parser;

	/* Spaces between the target and the protocol are skipped; 'H' or 'R' is taken as the
	   protocol's first byte, so s_proto goes on from index 1. */
	if (ch == ' ')
		return STEP_NEXT;
	if (ch != 'H' && ch != 'R')
		return request_parser_fail(run, HPE_INVALID_CONSTANT);
	parser->index = 1;
	parser->state = s_proto;
	return STEP_NEXT;
}

const char *request_parser_method_name(int method)
{
	/* Negative or too large numbers give "<unknown>" instead of reading outside the table. */
	if (method < 0 || (size_t)method >= METHOD_COUNT)
		return "<unknown>";
	return method_names[method];
}
