#include "request_parser.h"

#include <string.h>

#define CR '\r'
#define LF '\n'
#define NO_LENGTH UINT64_MAX

static const char *const method_names[] = {
#define METHOD_NAME(num, name, text) [num] = text,
	REQUEST_PARSER_METHODS(METHOD_NAME)
#undef METHOD_NAME
};
#define METHOD_COUNT (sizeof(method_names) / sizeof(method_names[0]))

static const struct {
	const char *name;
	const char *description;
} errors[] = {
#define ERROR_ENTRY(name, text) {"HPE_" #name, text},
	REQUEST_PARSER_ERRORS(ERROR_ENTRY)
#undef ERROR_ENTRY
};
#define ERROR_COUNT (sizeof(errors) / sizeof(errors[0]))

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

static int counts_header_bytes(unsigned state)
{
	return state <= s_chunk_size_almost_done && state != s_start_req &&
	       state != s_start_res && state != s_start_req_or_res;
}

/* What header_state holds: while a name is read, the special header it may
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

static const char *const special_names[] = {
	[h_name_connection] = "connection",
	[h_name_proxy_connection] = "proxy-connection",
	[h_name_content_length] = "content-length",
	[h_name_transfer_encoding] = "transfer-encoding",
	[h_name_upgrade] = "upgrade",
};

static const struct {
	const char *token;
	unsigned flag;
} connection_tokens[] = {
	[h_connection_keep_alive -
	 h_connection_keep_alive] = {"keep-alive",
				     REQUEST_FLAG_CONNECTION_KEEP_ALIVE},
	[h_connection_close -
		h_connection_keep_alive] = {"close",
					    REQUEST_FLAG_CONNECTION_CLOSE},
	[h_connection_upgrade -
		h_connection_keep_alive] = {"upgrade",
					    REQUEST_FLAG_CONNECTION_UPGRADE},
};

static const char chunked_token[] = "chunked";
#define CHUNKED_LEN (sizeof(chunked_token) - 1)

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

static inline int is_header_name_char(unsigned char c)
{
	return is_alnum(c) || (c && strchr("!#$%&'*+-.^_`|~ ", c));
}

/* Path, query and fragment bytes ('?' and '#' are separators). */
static inline int is_url_char(unsigned char c)
{
	return c == '\t' || c == '\f' ||
	       (c >= '!' && c <= '~' && c != '#' && c != '?') || c >= 0x80;
}

static inline int is_authority_char(unsigned char c)
{
	return is_alnum(c) || (c && strchr("!$%&'()*+,-.:;=[]_~", c));
}

static inline int is_userinfo_char(unsigned char c)
{
	return is_alnum(c) || (c && strchr("!$%&'()*+,-.:;=_~", c));
}

static inline int is_value_byte(unsigned char c, int lenient)
{
	if (c == CR || c == LF)
		return 0;
	return lenient || !((c < 0x20 && c != '\t') || c == 0x7f);
}

/* The URL machine, shared by the request line and URL splitting: the state
 * after one byte of a request target, or s_dead. */
static enum state url_next_state(enum state s, unsigned char ch)
{
	switch (s) {
	case s_req_spaces_before_url:
		if (ch == '/' || ch == '*')
			return s_req_path;
		if (is_alpha(ch))
			return s_req_schema;
		break;
	case s_req_schema:
		if (is_alpha(ch))
			return s;
		if (ch == ':')
			return s_req_schema_slash;
		break;
	case s_req_schema_slash:
		if (ch == '/')
			return s_req_schema_slash_slash;
		break;
	case s_req_schema_slash_slash:
		if (ch == '/')
			return s_req_server_start;
		break;
	case s_req_server_with_at:
		if (ch == '@')
			return s_dead;
		/* fall through */
	case s_req_server_start:
	case s_req_server:
		if (ch == '/')
			return s_req_path;
		if (ch == '?')
			return s_req_query_start;
		if (ch == '@')
			return s_req_server_with_at;
		if (is_authority_char(ch))
			return s == s_req_server_with_at ? s : s_req_server;
		break;
	case s_req_path:
		if (is_url_char(ch))
			return s;
		if (ch == '?')
			return s_req_query_start;
		if (ch == '#')
			return s_req_fragment_start;
		break;
	case s_req_query_start:
	case s_req_query:
		if (is_url_char(ch) || ch == '?')
			return s_req_query;
		if (ch == '#')
			return s_req_fragment_start;
		break;
	case s_req_fragment_start:
	case s_req_fragment:
		if (is_url_char(ch) || ch == '?' || ch == '#')
			return s_req_fragment;
		break;
	default:
		break;
	}
	return s_dead;
}

static int is_url_state(unsigned s)
{
	return s >= s_req_schema && s <= s_req_fragment;
}

/* A target may not end before its host has begun. */
static int url_may_end(unsigned s)
{
	return s >= s_req_server && s <= s_req_fragment;
}

static unsigned start_state(const request_parser_t *parser)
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

/* Callback results: 0 go on, -1 failed (error set), 1 paused. */
static int call_notify(request_parser_t *parser, request_parser_cb cb,
		       enum request_parser_errno err)
{
	if (!cb)
		return 0;
	if (cb(parser) != 0) {
		parser->http_errno = err;
		return -1;
	}
	return parser->http_errno != HPE_OK;
}

static int call_data(request_parser_t *parser, request_parser_data_cb cb,
		     enum request_parser_errno err, const char *at, size_t len)
{
	if (!cb)
		return 0;
	if (cb(parser, at, len) != 0) {
		parser->http_errno = err;
		return -1;
	}
	return parser->http_errno != HPE_OK;
}

static void header_name_step(request_parser_t *parser, unsigned char ch)
{
	unsigned char c = lower(ch);
	unsigned hs = parser->header_state;

	if (hs == h_general)
		return;
	if (hs == h_name_start) {
		parser->index = 1;
		switch (c) {
		case 'c':
			parser->header_state = h_name_connection;
			break;
		case 'p':
			parser->header_state = h_name_proxy_connection;
			break;
		case 't':
			parser->header_state = h_name_transfer_encoding;
			break;
		case 'u':
			parser->header_state = h_name_upgrade;
			break;
		default:
			parser->header_state = h_general;
		}
		return;
	}
	const char *name = special_names[hs];
	size_t len = strlen(name);
	if (parser->index < len && name[parser->index] == c) {
		parser->index++;
	} else if (hs == h_name_connection && parser->index == 3 && c == 't') {
		/* "con" continues as "content-length" */
		parser->header_state = h_name_content_length;
		parser->index++;
	} else {
		parser->header_state = h_general;
	}
}

/* At the ':' of a header: what its value is matched against. */
static int header_name_done(request_parser_t *parser)
{
	unsigned hs = parser->header_state;
	unsigned next = h_general;

	if (hs >= h_name_connection && hs <= h_name_upgrade &&
	    parser->index == strlen(special_names[hs])) {
		switch (hs) {
		case h_name_connection:
		case h_name_proxy_connection:
			next = h_connection_token_start;
			break;
		case h_name_content_length:
			if (parser->flags & REQUEST_FLAG_CONTENTLENGTH)
				return HPE_UNEXPECTED_CONTENT_LENGTH;
			parser->flags |= REQUEST_FLAG_CONTENTLENGTH;
			next = h_content_length_start;
			break;
		case h_name_transfer_encoding:
			next = h_transfer_encoding;
			break;
		case h_name_upgrade:
			next = h_upgrade;
			break;
		}
	}
	parser->header_state = next;
	parser->index = 0;
	return HPE_OK;
}

static void connection_token_done(request_parser_t *parser)
{
	unsigned hs = parser->header_state;

	if (hs >= h_connection_keep_alive && hs <= h_connection_upgrade) {
		unsigned i = hs - h_connection_keep_alive;
		if (parser->index >= strlen(connection_tokens[i].token))
			parser->flags |= connection_tokens[i].flag;
	}
}

/* One byte of a special header's value (a folded line counts as a space). */
static int header_value_step(request_parser_t *parser, unsigned char ch)
{
	unsigned char c = lower(ch);
	int space = (c == ' ' || c == '\t');

	switch (parser->header_state) {
	case h_connection_token_start:
		if (space || c == ',')
			break;
		parser->index = 1;
		if (c == 'k')
			parser->header_state = h_connection_keep_alive;
		else if (c == 'c')
			parser->header_state = h_connection_close;
		else if (c == 'u')
			parser->header_state = h_connection_upgrade;
		else
			parser->header_state = h_connection_other;
		break;
	case h_connection_keep_alive:
	case h_connection_close:
	case h_connection_upgrade: {
		const char *token = connection_tokens[parser->header_state -
						      h_connection_keep_alive]
					    .token;
		size_t len = strlen(token);
		if (c == ',') {
			connection_token_done(parser);
			parser->header_state = h_connection_token_start;
		} else if (space) {
			/* index len + 1: the token is complete and only
			 * spaces may follow it */
			if (parser->index == len)
				parser->index = len + 1;
			else if (parser->index < len)
				parser->header_state = h_connection_other;
		} else if (parser->index < len && token[parser->index] == c) {
			parser->index++;
		} else {
			parser->header_state = h_connection_other;
		}
		break;
	}
	case h_connection_other:
		if (c == ',')
			parser->header_state = h_connection_token_start;
		break;
	case h_content_length_start:
		if (c == ' ')
			break;
		if (!is_digit(c))
			return HPE_INVALID_CONTENT_LENGTH;
		parser->content_length = (uint64_t)(c - '0');
		parser->header_state = h_content_length_digits;
		break;
	case h_content_length_digits:
		if (c == ' ') {
			parser->header_state = h_content_length_spaces;
		} else if (is_digit(c)) {
			unsigned d = c - '0';
			/* All ones stands for "no length": keep below it. */
			if (parser->content_length > (NO_LENGTH - 1 - d) / 10)
				return HPE_INVALID_CONTENT_LENGTH;
			parser->content_length =
				parser->content_length * 10 + d;
		} else {
			return HPE_INVALID_CONTENT_LENGTH;
		}
		break;
	case h_content_length_spaces:
		if (c != ' ')
			return HPE_INVALID_CONTENT_LENGTH;
		break;
	case h_transfer_encoding:
		if (space) {
			if (parser->index == CHUNKED_LEN)
				parser->index = CHUNKED_LEN + 1;
			else if (parser->index > 0 &&
				 parser->index < CHUNKED_LEN)
				parser->header_state =
					h_transfer_encoding_other;
		} else if (parser->index < CHUNKED_LEN &&
			   chunked_token[parser->index] == c) {
			parser->index++;
		} else {
			parser->header_state = h_transfer_encoding_other;
		}
		break;
	case h_upgrade:
		if (!space) {
			parser->flags |= REQUEST_FLAG_UPGRADE;
			parser->header_state = h_general;
		}
		break;
	default:
		break;
	}
	return HPE_OK;
}

/* The end of a header line that is not continued. */
static int header_value_done(request_parser_t *parser)
{
	switch (parser->header_state) {
	case h_connection_keep_alive:
	case h_connection_close:
	case h_connection_upgrade:
		connection_token_done(parser);
		break;
	case h_content_length_start:
		return HPE_INVALID_CONTENT_LENGTH;
	case h_transfer_encoding:
		if (parser->index >= CHUNKED_LEN)
			parser->flags |= REQUEST_FLAG_CHUNKED;
		break;
	default:
		break;
	}
	parser->header_state = h_general;
	parser->index = 0;
	return HPE_OK;
}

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

/* Where a message goes once its header section is complete: a body state,
 * or 1 when the message is complete. */
static int after_headers(request_parser_t *parser)
{
	int has_body = (parser->flags & REQUEST_FLAG_CHUNKED) ||
		       (parser->content_length > 0 &&
			parser->content_length != NO_LENGTH);
	int is_connect = parser->type == REQUEST_PARSER_REQUEST &&
			 parser->method == REQUEST_METHOD_CONNECT;

	/* An upgrade without a body of its own ends here (CONNECT always). */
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

static size_t offset_of(const struct run *run, const char *at)
{
	return (size_t)(at - run->data);
}

static size_t here(const struct run *run)
{
	return offset_of(run, run->p);
}

static enum step stop(struct run *run, size_t at)
{
	run->stop_at = at;
	return STEP_STOP;
}

/* An error in the byte at p: the run stops at that byte. */
static enum step fail(struct run *run, enum request_parser_errno err)
{
	run->parser->http_errno = err;
	return stop(run, here(run));
}

/* After a callback made while handling the byte at p: a failure stops the
 * run at err_at, a pause just after p; otherwise the run goes on as then
 * says. */
static enum step after_callback(struct run *run, int result, size_t err_at,
				enum step then)
{
	if (result < 0)
		return stop(run, err_at);
	if (result > 0)
		return stop(run, here(run) + 1);
	return then;
}

static enum step notify(struct run *run, request_parser_cb cb,
			enum request_parser_errno err, enum step then)
{
	return after_callback(run, call_notify(run->parser, cb, err), here(run),
			      then);
}

/* Reports the piece of an item from *mark to just before p. */
static enum step span_end(struct run *run, request_parser_data_cb cb,
			  enum request_parser_errno err, const char **mark)
{
	const char *from = *mark;

	*mark = NULL;
	if (run->p <= from)
		return STEP_NEXT;
	return after_callback(run,
			      call_data(run->parser, cb, err, from,
					(size_t)(run->p - from)),
			      here(run), STEP_NEXT);
}

/* Reports a message whose last byte is consumed: the callback's result. */
static int report_complete(request_parser_t *parser,
			   const request_parser_settings_t *settings)
{
	parser->state = s_message_done;
	int result = call_notify(parser, settings->on_message_complete,
				 HPE_CB_message_complete);
	if (result == 0)
		parser->state = start_state(parser);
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

/* The first byte of a message: requests and responses apart, and the
 * message's begin reported. */
static enum step step_message_start(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;
	const request_parser_settings_t *settings = run->settings;

	switch (parser->state) {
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
		return notify(run, settings->on_message_begin,
			      HPE_CB_message_begin, STEP_NEXT);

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
			return fail(run, HPE_INVALID_CONSTANT);
		}
		return STEP_NEXT;

	case s_start_res:
		if (ch == CR || ch == LF)
			return STEP_NEXT;
		if (ch != 'H')
			return fail(run, HPE_INVALID_CONSTANT);
		start_message(parser);
		parser->index = 1;
		parser->state = s_proto;
		return notify(run, settings->on_message_begin,
			      HPE_CB_message_begin, STEP_NEXT);

	case s_start_req:
		if (ch == CR || ch == LF)
			return STEP_NEXT;
		start_message(parser);
		if (ch < 'A' || ch > 'Z' || first_candidate[ch - 'A'] < 0)
			return fail(run, HPE_INVALID_METHOD);
		parser->method = (unsigned)first_candidate[ch - 'A'];
		parser->index = 1;
		parser->state = s_req_method;
		return notify(run, settings->on_message_begin,
			      HPE_CB_message_begin, STEP_NEXT);
	}
	return fail(run, HPE_INVALID_INTERNAL_STATE);
}

/* The protocol and version of either start line. */
static enum step step_version(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;

	switch (parser->state) {
	case s_proto:
		/* "HTTP/" or "RTSP/": after its first byte, four bytes that
		 * are not examined */
		if (++parser->index == 5)
			parser->state = s_major;
		return STEP_NEXT;

	case s_major:
		if (!is_digit(ch))
			return fail(run, HPE_INVALID_VERSION);
		parser->http_major = ch - '0';
		parser->state = s_dot;
		return STEP_NEXT;

	case s_dot:
		if (ch != '.')
			return fail(run, HPE_INVALID_VERSION);
		parser->state = s_minor;
		return STEP_NEXT;

	case s_minor:
		if (!is_digit(ch))
			return fail(run, HPE_INVALID_VERSION);
		parser->http_minor = ch - '0';
		parser->state = s_after_minor;
		return STEP_NEXT;

	case s_after_minor:
		if (parser->type == REQUEST_PARSER_RESPONSE && ch == ' ')
			parser->state = s_res_status_start;
		else if (parser->type != REQUEST_PARSER_RESPONSE && ch == CR)
			parser->state = s_req_line_almost_done;
		else if (parser->type != REQUEST_PARSER_RESPONSE && ch == LF)
			parser->state = s_header_field_start;
		else
			return fail(run, HPE_INVALID_VERSION);
		return STEP_NEXT;
	}
	return fail(run, HPE_INVALID_INTERNAL_STATE);
}

/* A response's status code and reason text. */
static enum step step_status_line(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;

	switch (parser->state) {
	case s_res_status_start:
		if (!is_digit(ch))
			return fail(run, HPE_INVALID_STATUS);
		parser->status_code = ch - '0';
		parser->state = s_res_status;
		return STEP_NEXT;

	case s_res_status:
		if (is_digit(ch)) {
			unsigned code = parser->status_code * 10u + (ch - '0');
			if (code > 999)
				return fail(run, HPE_INVALID_STATUS);
			parser->status_code = code;
		} else if (ch == ' ') {
			parser->state = s_res_reason_start;
		} else if (ch == CR) {
			parser->state = s_res_line_almost_done;
		} else if (ch == LF) {
			parser->state = s_header_field_start;
		} else {
			return fail(run, HPE_INVALID_STATUS);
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
		run->status_mark = run->p;
		parser->state = s_res_reason;
		return STEP_NEXT;

	case s_res_reason:
		if (ch != CR && ch != LF)
			return STEP_NEXT;
		parser->state = ch == CR ? s_res_line_almost_done
					 : s_header_field_start;
		return span_end(run, run->settings->on_status, HPE_CB_status,
				&run->status_mark);
	}
	return fail(run, HPE_INVALID_INTERNAL_STATE);
}

/* The LF that ends either start line. */
static enum step step_start_line_end(struct run *run, unsigned char ch)
{
	if (ch != LF)
		return fail(run, HPE_LF_EXPECTED);
	run->parser->state = s_header_field_start;
	return STEP_NEXT;
}

/* A request's method after its first byte: the candidate name follows the
 * bytes, switching to another name where they part. */
static enum step step_method(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;
	const char *name = method_names[parser->method];

	if (ch == ' ' && name[parser->index] == '\0') {
		parser->state = s_req_spaces_before_url;
		return STEP_NEXT;
	}
	if (ch == '\0')
		return fail(run, HPE_INVALID_METHOD);
	if (name[parser->index] == (char)ch) {
		parser->index++;
		return STEP_NEXT;
	}
	int next = -1;
	if ((ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '_')
		next = method_switch(parser->method, parser->index, ch);
	if (next < 0)
		return fail(run, HPE_INVALID_METHOD);
	parser->method = (unsigned)next;
	parser->index++;
	return STEP_NEXT;
}

/* A request's target, up to the protocol or the end of the line. */
static enum step step_target(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;

	if (parser->state == s_req_spaces_before_url) {
		if (ch == ' ')
			return STEP_NEXT;
		run->url_mark = run->p;
		if (parser->method == REQUEST_METHOD_CONNECT) {
			parser->state = s_req_server_start;
			return STEP_AGAIN;
		}
	} else if (ch == ' ' || ch == CR || ch == LF) {
		if (!url_may_end(parser->state))
			return fail(run, HPE_INVALID_URL);
		if (ch == ' ') {
			parser->state = s_req_proto_start;
		} else {
			/* no protocol: HTTP/0.9 */
			parser->http_major = 0;
			parser->http_minor = 9;
			parser->state = ch == CR ? s_req_line_almost_done
						 : s_header_field_start;
		}
		return span_end(run, run->settings->on_url, HPE_CB_url,
				&run->url_mark);
	}
	enum state next = url_next_state(parser->state, ch);
	if (next == s_dead)
		return fail(run, HPE_INVALID_URL);
	parser->state = next;
	return STEP_NEXT;
}

/* The protocol's first byte after the target. */
static enum step step_request_protocol(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;

	if (ch == ' ')
		return STEP_NEXT;
	if (ch != 'H' && ch != 'R')
		return fail(run, HPE_INVALID_CONSTANT);
	parser->index = 1;
	parser->state = s_proto;
	return STEP_NEXT;
}

/* A header's name, or the empty line that ends the header section. */
static enum step step_header_field(struct run *run, unsigned char ch)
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
			return fail(run, HPE_INVALID_HEADER_TOKEN);
		run->field_mark = run->p;
		parser->index = 0;
		/* Trailer fields are never taken as framing. */
		parser->header_state = (parser->flags & REQUEST_FLAG_TRAILING)
					       ? h_general
					       : h_name_start;
		parser->state = s_header_field;
		return STEP_AGAIN;
	}
	if (ch == ':') {
		int err = header_name_done(parser);
		if (err != HPE_OK)
			return fail(run, err);
		parser->state = s_header_value_discard_ws;
		return span_end(run, run->settings->on_header_field,
				HPE_CB_header_field, &run->field_mark);
	}
	if (!is_header_name_char(ch))
		return fail(run, HPE_INVALID_HEADER_TOKEN);
	header_name_step(parser, ch);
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
static enum step step_header_value(struct run *run, unsigned char ch)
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
			return after_callback(
				run,
				call_data(parser, settings->on_header_value,
					  HPE_CB_header_value, run->p, 0),
				here(run), STEP_NEXT);
		}
		run->value_mark = run->p;
		parser->state = s_header_value;
		return STEP_AGAIN;

	case s_header_value:
		if (ch == CR || ch == LF) {
			parser->state = ch == CR ? s_header_value_almost_done
						 : s_header_value_lws;
			return span_end(run, settings->on_header_value,
					HPE_CB_header_value, &run->value_mark);
		}
		if (!is_value_byte(ch, parser->lenient_headers))
			return fail(run, HPE_INVALID_HEADER_TOKEN);
		if (parser->header_state == h_general) {
			skip_plain_value(run);
			return STEP_NEXT;
		}
		err = header_value_step(parser, ch);
		if (err != HPE_OK)
			return fail(run, err);
		return STEP_NEXT;

	case s_header_value_almost_done:
		if (ch != LF)
			return fail(run, HPE_LF_EXPECTED);
		parser->state = s_header_value_lws;
		return STEP_NEXT;

	case s_header_value_lws:
		if (ch == ' ' || ch == '\t') {
			/* A folded line continues the value, its leading
			 * blanks included: the joined pieces keep the words
			 * apart. */
			err = header_value_step(parser, ' ');
			if (err != HPE_OK)
				return fail(run, err);
			run->value_mark = run->p;
			parser->state = s_header_value;
			return STEP_NEXT;
		}
		err = header_value_done(parser);
		if (err != HPE_OK)
			return fail(run, err);
		parser->state = s_header_field_start;
		return STEP_AGAIN;
	}
	return fail(run, HPE_INVALID_INTERNAL_STATE);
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
static enum step step_headers_end(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;
	const request_parser_settings_t *settings = run->settings;

	if (ch != LF)
		return fail(run, HPE_LF_EXPECTED);
	parser->nread = 0;
	if (parser->flags & REQUEST_FLAG_TRAILING) {
		/* the end of a chunked body's trailer */
		parser->state = s_complete_pending;
		return notify(run, settings->on_chunk_complete,
			      HPE_CB_chunk_complete, STEP_COMPLETE);
	}
	if ((parser->flags & REQUEST_FLAG_CHUNKED) &&
	    (parser->flags & REQUEST_FLAG_CONTENTLENGTH))
		return fail(run, HPE_UNEXPECTED_CONTENT_LENGTH);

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
			return fail(run, HPE_CB_headers_complete);
		}
	}
	int complete = after_headers(parser);
	if (complete)
		parser->state = s_complete_pending;
	if (parser->http_errno != HPE_OK)
		return stop(run, here(run) + 1); /* paused */
	return complete ? STEP_COMPLETE : STEP_NEXT;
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
static enum step step_body(struct run *run, unsigned char ch)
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
	return after_callback(
		run, call_data(parser, settings->on_body, HPE_CB_body, at, n),
		offset_of(run, at), then);
}

/* A chunked body: each chunk's size line, data and closing line. */
static enum step step_chunk(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;
	const request_parser_settings_t *settings = run->settings;
	int v;

	switch (parser->state) {
	case s_chunk_size_start:
		v = unhex(ch);
		if (v < 0)
			return fail(run, HPE_INVALID_CHUNK_SIZE);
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
				return fail(run, HPE_INVALID_CHUNK_SIZE);
			parser->state = s_chunk_parameters;
			return STEP_NEXT;
		}
		if (parser->content_length >> 60)
			return fail(run, HPE_INVALID_CONTENT_LENGTH);
		parser->content_length =
			parser->content_length * 16 + (unsigned)v;
		return STEP_NEXT;

	case s_chunk_parameters:
		if (ch == CR)
			parser->state = s_chunk_size_almost_done;
		return STEP_NEXT;

	case s_chunk_size_almost_done:
		if (ch != LF)
			return fail(run, HPE_LF_EXPECTED);
		parser->nread = 0;
		if (parser->content_length == 0) {
			parser->flags |= REQUEST_FLAG_TRAILING;
			parser->state = s_header_field_start;
		} else {
			parser->state = s_chunk_data;
		}
		return notify(run, settings->on_chunk_header,
			      HPE_CB_chunk_header, STEP_NEXT);

	case s_chunk_data: {
		const char *at = run->p;
		size_t n = take_counted(run);
		if (parser->content_length == 0)
			parser->state = s_chunk_data_almost_done;
		return after_callback(run,
				      call_data(parser, settings->on_body,
						HPE_CB_body, at, n),
				      offset_of(run, at), STEP_NEXT);
	}

	case s_chunk_data_almost_done:
		if (ch != CR)
			return fail(run, HPE_LF_EXPECTED);
		parser->state = s_chunk_data_done;
		return STEP_NEXT;

	case s_chunk_data_done:
		if (ch != LF)
			return fail(run, HPE_LF_EXPECTED);
		parser->nread = 0;
		parser->state = s_chunk_size_start;
		return notify(run, settings->on_chunk_complete,
			      HPE_CB_chunk_complete, STEP_NEXT);
	}
	return fail(run, HPE_INVALID_INTERNAL_STATE);
}

typedef enum step (*state_step)(struct run *run, unsigned char ch);

/* The step of each state that a byte can meet; the others (s_dead and
 * the states between messages) are not entered with a byte. */
static const state_step state_steps[] = {
	[s_start_req_or_res] = step_message_start,
	[s_res_or_resp_H] = step_message_start,
	[s_start_res] = step_message_start,
	[s_start_req] = step_message_start,
	[s_proto] = step_version,
	[s_major] = step_version,
	[s_dot] = step_version,
	[s_minor] = step_version,
	[s_after_minor] = step_version,
	[s_res_status_start] = step_status_line,
	[s_res_status] = step_status_line,
	[s_res_reason_start] = step_status_line,
	[s_res_reason] = step_status_line,
	[s_res_line_almost_done] = step_start_line_end,
	[s_req_method] = step_method,
	[s_req_spaces_before_url] = step_target,
	[s_req_schema] = step_target,
	[s_req_schema_slash] = step_target,
	[s_req_schema_slash_slash] = step_target,
	[s_req_server_start] = step_target,
	[s_req_server] = step_target,
	[s_req_server_with_at] = step_target,
	[s_req_path] = step_target,
	[s_req_query_start] = step_target,
	[s_req_query] = step_target,
	[s_req_fragment_start] = step_target,
	[s_req_fragment] = step_target,
	[s_req_proto_start] = step_request_protocol,
	[s_req_line_almost_done] = step_start_line_end,
	[s_header_field_start] = step_header_field,
	[s_header_field] = step_header_field,
	[s_header_value_discard_ws] = step_header_value,
	[s_header_value] = step_header_value,
	[s_header_value_almost_done] = step_header_value,
	[s_header_value_lws] = step_header_value,
	[s_headers_almost_done] = step_headers_end,
	[s_chunk_size_start] = step_chunk,
	[s_chunk_size] = step_chunk,
	[s_chunk_parameters] = step_chunk,
	[s_chunk_size_almost_done] = step_chunk,
	[s_chunk_data] = step_chunk,
	[s_chunk_data_almost_done] = step_chunk,
	[s_chunk_data_done] = step_chunk,
	[s_body_identity] = step_body,
	[s_body_identity_eof] = step_body,
};
#define STATE_STEP_COUNT (sizeof(state_steps) / sizeof(state_steps[0]))

/* The message just completed is reported; after an upgrade the rest of
 * the input is the caller's. */
static enum step complete_message(struct run *run)
{
	enum step next =
		after_callback(run, report_complete(run->parser, run->settings),
			       here(run), STEP_NEXT);

	if (next == STEP_NEXT && run->parser->upgrade)
		return stop(run, here(run) + 1);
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
		return fail(run, HPE_HEADER_OVERFLOW);
	do {
		unsigned state = parser->state;
		if (state >= STATE_STEP_COUNT || !state_steps[state])
			return fail(run, HPE_INVALID_INTERNAL_STATE);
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
		    call_data(run->parser, cut[i].cb, cut[i].err, cut[i].mark,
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
		parser->state = start_state(parser);

	struct run run = {
		.parser = parser,
		.settings = settings,
		.data = data,
		.end = data + len,
	};
	/* An item cut by the end of the previous call goes on here. */
	if (is_url_state(parser->state))
		run.url_mark = data;
	else if (parser->state == s_res_reason)
		run.status_mark = data;
	else if (parser->state == s_header_field)
		run.field_mark = data;
	else if (parser->state == s_header_value)
		run.value_mark = data;

	for (run.p = data; run.p < run.end; run.p++)
		if (step_byte(&run) == STEP_STOP)
			return run.stop_at;
	report_cut_items(&run);
	return len;
}

void request_parser_init(request_parser_t *parser,
			 enum request_parser_type type)
{
	void *data = parser->data;

	memset(parser, 0, sizeof(*parser));
	parser->data = data;
	parser->type = type;
	parser->state = start_state(parser);
	parser->content_length = NO_LENGTH;
	parser->http_errno = HPE_OK;
}

void request_parser_settings_init(request_parser_settings_t *settings)
{
	memset(settings, 0, sizeof(*settings));
}

const char *request_parser_errno_name(int err)
{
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

const char *request_parser_method_name(int method)
{
	if (method < 0 || (size_t)method >= METHOD_COUNT)
		return "<unknown>";
	return method_names[method];
}

int request_parser_message_needs_eof(const request_parser_t *parser)
{
	if (parser->type == REQUEST_PARSER_REQUEST)
		return 0;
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
	if (parser->http_errno == HPE_OK || parser->http_errno == HPE_PAUSED)
		parser->http_errno = paused ? HPE_PAUSED : HPE_OK;
}

void request_parser_url_init(request_parser_url_t *url)
{
	memset(url, 0, sizeof(*url));
}

static int url_field_of(enum state s)
{
	switch (s) {
	case s_req_schema:
		return REQUEST_URL_SCHEMA;
	case s_req_server:
	case s_req_server_with_at:
		return REQUEST_URL_HOST;
	case s_req_path:
		return REQUEST_URL_PATH;
	case s_req_query:
		return REQUEST_URL_QUERY;
	case s_req_fragment:
		return REQUEST_URL_FRAGMENT;
	default:
		return -1; /* separators */
	}
}

static void set_field(request_parser_url_t *url, int field, size_t off,
		      size_t len)
{
	url->field_set |= (uint16_t)(1u << field);
	url->field_data[field].off = (uint16_t)off;
	url->field_data[field].len = (uint16_t)len;
}

static int is_ipv6_zone_char(unsigned char c)
{
	return is_alnum(c) || c == '%' || c == '-' || c == '.' || c == '_' ||
	       c == '~';
}

/* Splits the authority into user information, host and port. */
static int split_host(const char *text, request_parser_url_t *url)
{
	size_t off = url->field_data[REQUEST_URL_HOST].off;
	size_t end = off + url->field_data[REQUEST_URL_HOST].len;
	const char *at = memchr(text + off, '@', end - off);

	url->field_set &= (uint16_t) ~(1u << REQUEST_URL_HOST);
	if (at) {
		size_t ui_end = (size_t)(at - text);
		if (ui_end == off)
			return 1;
		for (size_t i = off; i < ui_end; i++)
			if (!is_userinfo_char((unsigned char)text[i]))
				return 1;
		set_field(url, REQUEST_URL_USERINFO, off, ui_end - off);
		off = ui_end + 1;
	}
	if (off == end)
		return 1;

	size_t i = off, host_off, host_end;
	if (text[i] == '[') {
		host_off = ++i;
		while (i < end && (unhex((unsigned char)text[i]) >= 0 ||
				   text[i] == ':' || text[i] == '.'))
			i++;
		if (i == host_off)
			return 1;
		if (i < end && text[i] == '%') {
			size_t zone = ++i;
			while (i < end &&
			       is_ipv6_zone_char((unsigned char)text[i]))
				i++;
			if (i == zone)
				return 1;
		}
		if (i >= end || text[i] != ']')
			return 1;
		host_end = i++;
	} else {
		host_off = i;
		while (i < end &&
		       (is_alnum((unsigned char)text[i]) || text[i] == '-' ||
			text[i] == '.' || text[i] == '_'))
			i++;
		host_end = i;
		if (host_end == host_off)
			return 1;
	}
	set_field(url, REQUEST_URL_HOST, host_off, host_end - host_off);

	if (i == end)
		return 0;
	if (text[i] != ':')
		return 1;
	size_t port_off = ++i;
	unsigned long port = 0;
	for (; i < end; i++) {
		if (!is_digit((unsigned char)text[i]))
			return 1;
		port = port * 10 + (unsigned long)(text[i] - '0');
		if (port > 65535)
			return 1;
	}
	if (i == port_off)
		return 1;
	set_field(url, REQUEST_URL_PORT, port_off, i - port_off);
	url->port = (uint16_t)port;
	return 0;
}

int request_parser_parse_url(const char *text, size_t length, int is_connect,
			     request_parser_url_t *url)
{
	enum state s = is_connect ? s_req_server_start
				  : s_req_spaces_before_url;
	int current = -1;

	request_parser_url_init(url);
	/* Offsets and lengths are 16-bit. */
	if (length == 0 || length > UINT16_MAX)
		return 1;

	for (size_t i = 0; i < length; i++) {
		unsigned char ch = (unsigned char)text[i];
		if (ch == ' ' || ch == CR || ch == LF)
			return 1;
		s = url_next_state(s, ch);
		if (s == s_dead)
			return 1;
		int field = url_field_of(s);
		if (field < 0) {
			current = -1;
			continue;
		}
		if (field == current) {
			url->field_data[field].len++;
			continue;
		}
		if (url->field_set & (1u << field))
			return 1;
		set_field(url, field, i, 1);
		current = field;
	}

	if ((url->field_set & (1u << REQUEST_URL_SCHEMA)) &&
	    !(url->field_set & (1u << REQUEST_URL_HOST)))
		return 1;
	if (!url_may_end(s) && s != s_req_schema)
		return 1;
	if ((url->field_set & (1u << REQUEST_URL_HOST)) &&
	    split_host(text, url) != 0)
		return 1;
	if (is_connect && url->field_set != ((1u << REQUEST_URL_HOST) |
					     (1u << REQUEST_URL_PORT)))
		return 1;
	return 0;
}
