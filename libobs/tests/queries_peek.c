/*
 * Reads private fields of the core's outputs and video state to answer yes-or-no questions the
 * query tests cannot ask through public calls.
 */
#include "queries_peek.h"

#include "obs-internal.h"

bool peek_output_delay_waiting(obs_output_t *output)
{
	return os_atomic_load_bool(&output->delay_active) &&
	       !os_atomic_load_bool(&output->delay_capturing);
}

bool peek_core_video_is_current(void)
{
	struct obs_core_video *video = obs_core_get_video();
	struct obs_video_info ovi;

	if (!video || !video->main_mix || !obs_get_video_info(&ovi))
		return false;
	/* The interval is compared in whole nanoseconds, so 30/1 fps must give 33333333. */
	return video->graphics != NULL &&
	       video->main_mix->video == obs_get_video() &&
	       video->video_frame_interval_ns ==
		       1000000000ULL * ovi.fps_den / ovi.fps_num;
}
