/*
 * Reads state that the core keeps private (pending server times of an
 * encoder, a source's frame cache), under the locks the core itself takes,
 * so that tests can check invariants that no public call shows.
 */
#pragma once

#include <obs.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct peek_stamp {
	uint64_t server_timestamp;
	int64_t pts;
};

/* Copies up to `max` pending entries, oldest first; returns how many the
 * encoder holds. */
size_t peek_encoder_stamps(obs_encoder_t *encoder, struct peek_stamp *out,
			   size_t max);

/* Core time of the first frame the encoder took since it started. */
uint64_t peek_encoder_start_ts(obs_encoder_t *encoder);

bool peek_encoder_has_err_callback(obs_encoder_t *encoder);

/* How many outputs' packet callbacks the encoder holds. */
size_t peek_encoder_callbacks(obs_encoder_t *encoder);

/* What an interleaving output subtracted from its video packets' pts. */
int64_t peek_output_video_offset(obs_output_t *output);

#define PEEK_MAX_FRAMES 64

struct peek_cache_entry {
	const struct obs_source_frame *frame;
	uint64_t timestamp;
	long unused_count;
	bool used;
};

struct peek_async {
	size_t cached;  /* entries in the cache */
	size_t pending; /* frames waiting to be shown */
	struct peek_cache_entry cache[PEEK_MAX_FRAMES];
	uint64_t pending_ts[PEEK_MAX_FRAMES]; /* timestamps, oldest first */
	bool active;
};

/* Snapshot of a source's frame cache (at most PEEK_MAX_FRAMES of each). */
void peek_async_state(obs_source_t *source, struct peek_async *out);

/* Copies the first `size` bytes of plane 0 of the cache entry at `index`;
 * false when there is no such entry. */
bool peek_cached_pixels(obs_source_t *source, size_t index, uint8_t *out,
			size_t size, enum video_format *format);

#ifdef __cplusplus
}
#endif
