/*
 * The audio side of a mirroring connection: created stopped by the first
 * SETUP, started by the audio SETUP with three UDP sockets (control,
 * timing, data), given volume, progress, metadata, cover art, remote
 * identifiers and flush requests by the RTSP handlers.
 *
 * Its thread receives the data and control datagrams, passes the packets to
 * the audio buffer (decryption, decoding, order), stamps the sound with the
 * time of the last sync packet and hands it to audio_process. Control
 * datagrams count only when they come from the phone's address.
 */
#pragma once

#include "logger.h"
#include "raop_callbacks.h"

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* flush value meaning that no flush is pending */
#define RAOP_RTP_NO_FLUSH (-42)

typedef struct raop_rtp raop_rtp_t;

/* The phone's address (4 bytes: IPv4 only) as the socket address that the
 * audio and mirror streams use for their datagrams; -1 for any other. */
int raop_rtp_parse_remote(raop_logger_t *logger, const uint8_t *remote, int len,
			  struct sockaddr_storage *saddr, socklen_t *saddr_len);

/* NULL when the remote address is not 4 bytes or memory runs out. */
raop_rtp_t *raop_rtp_init(raop_logger_t *logger,
			  const raop_callbacks_t *callbacks,
			  const uint8_t *remote, int remote_len,
			  const uint8_t aes_key[16], const uint8_t aes_iv[16],
			  const uint8_t shared_secret[32],
			  uint16_t timing_rport);
/* Opens the sockets and writes their ports; on failure the ports stay. */
void raop_rtp_start_audio(raop_rtp_t *rtp, int use_udp, uint16_t control_rport,
			  uint16_t *control_lport, uint16_t *timing_lport,
			  uint16_t *data_lport);
void raop_rtp_stop(raop_rtp_t *rtp);
void raop_rtp_destroy(raop_rtp_t *rtp);
int raop_rtp_is_running(raop_rtp_t *rtp);

/* Decibels, clamped to [-144, 0]. */
void raop_rtp_set_volume(raop_rtp_t *rtp, float volume);
void raop_rtp_set_progress(raop_rtp_t *rtp, uint32_t start, uint32_t current,
			   uint32_t end);
void raop_rtp_set_metadata(raop_rtp_t *rtp, const void *data, int length);
void raop_rtp_set_coverart(raop_rtp_t *rtp, const void *data, int length);
void raop_rtp_set_remote_ids(raop_rtp_t *rtp, const char *dacp_id,
			     const char *active_remote);
/* Next sequence number, or -1. */
void raop_rtp_flush(raop_rtp_t *rtp, int next_seq);

#ifdef __cplusplus
}
#endif
