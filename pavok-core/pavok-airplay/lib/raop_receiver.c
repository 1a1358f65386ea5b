/*
 * Builds and runs the receiver. It checks the callbacks, starts the network layer, makes a logger
 * and a first pairing key pair, then gives the HTTP server a callback table whose opaque pointer
 * is the receiver, so each connection can reach back to it. Every failure in init undoes the steps
 * before it, including net_startup. Stopping closes the server before it clears the hardware
 * address and renews the keys, and destroy stops first, so no server thread sees those fields
 * change.
 */
#include "raop_receiver.h"

#include "netutils.h"
#include "raop_connection.h"

#include <stdlib.h>
#include <string.h>

/* Bumps the generation and empties the session slot even when key generation fails, so keys
   verified under the previous generation stop matching either way; returns -1, with pairing_keys
   NULL, when no keys were made. */
static int make_pairing(raop_receiver_t *receiver)
{
	receiver->pairing_keys = pairing_keys_generate();
	receiver->pairing_generation++;
	receiver->session = NULL;
	return receiver->pairing_keys ? 0 : -1;
}

static void drop_pairing(raop_receiver_t *receiver)
{
	pairing_keys_free(receiver->pairing_keys);
	receiver->pairing_keys = NULL;
}

raop_receiver_t *raop_receiver_init(int max_connections,
				    const raop_callbacks_t *callbacks)
{
	if (net_startup() != 0)
		return NULL;
	/* Only these five callbacks are mandatory; the others may be NULL. From here on, every failure
	   path calls net_cleanup to balance the net_startup that succeeded. */
	if (!callbacks || !callbacks->audio_init || !callbacks->audio_process ||
	    !callbacks->audio_destroy || !callbacks->video_process ||
	    !callbacks->video_destroy) {
		net_cleanup();
		return NULL;
	}
	raop_receiver_t *receiver = calloc(1, sizeof(*receiver));
	if (!receiver) {
		net_cleanup();
		return NULL;
	}
	receiver->logger = raop_logger_init();
	if (!receiver->logger || make_pairing(receiver) != 0)
		goto fail;

	http_server_callbacks_t server_callbacks = {
		.opaque = receiver,
		.conn_init = raop_connection_create,
		.conn_request = conn_request,
		.conn_destroy = raop_connection_destroy,
		.conn_is_busy = raop_connection_is_busy,
		.conn_is_kept = raop_connection_holds_session,
	};
	receiver->server = http_server_init(receiver->logger, &server_callbacks,
					    max_connections);
	if (!receiver->server)
		goto fail;
	receiver->callbacks = *callbacks;
	return receiver;

fail:
	drop_pairing(receiver);
	raop_logger_destroy(receiver->logger);
	free(receiver);
	net_cleanup();
	return NULL;
}

void raop_receiver_destroy(raop_receiver_t *receiver)
{
	if (!receiver)
		return;
	raop_receiver_stop(receiver);
	drop_pairing(receiver);
	http_server_destroy(receiver->server);
	raop_logger_destroy(receiver->logger);
	free(receiver);
	net_cleanup();
}

int raop_receiver_start(raop_receiver_t *receiver, uint16_t *port)
{
	int result = http_server_start(receiver->server, port);
	/* Only a fresh start (result 1) records the port written back through *port. */
	if (result == 1)
		raop_receiver_set_port(receiver, *port);
	return result;
}

void raop_receiver_stop(raop_receiver_t *receiver)
{
	/* The server thread reads the address and the pairing state:
	 * stop it before either changes. */
	http_server_stop(receiver->server);
	free(receiver->hw_addr);
	receiver->hw_addr = NULL;
	receiver->hw_addr_len = 0;
	raop_receiver_reset_pairing(receiver);
}

int raop_receiver_is_running(raop_receiver_t *receiver)
{
	return http_server_is_running(receiver->server);
}

void raop_receiver_set_port(raop_receiver_t *receiver, uint16_t port)
{
	__atomic_store_n(&receiver->port, port, __ATOMIC_RELAXED);
}

uint16_t raop_receiver_get_port(raop_receiver_t *receiver)
{
	return __atomic_load_n(&receiver->port, __ATOMIC_RELAXED);
}

int raop_receiver_set_hw_addr(raop_receiver_t *receiver, const uint8_t *bytes,
			      int length)
{
	uint8_t *copy = NULL;

	/* A negative length, or NULL bytes with a positive length, returns -1 and keeps the old
	   address. Length 0 clears it: the pointer becomes NULL and the length 0. A failed malloc also
	   keeps the old address. */
	if (length < 0 || (length > 0 && !bytes))
		return -1;
	if (length > 0) {
		copy = malloc((size_t)length);
		if (!copy)
			return -1;
		memcpy(copy, bytes, (size_t)length);
	}
	free(receiver->hw_addr);
	receiver->hw_addr = copy;
	receiver->hw_addr_len = length;
	return 0;
}

void *raop_receiver_get_context(raop_receiver_t *receiver)
{
	return receiver->callbacks.context;
}

void raop_receiver_set_log_level(raop_receiver_t *receiver, int level)
{
	raop_logger_set_level(receiver->logger, level);
}

void raop_receiver_set_log_callback(raop_receiver_t *receiver,
				    raop_log_callback_t callback, void *context)
{
	raop_logger_set_callback(receiver->logger, callback, context);
}

void raop_receiver_set_idle_timeout(raop_receiver_t *receiver, int timeout_ms)
{
	http_server_set_idle_timeout(receiver->server, timeout_ms);
}

void raop_receiver_set_request_deadline(raop_receiver_t *receiver,
					int deadline_ms)
{
	http_server_set_request_deadline(receiver->server, deadline_ms);
}

int raop_receiver_reset_pairing(raop_receiver_t *receiver)
{
	drop_pairing(receiver);
	/* On failure pairing_keys stays NULL, so pairing is refused until a later renewal succeeds;
	   the generation has still moved on, voiding earlier verifications. */
	if (make_pairing(receiver) != 0) {
		raop_logger_log(
			receiver->logger, RAOP_LOG_ERR,
			"Cannot make new pairing keys; pairing is refused until the next renewal");
		return -1;
	}
	return 0;
}
