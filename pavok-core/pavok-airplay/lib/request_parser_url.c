/*
 * The URL machine, one byte of a request target at a time: the request line
 * follows it as the bytes arrive, and request_parser_parse_url splits a whole
 * URL into its fields with it.
 */
#include "request_parser_internal.h"

#include <string.h>

/* Path, query and fragment bytes ('?' and '#' are separators). */
static inline int is_url_char(unsigned char c)
{
	/* Tab, form feed, printable ASCII other than '#' and '?', and any byte from 0x80 up; a space
	   is excluded, so it always ends a target. */
	return c == '\t' || c == '\f' ||
	       (c >= '!' && c <= '~' && c != '#' && c != '?') || c >= 0x80;
}

static inline int is_authority_char(unsigned char c)
{
	/* '[' and ']' let a bracketed IPv6 host through and ':' a port; '@' is handled apart by
	   url_next_state, and '/' or '?' ends the authority. */
	return is_alnum(c) || (c && strchr("!$%&'()*+,-.:;=[]_~", c));
}

static inline int is_userinfo_char(unsigned char c)
{
	/* The authority's bytes without the brackets, checked on the part before '@' by split_host. */
	return is_alnum(c) || (c && strchr("!$%&'()*+,-.:;=_~", c));
}

/* The URL machine, shared by the request line and URL splitting: the state
 * after one byte of a request target, or s_dead. */
static enum state url_next_state(enum state s, unsigned char ch)
{
	switch (s) {
	/* A target begins with '/' or '*' as a path, or with a letter as a schema, which needs ":" and
	   then "//" before its authority. */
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
	/* A second '@' in one authority is refused, so split_host only ever meets one. */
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
	/* From the path, '?' starts the query and '#' the fragment; the query still accepts '?', and
	   the fragment accepts both '?' and '#'. */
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

int request_parser_is_url_state(unsigned s)
{
	/* Rests on the order of enum state, from s_req_schema through s_req_fragment. */
	return s >= s_req_schema && s <= s_req_fragment;
}

/* A target may not end before its host has begun. */
static int url_may_end(unsigned s)
{
	return s >= s_req_server && s <= s_req_fragment;
}

/* A request's target, up to the protocol or the end of the line. */
enum step request_parser_step_target(struct run *run, unsigned char ch)
{
	request_parser_t *parser = run->parser;

	if (parser->state == s_req_spaces_before_url) {
		if (ch == ' ')
			return STEP_NEXT;
		/* The target is marked from its first byte. A CONNECT target has no schema or path, so
		   that byte is replayed as the start of an authority. */
		run->url_mark = run->p;
		if (parser->method == REQUEST_METHOD_CONNECT) {
			parser->state = s_req_server_start;
			return STEP_AGAIN;
		}
	} else if (ch == ' ' || ch == CR || ch == LF) {
		/* A space, CR or LF ends the target: a space leads on to the protocol, and CR or LF with
		   no protocol means version 0.9. The marked bytes are then reported to on_url. */
		if (!url_may_end(parser->state))
			return request_parser_fail(run, HPE_INVALID_URL);
		if (ch == ' ') {
			parser->state = s_req_proto_start;
		} else {
			/* no protocol: HTTP/0.9 */
			parser->http_major = 0;
			parser->http_minor = 9;
			parser->state = ch == CR ? s_req_line_almost_done
						 : s_header_field_start;
		}
		return request_parser_span_end(run, run->settings->on_url,
					       HPE_CB_url, &run->url_mark);
	}
	enum state next = url_next_state(parser->state, ch);
	if (next == s_dead)
		return request_parser_fail(run, HPE_INVALID_URL);
	parser->state = next;
	return STEP_NEXT;
}

void request_parser_url_init(request_parser_url_t *url)
{
	memset(url, 0, sizeof(*url));
}

static int url_field_of(enum state s)
{
	/* Separator states give -1, so the next byte of a field state opens a new field. */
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
	/* Offsets and lengths are stored in 16 bits; request_parser_parse_url refuses texts longer
	   than UINT16_MAX, so they fit. */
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
	/* On entry the host field covers the whole authority, user information and port included; it
	   is cleared and set again to the host alone. */
	size_t off = url->field_data[REQUEST_URL_HOST].off;
	size_t end = off + url->field_data[REQUEST_URL_HOST].len;
	const char *at = memchr(text + off, '@', end - off);

	url->field_set &= (uint16_t) ~(1u << REQUEST_URL_HOST);
	if (at) {
		size_t ui_end = (size_t)(at - text);
		/* An empty user information ("@host") fails, as does nothing after the '@'. */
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
	/* Bracketed host: hex digits, ':' and '.', an optional non-empty "%zone", then ']'. The field
	   leaves out the brackets: "[::1]:80" gives the host "::1". */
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

	/* The host may end the authority; any other byte after it must be the ':' before a port. */
	if (i == end)
		return 0;
	if (text[i] != ':')
		return 1;
	size_t port_off = ++i;
	unsigned long port = 0;
	/* Checked after each digit: "65536" fails on its last digit, and an empty port ("host:") fails
	   below. */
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
	/* CONNECT starts at the authority, as the request line's step does. */
	enum state s = is_connect ? s_req_server_start
				  : s_req_spaces_before_url;
	int current = -1;

	request_parser_url_init(url);
	/* Offsets and lengths are 16-bit. */
	if (length == 0 || length > UINT16_MAX)
		return 1;

	/* Each byte moves the URL machine; bytes in the same field lengthen it, and a field met a
	   second time after a separator makes the text fail. */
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

	/* A schema is refused unless a host follows it. */
	if ((url->field_set & (1u << REQUEST_URL_SCHEMA)) &&
	    !(url->field_set & (1u << REQUEST_URL_HOST)))
		return 1;
	if (!url_may_end(s) && s != s_req_schema)
		return 1;
	if ((url->field_set & (1u << REQUEST_URL_HOST)) &&
	    split_host(text, url) != 0)
		return 1;
	/* A CONNECT target must be just a host and a port, as in "host:443": user information or a
	   path makes it fail. */
	if (is_connect && url->field_set != ((1u << REQUEST_URL_HOST) |
					     (1u << REQUEST_URL_PORT)))
		return 1;
	return 0;
}
