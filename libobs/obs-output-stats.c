/*
 * Statistics that the front end's own outputs and services report beyond
 * what libobs asks of them, the SEI supplier of an output, and two small
 * queries of the core.
 */

#include "obs-internal.h"

#include <strings.h>

static inline bool output_delay_waiting(const struct obs_output *output)
{
	/* a delayed output has not started capturing yet: what its
	 * callbacks count belongs to an earlier run */
	return os_atomic_load_bool(&output->delay_active) &&
	       !os_atomic_load_bool(&output->delay_capturing);
}

int obs_output_get_total_cache_frames(obs_output_t *output)
{
	if (!obs_output_valid(output, "obs_output_get_total_cache_frames"))
		return 0;
	if (!output->info.get_total_cache_frames)
		return 0;

	return output->info.get_total_cache_frames(output->context.data);
}

int obs_output_get_total_encode_frames(obs_output_t *output)
{
	if (!obs_output_valid(output, "obs_output_get_total_encode_frames"))
		return 0;
	if (!output->info.get_total_encode_frames)
		return 0;

	return output->info.get_total_encode_frames(output->context.data);
}

uint64_t obs_output_get_total_encode_video_bytes(obs_output_t *output)
{
	if (!obs_output_valid(output,
			      "obs_output_get_total_encode_video_bytes"))
		return 0;
	if (!output->info.get_total_encode_video_bytes)
		return 0;
	if (output_delay_waiting(output))
		return 0;

	return output->info.get_total_encode_video_bytes(output->context.data);
}

uint64_t obs_output_get_total_encode_audio_bytes(obs_output_t *output)
{
	if (!obs_output_valid(output,
			      "obs_output_get_total_encode_audio_bytes"))
		return 0;
	if (!output->info.get_total_encode_audio_bytes)
		return 0;
	if (output_delay_waiting(output))
		return 0;

	return output->info.get_total_encode_audio_bytes(output->context.data);
}

void obs_output_set_sei_callback(obs_output_t *output,
				 obs_output_sei_callback_t cb, void *param)
{
	if (!output)
		return;

	pthread_mutex_lock(&output->sei_mutex);
	output->sei_callback = cb;
	output->sei_param = param;
	pthread_mutex_unlock(&output->sei_mutex);
}

bool obs_output_get_sei_data(obs_output_t *output, int a1, int a2, int a3,
			     int a4, int *out_size)
{
	obs_output_sei_callback_t cb;
	void *param;

	if (!output || !out_size)
		return false;

	/* the supplier runs under the lock, so that it cannot be called
	 * after obs_output_set_sei_callback replaced it */
	pthread_mutex_lock(&output->sei_mutex);
	cb = output->sei_callback;
	param = output->sei_param;
	if (cb) {
		*out_size = 0;
		cb(param, a1, a2, a3, a4, out_size);
	}
	pthread_mutex_unlock(&output->sei_mutex);

	return cb && *out_size > 0;
}

uint32_t obs_service_get_hostip(obs_service_t *service)
{
	if (!obs_service_valid(service, "obs_service_get_hostip"))
		return 0;
	if (!service->info.get_hostip)
		return 0;

	return service->info.get_hostip(service->context.data);
}

uint32_t obs_service_get_current_hostip(obs_service_t *service)
{
	if (!obs_service_valid(service, "obs_service_get_current_hostip"))
		return 0;
	if (!service->info.get_current_hostip)
		return 0;

	return service->info.get_current_hostip(service->context.data);
}

bool obs_get_is_h265(obs_encoder_t *encoder)
{
	const char *codec = obs_encoder_get_codec(encoder);

	if (!codec)
		return false;

	return strcasecmp(codec, "hevc") == 0 || strcasecmp(codec, "h265") == 0;
}

struct obs_core_video *obs_core_get_video(void)
{
	return obs ? &obs->video : NULL;
}
