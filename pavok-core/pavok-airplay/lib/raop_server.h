/*
 * The receiver's front, called by the capture source: create with the
 * source's callbacks, start (announce and listen) and stop on the host's
 * command, free with the source. Its log reaches the core's log.
 */
#pragma once

#include "raop_callbacks.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum raop_server_start_result {
	RAOP_SERVER_STARTED = 0,
	RAOP_SERVER_NO_ANNOUNCER = 1001,
	RAOP_SERVER_DNSSD_NOT_RUNNING = 1002,
	RAOP_SERVER_REGISTRATION_FAILED = 1003,
	RAOP_SERVER_CANNOT_LISTEN = 1004,
};

typedef struct raop_server raop_server_t;
struct raop_receiver;

/* NULL (with an error line in the core's log) when a mandatory callback is
 * missing or the receiver cannot be made. */
raop_server_t *raop_server_init(
	void *context, void *(*audio_init)(void *context),
	void (*audio_set_volume)(void *context, void *handle, float volume),
	void (*audio_process)(void *context, void *handle,
			      const audio_frame_t *frame),
	void (*audio_destroy)(void *context, void *handle),
	void (*video_process)(void *context, mirror_frame_t *frame),
	void (*video_destroy)(void *context));
/* 0 started (or already started), or one of the codes above. */
int raop_server_start(raop_server_t *server, const char *name,
		      const uint8_t *hw_addr, int hw_addr_len);
void raop_server_stop(raop_server_t *server);
void raop_server_free(raop_server_t *server);
int raop_server_is_started(raop_server_t *server);
uint16_t raop_server_get_port(raop_server_t *server);
void *raop_server_get_context(raop_server_t *server);
/* The receiver core, for settings such as the idle time-out. */
struct raop_receiver *raop_server_get_receiver(raop_server_t *server);

#ifdef __cplusplus
}
#endif
