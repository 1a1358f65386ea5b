/*
 * The mirror stream of a connection: created by the first SETUP, keyed
 * with the stream connection id and started by the mirror SETUP, which
 * answers with its TCP data port and UDP timing port; freed by TEARDOWN or
 * with the connection (which tells the owner through video_destroy).
 *
 * One thread accepts the phone's TCP connection and reads the packets (a
 * 128-byte header and a payload): codec packets hold the SPS and PPS,
 * video payloads are decrypted, checked and handed to video_process as
 * Annex-B access units. A second thread keeps an NTP-style time exchange
 * with the phone over UDP.
 */
#pragma once

#include "logger.h"
#include "raop_callbacks.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raop_rtp_mirror raop_rtp_mirror_t;

/*
 * Largest payload taken from the phone, above any picture a phone sends; a
 * larger one ends the phone's mirror connection.
 */
#define RAOP_MIRROR_MAX_PAYLOAD (16u * 1024u * 1024u)

/* NULL when the remote address is not 4 bytes or memory runs out. */
raop_rtp_mirror_t *raop_rtp_mirror_create(raop_logger_t *logger,
					  const raop_callbacks_t *callbacks,
					  const uint8_t *remote, int remote_len,
					  const uint8_t aes_key[16],
					  const uint8_t shared_secret[32],
					  uint16_t timing_rport);
void raop_rtp_mirror_set_stream_id(raop_rtp_mirror_t *mirror,
				   uint64_t stream_connection_id);
/* Writes the local UDP timing and TCP data ports; untouched on failure or
 * when already running. */
void raop_rtp_mirror_start(raop_rtp_mirror_t *mirror, int use_udp,
			   uint16_t *timing_lport, uint16_t *data_lport);
void raop_rtp_mirror_stop(raop_rtp_mirror_t *mirror);
int raop_rtp_mirror_is_running(raop_rtp_mirror_t *mirror);
/* Stops, calls video_destroy and frees; NULL is accepted. */
void raop_rtp_mirror_free(raop_rtp_mirror_t *mirror);

#ifdef __cplusplus
}
#endif
