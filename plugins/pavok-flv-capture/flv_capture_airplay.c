/* The AirPlay road. The receiver here runs its control plane (announcement,
 * pairing, stream set-up); its streams carry no media yet, so the media
 * callbacks only keep the sender's volume and release what they are
 * given. Decoding, pacing and local playback come with the mirror and
 * audio streams. */
#include "flv_capture_airplay.h"
#include "flv_capture_log.h"

#include <raop_server.h>

#include <math.h>
#include <stdlib.h>

bool flv_capture_airplay_create(struct flv_capture_context *ctx)
{
	ctx->receiver = raop_server_init(ctx, audio_init, audio_set_volume,
					 audio_process, audio_destroy,
					 video_process, video_destroy);
	return ctx->receiver != NULL;
}

void flv_capture_airplay_destroy(struct flv_capture_context *ctx)
{
	raop_server_free(ctx->receiver);
	ctx->receiver = NULL;
}

void *audio_init(void *context)
{
	(void)context;
	float *volume = malloc(sizeof(*volume));
	if (volume)
		*volume = 1.0f;
	return volume;
}

void audio_set_volume(void *context, void *handle, float volume_db)
{
	(void)context;
	if (handle)
		*(float *)handle = powf(10.0f, volume_db * 0.05f);
}

void audio_process(void *context, void *handle, const audio_frame_t *frame)
{
	(void)context;
	(void)handle;
	(void)frame;
}

void audio_destroy(void *context, void *handle)
{
	(void)context;
	free(handle);
	FLV_LOG(LOG_INFO, "audio_destroy");
}

void video_process(void *context, mirror_frame_t *frame)
{
	(void)context;
	if (frame) {
		free(frame->data);
		frame->data = NULL;
	}
}

void video_destroy(void *context)
{
	(void)context;
}
