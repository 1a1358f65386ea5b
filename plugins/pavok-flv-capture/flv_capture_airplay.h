/*
 * The AirPlay road's side of the source: the callbacks the receiver hands
 * sound and mirrored pictures to, and the media state behind them (decoder,
 * picture and sound queues, the pacing thread, SDL playback), started and
 * stopped with the source.
 */
#pragma once

#include "flv_capture_context.h"

#include <raop_callbacks.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVFrame;

/* Pictures and sound more than this far behind their due time are dropped;
 * this far ahead or more they are held. */
#define FLV_CAPTURE_AIRPLAY_WINDOW_US 200000
/* Queue bounds: two seconds of pictures at 30 a second, about two seconds
 * of sound (480 sample frames a chunk at 44.1 kHz); a full queue loses its
 * oldest entry. */
#define FLV_CAPTURE_AIRPLAY_MAX_PICTURES 60
#define FLV_CAPTURE_AIRPLAY_MAX_CHUNKS 200

/* Creates the media state, its pacing thread and the receiver with the
 * callbacks below; false when any cannot be made. */
bool flv_capture_airplay_create(struct flv_capture_context *ctx);
/* Stops and frees the receiver and everything of the AirPlay road. */
void flv_capture_airplay_destroy(struct flv_capture_context *ctx);

/* The media state and pacing thread alone (create and destroy add the
 * receiver around them). */
bool flv_capture_airplay_start(struct flv_capture_context *ctx);
void flv_capture_airplay_stop(struct flv_capture_context *ctx);

void *audio_init(void *context);
void audio_set_volume(void *context, void *handle, float volume_db);
void audio_process(void *context, void *handle, const audio_frame_t *frame);
void audio_destroy(void *context, void *handle);
void video_process(void *context, mirror_frame_t *frame);
void video_destroy(void *context);

/* Puts a decoded picture (pts = due time in microseconds on the monotonic
 * clock, -1 = end of a stream) on the pacing queue, which owns it. */
void flv_capture_airplay_queue_picture(struct flv_capture_context *ctx,
				       struct AVFrame *frame);
/* Converts one picture and hands it to the core, stamped with its due
 * time. */
void airplay_capture_onVideoFrame(struct flv_capture_context *ctx,
				  const struct AVFrame *frame, int64_t pts_us);
/* SDL's playback callback (userdata = the context): one block, never
 * waiting. */
void flv_capture_airplay_playback(void *userdata, uint8_t *stream, int length);
/* The mapping of the sender's presentation times onto the monotonic clock;
 * false (both 0) while unset. */
bool flv_capture_airplay_clock_mapping(struct flv_capture_context *ctx,
				       uint64_t *wall_base_us,
				       uint64_t *first_pts_us);

#ifdef __cplusplus
}
#endif
