/*
 * Fuzz target for the request handling: the bytes go through request
 * collection and the dispatcher of one connection, as the server thread
 * would pass them. The first byte's low bit marks the connection as
 * paired, so SETUP reaches its property-list reading and the streams.
 */
#include <stdint.h>
#include <stdlib.h>

#include "raop_connection.h"
#include "raop_receiver.h"

/* The stream callbacks exist only so the receiver can be built. audio_init returns no handle, and
   the audio and video destroy steps have nothing to release. */
static void *audio_init(void *context)
{
	(void)context;
	return NULL;
}
static void audio_process(void *c, void *h, const audio_frame_t *f)
{
	(void)c, (void)h, (void)f;
}
static void audio_destroy(void *c, void *h)
{
	(void)c, (void)h;
}
/* The frame's data buffer is released here. The receiver's buffer is otherwise never freed on this
   path, so each mirrored frame would stay allocated. */
static void video_process(void *c, mirror_frame_t *f)
{
	(void)c;
	free(f->data);
}
static void video_destroy(void *c)
{
	(void)c;
}

/* The receiver is built on the first input and kept in a static for every later one. The
   callbacks, log level and hardware address are set only once. A failed init aborts, so the fuzzer
   reports it instead of running on NULL. */
static raop_receiver_t *receiver(void)
{
	static raop_receiver_t *made;
	if (!made) {
		raop_callbacks_t callbacks = {
			.audio_init = audio_init,
			.audio_process = audio_process,
			.audio_destroy = audio_destroy,
			.video_process = video_process,
			.video_destroy = video_destroy,
		};
		static const uint8_t hw_addr[6] = {1, 2, 3, 4, 5, 6};
		made = raop_receiver_init(1, &callbacks);
		if (!made)
			abort();
		raop_receiver_set_log_level(made, 0); /* quiet */
		raop_receiver_set_hw_addr(made, hw_addr, sizeof(hw_addr));
	}
	return made;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const uint8_t loopback[4] = {127, 0, 0, 1};
	raop_receiver_t *rcv = receiver();

	if (size < 1)
		return 0;
	/* Pairing keys are made only when the receiver has none, so later inputs reuse the same keys. */
	if (!rcv->pairing_keys)
		raop_receiver_reset_pairing(rcv);
	raop_connection_t *conn =
		raop_connection_create(rcv, loopback, 4, loopback, 4);
	if (!conn)
		abort();
	/* When the low bit is set, the pairing handshake is skipped by forcing a verified exchange.
	   The connection is stamped with the receiver's current pairing generation and made the
	   receiver's session, so requests are handled as if they came from a paired phone. */
	if (data[0] & 1) {
		conn->pairing = pairing_exchange_create(rcv->pairing_keys);
		if (!conn->pairing)
			abort();
		conn->pairing->state = PAIRING_STATE_VERIFIED;
		conn->pairing_generation = rcv->pairing_generation;
		rcv->session = conn;
	}

	const char *bytes = (const char *)data + 1;
	size_t left = size - 1;
	/* Each pass parses one request from the remaining bytes and dispatches it. The loop ends at
	   the first request that is not complete. A parser that claims more bytes than it was given
	   aborts. */
	while (left > 0) {
		http_request_t *request = http_request_init();
		if (!request)
			abort();
		size_t used = http_request_add_data(request, bytes, left);
		if (used > left)
			abort();
		if (!http_request_is_complete(request)) {
			http_request_destroy(request);
			break;
		}
		http_response_t *response = NULL;
		conn_request(conn, request, &response);
		/* A response that exists must serialise to at least one byte. */
		if (response) {
			size_t length;
			http_response_get_data(response, &length);
			if (length == 0)
				abort();
			http_response_destroy(response);
		}
		http_request_destroy(request);
		/* The next request starts right after the bytes this one consumed. */
		bytes += used;
		left -= used;
	}
	raop_connection_destroy(conn);
	return 0;
}
