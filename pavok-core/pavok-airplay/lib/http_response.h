/*
 * An answer under construction: status line, headers, then an optional
 * body, in one growing buffer.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct http_response http_response_t;

/* "<protocol> <code> <reason>" CR LF; a code has at most three digits. */
http_response_t *http_response_init(const char *protocol, int code,
				    const char *reason);
/* Replaces the status line, keeping the headers written so far. */
void http_response_set_status(http_response_t *response, int code,
			      const char *reason);
int http_response_get_status(const http_response_t *response);
void http_response_add_header(http_response_t *response, const char *name,
			      const char *value);
/*
 * Ends the headers. With a body of positive length: "Content-Length", an
 * empty line and the body; otherwise the empty line alone.
 */
void http_response_finish(http_response_t *response, const char *body,
			  size_t length);
void http_response_set_disconnect(http_response_t *response, int disconnect);
int http_response_get_disconnect(const http_response_t *response);
/* 1 after finish; 0 also when memory ran out while it was built. */
int http_response_is_complete(const http_response_t *response);
const char *http_response_get_data(const http_response_t *response,
				   size_t *length);
void http_response_destroy(http_response_t *response);

#ifdef __cplusplus
}
#endif
