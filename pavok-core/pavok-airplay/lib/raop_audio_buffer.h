/*
 * The audio stream's reorder buffer: takes RTP packets, decrypts their
 * payload (AES-128-CBC), decodes it from AAC-ELD and hands out PCM in
 * sequence order, never waiting for a packet that has not come.
 */
#pragma once

#include "logger.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RAOP_BUFFER_SLOTS 512
#define RAOP_PCM_BYTES 1920

typedef struct raop_audio_buffer raop_audio_buffer_t;

/* NULL without memory. */
raop_audio_buffer_t *raop_audio_buffer_create(raop_logger_t *logger,
					      const uint8_t key[16],
					      const uint8_t iv[16],
					      const uint8_t shared_secret[32]);
void raop_audio_buffer_free(raop_audio_buffer_t *buffer);

/* 1 stored; 0 ignored (filler, too old, duplicate); -1 bad length; -2 no
 * memory. */
int raop_audio_buffer_enqueue(raop_audio_buffer_t *buffer,
			      const uint8_t *packet, int length);
/*
 * NULL when nothing is due. Otherwise *length is RAOP_PCM_BYTES with
 * *timestamp the packet's RTP timestamp, or -1 for a position without a
 * playable packet (missing, or its decoding failed), whose PCM must not be
 * played.
 */
const int16_t *raop_audio_buffer_dequeue(raop_audio_buffer_t *buffer,
					 int *length, uint32_t *timestamp,
					 int no_resend);
/* next: the next sequence number, or -1 to empty the buffer. */
void raop_audio_buffer_flush(raop_audio_buffer_t *buffer, int next);

/* a - b as a signed 16-bit value. */
int seqnum_cmp(uint16_t a, uint16_t b);

#ifdef __cplusplus
}
#endif
