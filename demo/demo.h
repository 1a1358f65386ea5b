/*
 * What the demo host's two roads share: PNG snapshots, and the effects road
 * (effects_road.c) the phone-capture demo starts with --effects.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* Writes B, G, R, A rows (top first) as a PNG file; prints its path. */
bool demo_write_png(const char *path, uint32_t width, uint32_t height,
		    uint32_t linesize, const uint8_t *bgra);

/* The effects road: ffmpeg-made pictures through the face-effects filter
 * for `seconds`, before and after snapshots in `out_dir`, and one line of
 * figures at the end. The process exit status. */
int demo_effects_run(int seconds, const char *out_dir, bool verbose);
