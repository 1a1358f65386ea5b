/*
 * The table through which the receiver hands sound and mirrored pictures
 * to its owner, and the records it passes.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decoded sound of one audio packet, valid during the call only. */
typedef struct audio_frame {
	int16_t *samples; /* two interleaved channels */
	int sample_count; /* 16-bit values */
	uint64_t pts;     /* microseconds since 1970-01-01 */
} audio_frame_t;

/* One mirrored picture; the callee owns and frees data (free()). */
typedef struct mirror_frame {
	int32_t nal_type; /* type of the first NAL unit */
	uint8_t *data;    /* H.264 access unit, Annex-B */
	int32_t data_len;
	uint64_t pts; /* microseconds */
	int32_t width;
	int32_t height;
} mirror_frame_t;

/*
 * Every callback gets the context first. audio_init to video_destroy are
 * mandatory; the receiver tests the others for NULL before calling them.
 */
typedef struct raop_callbacks {
	void *context;
	void *(*audio_init)(void *context);
	void (*audio_process)(void *context, void *handle,
			      const audio_frame_t *frame);
	void (*audio_destroy)(void *context, void *handle);
	void (*video_process)(void *context, mirror_frame_t *frame);
	void (*video_destroy)(void *context);
	void (*audio_flush)(void *context, void *handle);
	/* volume in decibels, -144 to 0 */
	void (*audio_set_volume)(void *context, void *handle, float volume);
	void (*audio_set_metadata)(void *context, void *handle,
				   const void *buffer, int length);
	void (*audio_set_coverart)(void *context, void *handle,
				   const void *buffer, int length);
	void (*audio_set_remote_ids)(void *context, const char *dacp_id,
				     const char *active_remote);
	void (*audio_set_progress)(void *context, void *handle, uint32_t start,
				   uint32_t current, uint32_t end);
} raop_callbacks_t;

#ifdef __cplusplus
}
#endif
