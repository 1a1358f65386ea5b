/*
 * Builds a response as raw bytes in one heap buffer: init writes the status line, add_header
 * appends header lines, finish appends the blank line and any body, and get_data hands out the
 * buffer. The status line's length is remembered, so set_status can replace the line later and
 * keep the headers behind it. Any allocation failure or overlong status line sets failed; after
 * that, appends do nothing and finish leaves the response incomplete, so callers check is_complete
 * once instead of checking each call.
 */
#include "http_response.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct http_response {
	int complete;
	int disconnect;
	int failed; /* memory ran out: never sent */
	int code;
	char *protocol;
	char *data;
	size_t capacity;
	size_t length;
	size_t status_length; /* bytes of the status line, CR LF included */
};

static void append(http_response_t *response, const char *bytes, size_t length)
{
	if (response->failed)
		return;
	size_t capacity = response->capacity;
	/* Doubles from the current capacity, which init sets to 1024, until the piece fits. For
	   example, with 100 bytes used, a 1000-byte piece grows the buffer to 2048. */
	while (capacity - response->length < length)
		capacity *= 2;
	if (capacity != response->capacity) {
		char *grown = realloc(response->data, capacity);
		if (!grown) {
			response->failed = 1;
			return;
		}
		response->data = grown;
		response->capacity = capacity;
	}
	memcpy(response->data + response->length, bytes, length);
	response->length += length;
}

static void append_text(http_response_t *response, const char *text)
{
	append(response, text, strlen(text));
}

/* The status line as text; codes outside 100-999 read as 500. */
static int format_status(char *line, size_t capacity, const char *protocol,
			 int code, const char *reason)
{
	/* The caller checks snprintf's result, since a long protocol or reason can exceed the line
	   buffer. */
	if (code < 100 || code > 999)
		code = 500;
	return snprintf(line, capacity, "%s %d %s\r\n", protocol, code, reason);
}

http_response_t *http_response_init(const char *protocol, int code,
				    const char *reason)
{
	http_response_t *response = calloc(1, sizeof(*response));

	if (!response)
		return NULL;
	response->capacity = 1024;
	response->data = malloc(response->capacity);
	response->protocol = strdup(protocol);
	if (!response->data || !response->protocol) {
		http_response_destroy(response);
		return NULL;
	}
	http_response_set_status(response, code, reason);
	return response;
}

void http_response_set_status(http_response_t *response, int code,
			      const char *reason)
{
	char line[256];
	int n = format_status(line, sizeof(line), response->protocol, code,
			      reason);

	/* A status line that does not fit in 256 bytes marks the response failed instead of being cut
	   short. */
	if (n < 0 || (size_t)n >= sizeof(line)) {
		response->failed = 1;
		return;
	}
	/* Keep what follows the old status line behind the new one. */
	size_t rest = response->length - response->status_length;
	char *tail = NULL;
	if (rest > 0) {
		tail = malloc(rest);
		if (!tail) {
			response->failed = 1;
			return;
		}
		memcpy(tail, response->data + response->status_length, rest);
	}
	/* The tail was copied out first because a new line of another length shifts it: replacing
	   17-byte "RTSP/1.0 200 OK\r\n" with 24-byte "RTSP/1.0 404 Not Found\r\n" moves the headers 7
	   bytes to the right. */
	response->length = 0;
	append(response, line, (size_t)n);
	if (tail)
		append(response, tail, rest);
	free(tail);
	response->status_length = (size_t)n;
	/* Uses the same 100-999 rule as format_status, so the stored code matches the line that is
	   sent. */
	response->code = code < 100 || code > 999 ? 500 : code;
}

int http_response_get_status(const http_response_t *response)
{
	return response->code;
}

void http_response_add_header(http_response_t *response, const char *name,
			      const char *value)
{
	append_text(response, name);
	append_text(response, ": ");
	append_text(response, value);
	append_text(response, "\r\n");
}

void http_response_finish(http_response_t *response, const char *body,
			  size_t length)
{
	/* A NULL body or a zero length gets no Content-Length header. */
	if (body && length > 0) {
		char number[32];
		snprintf(number, sizeof(number), "%zu", length);
		http_response_add_header(response, "Content-Length", number);
		append_text(response, "\r\n");
		append(response, body, length);
	} else {
		append_text(response, "\r\n");
	}
	/* Complete only when every append succeeded. */
	response->complete = !response->failed;
}

void http_response_set_disconnect(http_response_t *response, int disconnect)
{
	response->disconnect = disconnect != 0;
}

int http_response_get_disconnect(const http_response_t *response)
{
	return response->disconnect;
}

int http_response_is_complete(const http_response_t *response)
{
	return response->complete;
}

const char *http_response_get_data(const http_response_t *response,
				   size_t *length)
{
	*length = response->length;
	return response->data;
}

void http_response_destroy(http_response_t *response)
{
	if (!response)
		return;
	free(response->protocol);
	free(response->data);
	free(response);
}
