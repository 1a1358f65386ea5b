/*
 * Reads of the core's private state for the query tests.
 */
#pragma once

#include <obs.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The output's delay is active but has not started capturing. */
bool peek_output_delay_waiting(obs_output_t *output);

/* obs_core_get_video() is the state of the running core's video. */
bool peek_core_video_is_current(void);

#ifdef __cplusplus
}
#endif
