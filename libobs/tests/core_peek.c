/*
 * Reads private encoder, output and source fields under the mutexes the core uses for them, and
 * copies the values into caller-owned memory. Each function locks, copies and unlocks, so the
 * caller gets a consistent snapshot that may already be stale when it returns. Counts report the
 * full number held, even when the copy stops at the caller's limit.
 */
#include "core_peek.h"

#include <obs-internal.h>
#include <string.h>

/* Returns `num`, not the number copied, so a caller can spot truncation: with max 256 and 300
   pending entries, 256 are copied and 300 is returned. */
size_t peek_encoder_stamps(obs_encoder_t *encoder, struct peek_stamp *out,
			   size_t max)
{
	pthread_mutex_lock(&encoder->server_timestamps_mutex);
	size_t num = encoder->server_timestamps.num;
	for (size_t i = 0; i < num && i < max; i++) {
		out[i].server_timestamp =
			encoder->server_timestamps.array[i].server_timestamp;
		out[i].pts = encoder->server_timestamps.array[i].pts;
	}
	pthread_mutex_unlock(&encoder->server_timestamps_mutex);
	return num;
}

uint64_t peek_encoder_start_ts(obs_encoder_t *encoder)
{
	/* An acquire load rather than a mutex: start_ts is read atomically on its own. */
	return __atomic_load_n(&encoder->start_ts, __ATOMIC_ACQUIRE);
}

bool peek_encoder_has_err_callback(obs_encoder_t *encoder)
{
	pthread_mutex_lock(&encoder->callbacks_mutex);
	/* Counts as set when either the function or its parameter is non-null. */
	bool set = encoder->err_callback != NULL || encoder->err_param != NULL;
	pthread_mutex_unlock(&encoder->callbacks_mutex);
	return set;
}

size_t peek_encoder_callbacks(obs_encoder_t *encoder)
{
	pthread_mutex_lock(&encoder->callbacks_mutex);
	size_t num = encoder->callbacks.num;
	pthread_mutex_unlock(&encoder->callbacks_mutex);
	return num;
}

int64_t peek_output_video_offset(obs_output_t *output)
{
	pthread_mutex_lock(&output->interleaved_mutex);
	int64_t offset = output->video_offset;
	pthread_mutex_unlock(&output->interleaved_mutex);
	return offset;
}

void peek_async_state(obs_source_t *source, struct peek_async *out)
{
	/* Zeroing first leaves every slot past the copied counts at 0 or NULL. */
	memset(out, 0, sizeof(*out));

	pthread_mutex_lock(&source->async_mutex);
	out->cached = source->async_cache.num;
	out->pending = source->async_frames.num;
	out->active = source->async_active;
	/* out->cached keeps the full count, but at most PEEK_MAX_FRAMES entries are copied; the frame
	   pointer is stored, not the picture. */
	for (size_t i = 0; i < out->cached && i < PEEK_MAX_FRAMES; i++) {
		const struct async_frame *af = source->async_cache.array + i;
		out->cache[i].frame = af->frame;
		out->cache[i].timestamp = af->frame->timestamp;
		out->cache[i].unused_count = af->unused_count;
		out->cache[i].used = af->used;
	}
	for (size_t i = 0; i < out->pending && i < PEEK_MAX_FRAMES; i++)
		out->pending_ts[i] = source->async_frames.array[i]->timestamp;
	pthread_mutex_unlock(&source->async_mutex);
}

bool peek_cached_pixels(obs_source_t *source, size_t index, uint8_t *out,
			size_t size, enum video_format *format)
{
	bool found = false;

	pthread_mutex_lock(&source->async_mutex);
	if (index < source->async_cache.num) {
		const struct obs_source_frame *frame =
			source->async_cache.array[index].frame;
		/* Plane 0 spans linesize[0] rows' stride times height, e.g. 5120 × 720 = 3686400 bytes;
		   asking for 16 copies 16. `format` is written only when the entry exists. */
		size_t plane = (size_t)frame->linesize[0] * frame->height;
		memcpy(out, frame->data[0], size < plane ? size : plane);
		*format = frame->format;
		found = true;
	}
	pthread_mutex_unlock(&source->async_mutex);
	return found;
}
