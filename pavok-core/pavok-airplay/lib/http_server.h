/*
 * The receiver's listening TCP server: one thread accepts connections,
 * collects each request and hands it to the owner's request callback,
 * then sends the answer back. HTTP and RTSP share the connection.
 */
#pragma once

#include "http_request.h"
#include "http_response.h"
#include "logger.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A connection that sends nothing for this long is closed, unless its
 * owner reports it busy (running streams). */
#define HTTP_SERVER_IDLE_TIMEOUT_MS (60 * 1000)
/* A peer that takes no answer bytes for this long is dropped. */
#define HTTP_SERVER_SEND_TIMEOUT_MS (5 * 1000)

typedef struct http_server_callbacks {
	void *opaque; /* passed to conn_init */
	/* Per-connection user data, or NULL to refuse the connection. */
	void *(*conn_init)(void *opaque, const uint8_t *local, int local_len,
			   const uint8_t *remote, int remote_len);
	/* Sets *response to the answer, or leaves it NULL for none. */
	void (*conn_request)(void *user_data, http_request_t *request,
			     http_response_t **response);
	void (*conn_destroy)(void *user_data);
	/* Optional: non-zero while the connection must not time out. */
	int (*conn_is_busy)(void *user_data);
} http_server_callbacks_t;

typedef struct http_server http_server_t;

http_server_t *http_server_init(raop_logger_t *logger,
				const http_server_callbacks_t *callbacks,
				int max_connections);
/* Milliseconds; 0 turns the idle time-out off. Takes effect at once. */
void http_server_set_idle_timeout(http_server_t *server, int timeout_ms);
/*
 * Listens on every IPv4 address at *port (0: the system picks) and writes
 * the port back. 1 started, 0 already running, -1 the socket cannot be
 * made, -2 listen failed.
 */
int http_server_start(http_server_t *server, uint16_t *port);
/* Closes every connection and waits for the thread. */
void http_server_stop(http_server_t *server);
int http_server_is_running(http_server_t *server);
void http_server_destroy(http_server_t *server);

#ifdef __cplusplus
}
#endif
