/*
 * One HTTP or RTSP request collected from a connection's bytes: method,
 * URL, headers and body, filled by the request parser's callbacks.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest body a request may carry; a larger announced or received body
 * stops the parse (http_request_body_too_large). */
#define HTTP_REQUEST_MAX_BODY (1024 * 1024)

typedef struct http_request http_request_t;

http_request_t *http_request_init(void);
void http_request_destroy(http_request_t *request);

/*
 * Feeds bytes to the parser and returns how many it took. Parsing stops
 * after a complete request, so the bytes from the returned count on
 * belong to the next request of the connection; after an error it stops
 * at the failing byte.
 */
size_t http_request_add_data(http_request_t *request, const char *data,
			     size_t length);

int http_request_is_complete(const http_request_t *request);
int http_request_has_error(const http_request_t *request);
/* 1 when the request was stopped because its body exceeds the limit. */
int http_request_body_too_large(const http_request_t *request);
/* 1 when the parser refused the request's framing (HPE_STRICT: white space
 * before a header's colon, a transfer coding other than "chunked"): a
 * request that readers could split differently. */
int http_request_framing_refused(const http_request_t *request);
const char *http_request_get_error_name(const http_request_t *request);
const char *http_request_get_error_description(const http_request_t *request);

/* NULL until the request is complete. */
const char *http_request_get_method(const http_request_t *request);
const char *http_request_get_url(const http_request_t *request);
/* Exact, case-sensitive name; the first of repeated headers wins. */
const char *http_request_get_header(const http_request_t *request,
				    const char *name);
/* The body (not terminated), or NULL with *length 0. */
const char *http_request_get_data(const http_request_t *request,
				  size_t *length);

#ifdef __cplusplus
}
#endif
