/*
 * One RTSP/HTTP connection of the receiver: its streams, the addresses of
 * both ends, its pairing exchange, and the dispatcher that answers its
 * requests. All of it runs on the server's thread.
 */
#pragma once

#include "http_request.h"
#include "http_response.h"
#include "raop_receiver.h"
#include "raop_rtp.h"
#include "raop_rtp_mirror.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raop_connection {
	raop_receiver_t *receiver;
	raop_rtp_t *audio;
	raop_rtp_mirror_t *mirror;
	uint8_t *local;
	int local_len;
	uint8_t *remote;
	int remote_len;
	/* This connection's exchange (NULL before its pair-setup), made with
	 * the receiver's keys of the renewal counted in pairing_generation. */
	pairing_exchange_t *pairing;
	uint64_t pairing_generation;
} raop_connection_t;

/* The server's connection callbacks; opaque is the receiver. */
void *raop_connection_create(void *opaque, const uint8_t *local, int local_len,
			     const uint8_t *remote, int remote_len);
void raop_connection_destroy(void *connection);
void conn_request(void *connection, http_request_t *request,
		  http_response_t **response);
/* Non-zero while an audio or mirror stream runs. */
int raop_connection_is_busy(void *connection);

/* Non-zero while this connection holds the receiver's paired session. */
int raop_connection_holds_session(void *connection);
/* 1 when this connection completed pairing with the receiver's current
 * keys and holds the session: it may set up streams. */
int raop_connection_is_paired(const raop_connection_t *conn);

/*
 * Handlers: each may add headers, change the status, set the disconnect
 * flag, and return a heap body that the dispatcher sends and frees.
 */
typedef void (*raop_handler_t)(raop_connection_t *conn, http_request_t *request,
			       http_response_t *response, char **body,
			       size_t *body_len);

void raop_handler_info(raop_connection_t *, http_request_t *, http_response_t *,
		       char **, size_t *);
void raop_handler_options(raop_connection_t *, http_request_t *,
			  http_response_t *, char **, size_t *);
void raop_handler_pair_setup(raop_connection_t *, http_request_t *,
			     http_response_t *, char **, size_t *);
void raop_handler_pair_verify(raop_connection_t *, http_request_t *,
			      http_response_t *, char **, size_t *);
void raop_handler_setup(raop_connection_t *, http_request_t *,
			http_response_t *, char **, size_t *);
void raop_handler_get_parameter(raop_connection_t *, http_request_t *,
				http_response_t *, char **, size_t *);
void raop_handler_set_parameter(raop_connection_t *, http_request_t *,
				http_response_t *, char **, size_t *);
void raop_handler_feedback(raop_connection_t *, http_request_t *,
			   http_response_t *, char **, size_t *);
void raop_handler_record(raop_connection_t *, http_request_t *,
			 http_response_t *, char **, size_t *);
void raop_handler_flush(raop_connection_t *, http_request_t *,
			http_response_t *, char **, size_t *);
void raop_handler_teardown(raop_connection_t *, http_request_t *,
			   http_response_t *, char **, size_t *);

/* Each pair of hexadecimal digits as one byte; *count = digits / 2. */
uint8_t *hex_to_bytes(const char *text, size_t digits, size_t *count);

#ifdef __cplusplus
}
#endif
