/*
 * Collects one request from a connection's bytes by handing them to a request parser whose
 * callbacks write into this object: URL and header pieces are appended to heap strings, and body
 * pieces to a growing buffer. Each callback finds the object through the parser's data pointer,
 * which init sets. A callback that returns -1 stops the parse; the getters then report the
 * parser's error, and too_large marks a refusal for size. When the message ends, the method name
 * is stored, the object is marked complete and the parser is paused, so later add_data calls take
 * nothing.
 */
#include "http_request.h"

#include "request_parser.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct http_request {
	request_parser_t parser;
	request_parser_settings_t settings;
	const char *method;
	char *url;
	char **headers; /* names at even indices, values after them */
	size_t headers_size;
	/* Slot being written now: even while a name arrives, odd while its value does, so a name or
	   value split over several callbacks stays in one slot. */
	size_t headers_index;
	char *data;
	size_t data_len;
	size_t data_capacity;
	int complete;
	int too_large;
};

/* Appends a piece to a terminated heap text; -1 when memory runs out. */
static int append_text(char **text, const char *at, size_t length)
{
	/* Each call extends the existing text, which is always terminated, so strlen finds where the
	   next piece goes. */
	size_t old = *text ? strlen(*text) : 0;
	char *grown = realloc(*text, old + length + 1);

	/* When realloc fails, the old text is still owned through *text, so destroy still frees it. */
	if (!grown)
		return -1;
	memcpy(grown + old, at, length);
	grown[old + length] = '\0';
	*text = grown;
	return 0;
}

static int on_url(request_parser_t *parser, const char *at, size_t length)
{
	http_request_t *request = parser->data;
	return append_text(&request->url, at, length) ? -1 : 0;
}

static int on_header_field(request_parser_t *parser, const char *at,
			   size_t length)
{
	http_request_t *request = parser->data;

	/* A name after a value starts the next pair of slots. */
	if (request->headers_index % 2 == 1)
		request->headers_index++;
	/* Slots are added two at a time and both are set to NULL. For example, after "A: b" the index
	   is 1; the next name moves it to 2, which equals headers_size 2, so the array grows to 4. */
	if (request->headers_index == request->headers_size) {
		char **grown =
			realloc(request->headers,
				(request->headers_size + 2) * sizeof(char *));
		if (!grown)
			return -1;
		grown[request->headers_size] = NULL;
		grown[request->headers_size + 1] = NULL;
		request->headers = grown;
		request->headers_size += 2;
	}
	return append_text(&request->headers[request->headers_index], at,
			   length)
		       ? -1
		       : 0;
}

static int on_header_value(request_parser_t *parser, const char *at,
			   size_t length)
{
	http_request_t *request = parser->data;

	/* The first value piece after a name moves to the odd slot beside it; later pieces of the same
	   value keep that index. */
	if (request->headers_index % 2 == 0)
		request->headers_index++;
	/* A value without a name before it cannot come from the parser,
	 * but never write past the slots. */
	if (request->headers_index >= request->headers_size)
		return -1;
	return append_text(&request->headers[request->headers_index], at,
			   length)
		       ? -1
		       : 0;
}

static int on_headers_complete(request_parser_t *parser)
{
	http_request_t *request = parser->data;

	/* Refuse an announced body that is too large before any of it is
	 * read. */
	if (parser->content_length != UINT64_MAX &&
	    parser->content_length > HTTP_REQUEST_MAX_BODY) {
		request->too_large = 1;
		return -1;
	}
	return 0;
}

static int on_body(request_parser_t *parser, const char *at, size_t length)
{
	http_request_t *request = parser->data;

	/* Chunked bodies announce no total: count what arrives. */
	if (length > HTTP_REQUEST_MAX_BODY - request->data_len) {
		request->too_large = 1;
		return -1;
	}
	/* data_len never exceeds the limit, so the subtraction above cannot wrap and this sum cannot
	   overflow. */
	size_t needed = request->data_len + length;
	if (needed > request->data_capacity) {
		/* Bodies arrive in many pieces: grow geometrically. */
		size_t capacity =
			request->data_capacity ? request->data_capacity : 1024;
		/* Capacity doubles from 1024; for example, a first piece of 3000 bytes gives 1024, then
		   2048, then 4096. */
		while (capacity < needed)
			capacity *= 2;
		char *grown = realloc(request->data, capacity);
		if (!grown)
			return -1;
		request->data = grown;
		request->data_capacity = capacity;
	}
	memcpy(request->data + request->data_len, at, length);
	request->data_len = needed;
	return 0;
}

static int on_message_complete(request_parser_t *parser)
{
	http_request_t *request = parser->data;

	/* The method is set only here, which is why get_method returns NULL until the request is
	   complete. */
	request->method = request_parser_method_name(parser->method);
	request->complete = 1;
	/* Stop after this message: bytes behind it start the next request
	 * object. */
	request_parser_pause(parser, 1);
	return 0;
}

http_request_t *http_request_init(void)
{
	http_request_t *request = calloc(1, sizeof(*request));

	if (!request)
		return NULL;
	/* This is set here so that every callback can reach this object through parser->data. */
	request->parser.data = request;
	request_parser_init(&request->parser, REQUEST_PARSER_REQUEST);
	request_parser_settings_init(&request->settings);
	request->settings.on_url = on_url;
	request->settings.on_header_field = on_header_field;
	request->settings.on_header_value = on_header_value;
	request->settings.on_headers_complete = on_headers_complete;
	request->settings.on_body = on_body;
	request->settings.on_message_complete = on_message_complete;
	return request;
}

/* Every slot below headers_size is either NULL or text owned by this object, so each one can be
   freed. */
void http_request_destroy(http_request_t *request)
{
	if (!request)
		return;
	free(request->url);
	for (size_t i = 0; i < request->headers_size; i++)
		free(request->headers[i]);
	free(request->headers);
	free(request->data);
	free(request);
}

size_t http_request_add_data(http_request_t *request, const char *data,
			     size_t length)
{
	/* Once a request is complete, 0 bytes are taken, so the caller keeps every byte it fed for a
	   new request object. */
	if (request->complete)
		return 0;
	/* Returns the number of bytes the parser consumed, which is fewer than length when it pauses
	   at the message end or stops on an error. */
	return request_parser_execute(&request->parser, &request->settings,
				      data, length);
}

int http_request_is_complete(const http_request_t *request)
{
	return request->complete;
}

int http_request_has_error(const http_request_t *request)
{
	int err = request->parser.http_errno;
	/* A pause at the end of a message is not an error. */
	return err != HPE_OK && err != HPE_PAUSED;
}

int http_request_body_too_large(const http_request_t *request)
{
	return request->too_large;
}

int http_request_framing_refused(const http_request_t *request)
{
	return request->parser.http_errno == HPE_STRICT;
}

const char *http_request_get_error_name(const http_request_t *request)
{
	return request_parser_errno_name(request->parser.http_errno);
}

const char *http_request_get_error_description(const http_request_t *request)
{
	return request_parser_errno_description(request->parser.http_errno);
}

const char *http_request_get_method(const http_request_t *request)
{
	return request->method;
}

const char *http_request_get_url(const http_request_t *request)
{
	return request->url;
}

const char *http_request_get_header(const http_request_t *request,
				    const char *name)
{
	/* Stops at the first matching name. A name whose value never arrived yields "" rather than
	   NULL, so NULL means only that the header is absent. */
	for (size_t i = 0; i + 1 < request->headers_size; i += 2) {
		if (request->headers[i] &&
		    strcmp(request->headers[i], name) == 0)
			return request->headers[i + 1] ? request->headers[i + 1]
						       : "";
	}
	return NULL;
}

const char *http_request_get_data(const http_request_t *request, size_t *length)
{
	*length = request->data_len;
	return request->data;
}
