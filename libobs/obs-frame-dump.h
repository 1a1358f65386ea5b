/*
 * Debugging aids: pictures and buffers dumped to files and read back.
 * Paths are passed to the C library as they are.  Each function does
 * nothing when its file cannot be opened or its arguments are unusable.
 */
#pragma once

#include "util/c99defs.h"
#include "media-io/video-io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A 24-bit BMP file of an RGBA picture (rows top first, width x 4 bytes
 * each); alpha is dropped. */
EXPORT void MySaveBmp(const char *path, const uint8_t *rgba, int width,
		      int height);

/* height x linesize[0] bytes of the luma plane, then height x
 * linesize[0] / 2 bytes of the interleaved chroma plane. */
EXPORT void MySaveNv12(const char *path, const struct video_data *frame,
		       int width, int height);

/* width x height x 4 bytes of the first plane. */
EXPORT void MySaveRGBA(const char *path, uint8_t *const *planes, int width,
		       int height);

EXPORT void SaveData(const char *path, const void *data, int size);

/* Reads up to size bytes of the file into buf. */
EXPORT void ReadData(const char *path, void *buf, int size);

/* The first three bytes of each of count four-byte pixels. */
EXPORT void rgba_to_rgb(const uint8_t *rgba, uint8_t *rgb, int count);

#ifdef __cplusplus
}
#endif
