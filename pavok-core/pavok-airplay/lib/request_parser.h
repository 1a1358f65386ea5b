/*
 * Incremental, callback-driven parser of HTTP/1.x and RTSP/1.0 messages.
 *
 * It keeps no copy of the input: every piece of a URL, status text, header
 * name, header value or body is reported as a span into the caller's
 * buffer, so an item split across several reads arrives in several pieces.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a start line and header section (or of a chunk-size line). */
#define REQUEST_PARSER_MAX_HEADER_SIZE (80 * 1024)

enum request_parser_type {
	REQUEST_PARSER_REQUEST = 0,
	REQUEST_PARSER_RESPONSE = 1,
	REQUEST_PARSER_BOTH = 2, /* decided by the first byte */
};

enum request_parser_flags {
	REQUEST_FLAG_CHUNKED = 1,
	REQUEST_FLAG_CONNECTION_KEEP_ALIVE = 2,
	REQUEST_FLAG_CONNECTION_CLOSE = 4,
	REQUEST_FLAG_CONNECTION_UPGRADE = 8,
	REQUEST_FLAG_TRAILING = 16,
	REQUEST_FLAG_UPGRADE = 32,
	REQUEST_FLAG_SKIPBODY = 64,
	REQUEST_FLAG_CONTENTLENGTH = 128,
};

#define REQUEST_PARSER_METHODS(X)             \
	X(0, DELETE, "DELETE")                \
	X(1, GET, "GET")                      \
	X(2, HEAD, "HEAD")                    \
	X(3, POST, "POST")                    \
	X(4, PUT, "PUT")                      \
	X(5, CONNECT, "CONNECT")              \
	X(6, OPTIONS, "OPTIONS")              \
	X(7, TRACE, "TRACE")                  \
	X(8, COPY, "COPY")                    \
	X(9, LOCK, "LOCK")                    \
	X(10, MKCOL, "MKCOL")                 \
	X(11, MOVE, "MOVE")                   \
	X(12, PROPFIND, "PROPFIND")           \
	X(13, PROPPATCH, "PROPPATCH")         \
	X(14, SEARCH, "SEARCH")               \
	X(15, UNLOCK, "UNLOCK")               \
	X(16, BIND, "BIND")                   \
	X(17, REBIND, "REBIND")               \
	X(18, UNBIND, "UNBIND")               \
	X(19, ACL, "ACL")                     \
	X(20, REPORT, "REPORT")               \
	X(21, MKACTIVITY, "MKACTIVITY")       \
	X(22, CHECKOUT, "CHECKOUT")           \
	X(23, MERGE, "MERGE")                 \
	X(24, MSEARCH, "M-SEARCH")            \
	X(25, NOTIFY, "NOTIFY")               \
	X(26, SUBSCRIBE, "SUBSCRIBE")         \
	X(27, UNSUBSCRIBE, "UNSUBSCRIBE")     \
	X(28, PATCH, "PATCH")                 \
	X(29, PURGE, "PURGE")                 \
	X(30, MKCALENDAR, "MKCALENDAR")       \
	X(31, LINK, "LINK")                   \
	X(32, UNLINK, "UNLINK")               \
	X(33, SOURCE, "SOURCE")               \
	X(34, DESCRIBE, "DESCRIBE")           \
	X(35, ANNOUNCE, "ANNOUNCE")           \
	X(36, SETUP, "SETUP")                 \
	X(37, PLAY, "PLAY")                   \
	X(38, PAUSE, "PAUSE")                 \
	X(39, TEARDOWN, "TEARDOWN")           \
	X(40, GET_PARAMETER, "GET_PARAMETER") \
	X(41, SET_PARAMETER, "SET_PARAMETER") \
	X(42, REDIRECT, "REDIRECT")           \
	X(43, RECORD, "RECORD")               \
	X(44, FLUSH, "FLUSH")

enum request_method {
#define REQUEST_METHOD_ENUM(num, name, text) REQUEST_METHOD_##name = num,
	REQUEST_PARSER_METHODS(REQUEST_METHOD_ENUM)
#undef REQUEST_METHOD_ENUM
};

#define REQUEST_PARSER_ERRORS(X)                                            \
	X(OK, "success")                                                    \
	X(CB_message_begin, "the on_message_begin callback failed")         \
	X(CB_url, "the on_url callback failed")                             \
	X(CB_header_field, "the on_header_field callback failed")           \
	X(CB_header_value, "the on_header_value callback failed")           \
	X(CB_headers_complete, "the on_headers_complete callback failed")   \
	X(CB_body, "the on_body callback failed")                           \
	X(CB_message_complete, "the on_message_complete callback failed")   \
	X(CB_status, "the on_status callback failed")                       \
	X(CB_chunk_header, "the on_chunk_header callback failed")           \
	X(CB_chunk_complete, "the on_chunk_complete callback failed")       \
	X(INVALID_EOF_STATE, "stream ended at an unexpected time")          \
	X(HEADER_OVERFLOW, "too many header bytes seen; overflow detected") \
	X(CLOSED_CONNECTION,                                                \
	  "data received after completed connection: close message")        \
	X(INVALID_VERSION, "invalid HTTP version")                          \
	X(INVALID_STATUS, "invalid HTTP status code")                       \
	X(INVALID_METHOD, "invalid HTTP method")                            \
	X(INVALID_URL, "invalid URL")                                       \
	X(INVALID_HOST, "invalid host")                                     \
	X(INVALID_PORT, "invalid port")                                     \
	X(INVALID_PATH, "invalid path")                                     \
	X(INVALID_QUERY_STRING, "invalid query string")                     \
	X(INVALID_FRAGMENT, "invalid fragment")                             \
	X(LF_EXPECTED, "LF character expected")                             \
	X(INVALID_HEADER_TOKEN, "invalid character in header")              \
	X(INVALID_CONTENT_LENGTH,                                           \
	  "invalid character in content-length header")                     \
	X(UNEXPECTED_CONTENT_LENGTH, "unexpected content-length header")    \
	X(INVALID_CHUNK_SIZE, "invalid character in chunk size header")     \
	X(INVALID_CONSTANT, "invalid constant string")                      \
	X(INVALID_INTERNAL_STATE, "encountered unexpected internal state")  \
	X(STRICT, "strict mode assertion failed")                           \
	X(PAUSED, "parser is paused")                                       \
	X(UNKNOWN, "an unknown error occurred")

enum request_parser_errno {
#define REQUEST_PARSER_ERRNO_ENUM(name, text) HPE_##name,
	REQUEST_PARSER_ERRORS(REQUEST_PARSER_ERRNO_ENUM)
#undef REQUEST_PARSER_ERRNO_ENUM
};

typedef struct request_parser {
	unsigned int type : 2;
	unsigned int flags : 8;
	unsigned int state : 7;
	unsigned int header_state : 7;
	unsigned int index : 7;
	unsigned int lenient_headers : 1;
	uint32_t nread;
	uint64_t content_length; /* all ones: the message carries no length */
	unsigned short http_major;
	unsigned short http_minor;
	unsigned int status_code : 16;
	unsigned int method : 8;
	unsigned int http_errno : 7;
	unsigned int upgrade : 1;
	void *data; /* for the caller */
} request_parser_t;

typedef int (*request_parser_data_cb)(request_parser_t *parser, const char *at,
				      size_t length);
typedef int (*request_parser_cb)(request_parser_t *parser);

/*
 * A callback returns 0 to go on; anything else stops the parser with that
 * callback's error. on_headers_complete may also return 1 (the message has
 * no body) or 2 (upgrade, no body). A NULL slot is skipped.
 */
typedef struct request_parser_settings {
	request_parser_cb on_message_begin;
	request_parser_data_cb on_url;
	request_parser_data_cb on_status;
	request_parser_data_cb on_header_field;
	request_parser_data_cb on_header_value;
	request_parser_cb on_headers_complete;
	request_parser_data_cb on_body;
	request_parser_cb on_message_complete;
	request_parser_cb on_chunk_header; /* content_length is the size */
	request_parser_cb on_chunk_complete;
} request_parser_settings_t;

enum request_url_field {
	REQUEST_URL_SCHEMA = 0,
	REQUEST_URL_HOST = 1,
	REQUEST_URL_PORT = 2,
	REQUEST_URL_PATH = 3,
	REQUEST_URL_QUERY = 4,
	REQUEST_URL_FRAGMENT = 5,
	REQUEST_URL_USERINFO = 6,
	REQUEST_URL_FIELD_COUNT = 7,
};

typedef struct request_parser_url {
	uint16_t field_set; /* bit (1 << field) for each present field */
	uint16_t port;
	struct {
		uint16_t off;
		uint16_t len;
	} field_data[REQUEST_URL_FIELD_COUNT];
} request_parser_url_t;

/* Clears the state (keeps data) and starts at the first message. */
void request_parser_init(request_parser_t *parser,
			 enum request_parser_type type);
void request_parser_settings_init(request_parser_settings_t *settings);

/*
 * Parses count bytes and returns how many were consumed: count, or less
 * when the parser stopped. After an error (http_errno set) it returns the
 * offset of the failing byte, and later calls consume nothing. When a
 * callback pauses the parser, the return is the offset just after the byte
 * that led to the callback. After an upgrade, the bytes from the return on
 * belong to the caller. count 0 signals the end of the input.
 */
size_t request_parser_execute(request_parser_t *parser,
			      const request_parser_settings_t *settings,
			      const char *data, size_t count);

const char *request_parser_errno_name(int err);
const char *request_parser_errno_description(int err);
const char *request_parser_method_name(int method);

int request_parser_should_keep_alive(const request_parser_t *parser);
int request_parser_message_needs_eof(const request_parser_t *parser);
/* 1 while the last body piece or the message's completion is reported. */
int request_parser_body_is_final(const request_parser_t *parser);
void request_parser_pause(request_parser_t *parser, int paused);

void request_parser_url_init(request_parser_url_t *url);
/* 0, or 1 when the text is not a request target. */
int request_parser_parse_url(const char *text, size_t length, int is_connect,
			     request_parser_url_t *url);

#ifdef __cplusplus
}
#endif
