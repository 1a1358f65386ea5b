/*
 * The receiver's listening TCP server: one thread accepts connections,
 * collects each request and hands it to the owner's request callback,
 * then sends the answer back. HTTP and RTSP share the connection.
 *
 * Clients are served side by side, one request at a time, so that a client
 * that connects and then sends nothing (or a byte now and then) cannot
 * keep another out. Connections from one address are served one after the
 * other: a further connection from an address waits, unread, until the
 * earlier ones from there have ended. No socket operation blocks the
 * thread.
 */
#pragma once

#include "http_request.h"
#include "http_response.h"
#include "logger.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A connection that completes no request for this long is closed, unless
 * its owner reports it busy (running streams). */
#define HTTP_SERVER_IDLE_TIMEOUT_MS (60 * 1000)
/* A request must arrive whole (head and body) within this time of its
 * first byte, or its connection is closed, unless the owner reports it
 * busy. A phone sends each request at once: the time is for slow links. */
#define HTTP_SERVER_REQUEST_DEADLINE_MS (10 * 1000)
/* A peer that takes no answer bytes for this long is dropped, unless the
 * owner reports it busy. */
#define HTTP_SERVER_SEND_TIMEOUT_MS (5 * 1000)
/* Connections the receiver holds open at once (served and waiting): each
 * may hold a request of up to HTTP_REQUEST_MAX_BODY bytes. */
#define HTTP_SERVER_MAX_CONNECTIONS 64
/* Connections the system keeps while the thread accepts others. */
#define HTTP_SERVER_LISTEN_BACKLOG 64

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
	/* Optional: non-zero while the connection must not be closed to make
	 * room for a new one (it holds what the owner serves one of). */
	int (*conn_is_kept)(void *user_data);
} http_server_callbacks_t;

typedef struct http_server http_server_t;

/*
 * max_connections: how many connections are held open at once. When all
 * are in use, a new one takes the place of a connection that is neither
 * busy nor kept: one from the address that holds the most connections,
 * waiting ones (the newest first) before served ones (the one whose last
 * complete request is the oldest first); the new one itself is refused
 * when it is the first in that order.
 */
http_server_t *http_server_init(raop_logger_t *logger,
				const http_server_callbacks_t *callbacks,
				int max_connections);
/* Milliseconds; 0 turns the idle time-out off. Takes effect at once. */
void http_server_set_idle_timeout(http_server_t *server, int timeout_ms);
/* Milliseconds; 0 turns the request deadline off. Takes effect at once. */
void http_server_set_request_deadline(http_server_t *server, int deadline_ms);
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
