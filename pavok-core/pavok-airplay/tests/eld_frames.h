/*
 * A small writer of valid AAC-ELD access units (44.1 kHz, two channels,
 * 480 samples a frame) for the tests: each channel holds noise-substituted
 * bands whose level changes from frame to frame, so that the decoded sound
 * differs between frames. It proves the configuration and the frame path,
 * not sound quality.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes frame number index into out (at least 128 bytes); returns its
 * length, 17 to 80 bytes (the tail past the coded bits is padding the
 * decoder skips). */
size_t eld_frame_write(uint8_t *out, size_t capacity, unsigned index);

#ifdef __cplusplus
}
#endif
