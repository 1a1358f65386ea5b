/*
 * The receiver core: owns the RTSP/HTTP server, the logger and the pairing
 * key pair, and knows which connection holds the one paired session.
 */
#pragma once

#include "http_server.h"
#include "logger.h"
#include "pairing.h"
#include "raop_callbacks.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct raop_connection;

typedef struct raop_receiver {
	raop_callbacks_t callbacks;
	raop_logger_t *logger;
	/* Renewed by raop_receiver_reset_pairing; NULL after a renewal whose
	 * random source failed. Each connection runs its own exchange with
	 * them, so that one client's pairing cannot upset another's. */
	pairing_keys_t *pairing_keys;
	/* Counts renewals, so a connection can tell whether the keys it
	 * verified with are still the receiver's current ones. */
	uint64_t pairing_generation;
	/* The connection that completed pairing with the current keys and so
	 * may set up streams; one at a time. Server thread only. */
	struct raop_connection *session;
	http_server_t *server;
	uint16_t port; /* read and written atomically */
	uint8_t *hw_addr;
	int hw_addr_len;
} raop_receiver_t;

/* Connections held open at once; one of them at a time holds the paired
 * session. */
#define RAOP_RECEIVER_MAX_CONNECTIONS HTTP_SERVER_MAX_CONNECTIONS

/* max_connections: connections held open at once (see http_server_init).
 * NULL when a mandatory callback is missing or a step fails. */
raop_receiver_t *raop_receiver_init(int max_connections,
				    const raop_callbacks_t *callbacks);
void raop_receiver_destroy(raop_receiver_t *receiver);
/* The server's start result: 1 started, 0 already running, -1 or -2 when
 * it cannot listen. The port it listens on is written back and kept. */
int raop_receiver_start(raop_receiver_t *receiver, uint16_t *port);
/* Closes every connection, then renews the pairing. */
void raop_receiver_stop(raop_receiver_t *receiver);
int raop_receiver_is_running(raop_receiver_t *receiver);

void raop_receiver_set_port(raop_receiver_t *receiver, uint16_t port);
uint16_t raop_receiver_get_port(raop_receiver_t *receiver);
/* Keeps a copy; call while the receiver is stopped. 0, or -1 (memory). */
int raop_receiver_set_hw_addr(raop_receiver_t *receiver, const uint8_t *bytes,
			      int length);
void *raop_receiver_get_context(raop_receiver_t *receiver);
void raop_receiver_set_log_level(raop_receiver_t *receiver, int level);
void raop_receiver_set_log_callback(raop_receiver_t *receiver,
				    raop_log_callback_t callback,
				    void *context);
/* Milliseconds without a complete request after which a connection
 * without running streams is closed; 0 never. */
void raop_receiver_set_idle_timeout(raop_receiver_t *receiver, int timeout_ms);
/* Milliseconds from a request's first byte by which it must be whole, on a
 * connection without running streams; 0 no limit. */
void raop_receiver_set_request_deadline(raop_receiver_t *receiver,
					int deadline_ms);
/* New key pair: every pairing made before is void, and the session is
 * free. 0, or -1 when no keys could be made. */
int raop_receiver_reset_pairing(raop_receiver_t *receiver);

#ifdef __cplusplus
}
#endif
