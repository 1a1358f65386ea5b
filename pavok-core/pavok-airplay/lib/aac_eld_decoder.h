/*
 * AAC-ELD decoding of the audio stream (44.1 kHz, two channels, 480
 * samples a frame) with FFmpeg's float AAC decoder, to interleaved 16-bit
 * PCM.
 */
#pragma once

#include "logger.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of PCM one frame decodes to: 480 samples of two 16-bit channels. */
#define AAC_ELD_FRAME_BYTES 1920

typedef struct aac_eld_decoder aac_eld_decoder_t;

/* The wrapper, also when the decoder cannot be opened (it then decodes
 * nothing); NULL without memory. */
aac_eld_decoder_t *aac_eld_decoder_create(raop_logger_t *logger);
void aac_eld_decoder_free(aac_eld_decoder_t *decoder);
/* 1 when the decoder opened. */
int aac_eld_decoder_is_open(const aac_eld_decoder_t *decoder);

/*
 * Decodes one raw access unit into pcm (output_size bytes, at least one
 * frame); 0, or a negative error code (also when no decoder opened or the
 * frame is not one full frame of two channels).
 */
int aac_decode_frame(aac_eld_decoder_t *decoder, const uint8_t *unit, int size,
		     int16_t *pcm, int output_size);

#ifdef __cplusplus
}
#endif
