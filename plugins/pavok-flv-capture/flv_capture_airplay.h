/*
 * The AirPlay road's side of the source: the callbacks the receiver hands
 * sound and mirrored pictures to, and the media state behind them, started
 * and stopped with the source.
 */
#pragma once

#include "flv_capture_context.h"

#include <raop_callbacks.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the receiver with the callbacks below; false when it cannot be
 * made. */
bool flv_capture_airplay_create(struct flv_capture_context *ctx);
/* Stops and frees the receiver and everything of the AirPlay road. */
void flv_capture_airplay_destroy(struct flv_capture_context *ctx);

void *audio_init(void *context);
void audio_set_volume(void *context, void *handle, float volume_db);
void audio_process(void *context, void *handle, const audio_frame_t *frame);
void audio_destroy(void *context, void *handle);
void video_process(void *context, mirror_frame_t *frame);
void video_destroy(void *context);

#ifdef __cplusplus
}
#endif
