/*
 * The headers that frame a message (Connection and Proxy-Connection,
 * Content-Length, Transfer-Encoding, Upgrade), recognised a byte at a time
 * without a copy of the name or the value: header_state says where the
 * match stands, index how far into the name or token it is.
 *
 * A request's body must be framed the same way by every reader on its path:
 * its transfer coding is exactly "chunked" or absent (a list such as
 * "gzip, chunked", or a second Transfer-Encoding header, is refused with
 * HPE_STRICT). A response is read by its last coding: chunked when that is
 * "chunked", otherwise to the end of the stream.
 */
#include "request_parser_internal.h"

#include <string.h>

static const char *const framing_names[] = {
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

void request_parser_header_name_step(request_parser_t *parser, unsigned char ch)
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
	const char *name = framing_names[hs];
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
int request_parser_header_name_done(request_parser_t *parser)
{
	unsigned hs = parser->header_state;
	unsigned next = h_general;

	if (hs >= h_name_connection && hs <= h_name_upgrade &&
	    parser->index == strlen(framing_names[hs])) {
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
			if (parser->type == REQUEST_PARSER_REQUEST &&
			    (parser->flags & REQUEST_FLAG_CHUNKED))
				return HPE_STRICT;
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

/* A byte that makes a Transfer-Encoding element something other than a
 * lone "chunked": refused in a request; in a response, ',' starts the next
 * element and anything else makes this one another coding. */
static int transfer_coding_other(request_parser_t *parser, unsigned char c)
{
	if (parser->type == REQUEST_PARSER_REQUEST)
		return HPE_STRICT;
	parser->index = 0;
	if (c != ',')
		parser->header_state = h_transfer_encoding_other;
	return HPE_OK;
}

/* One byte of a framing header's value (a folded line counts as a space). */
int request_parser_header_value_step(request_parser_t *parser, unsigned char ch)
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
		/* index CHUNKED_LEN + 1: "chunked" is complete and only spaces
		 * may follow it in this list element */
		if (space) {
			if (parser->index == CHUNKED_LEN)
				parser->index = CHUNKED_LEN + 1;
			else if (parser->index > 0 &&
				 parser->index < CHUNKED_LEN)
				return transfer_coding_other(parser, c);
		} else if (parser->index < CHUNKED_LEN &&
			   chunked_token[parser->index] == c) {
			parser->index++;
		} else {
			return transfer_coding_other(parser, c);
		}
		break;
	case h_transfer_encoding_other:
		if (c == ',') {
			parser->header_state = h_transfer_encoding;
			parser->index = 0;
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
int request_parser_header_value_done(request_parser_t *parser)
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
	case h_transfer_encoding_other:
		/* the last coding named decides */
		if (parser->header_state == h_transfer_encoding &&
		    parser->index >= CHUNKED_LEN)
			parser->flags |= REQUEST_FLAG_CHUNKED;
		else if (parser->type == REQUEST_PARSER_REQUEST)
			return HPE_STRICT;
		else
			parser->flags &= ~REQUEST_FLAG_CHUNKED;
		break;
	default:
		break;
	}
	parser->header_state = h_general;
	parser->index = 0;
	return HPE_OK;
}
