/*
 * Headless core for tests and the demo host: a private Xvfb, the core with
 * its OpenGL module, plug-ins loaded from the build tree, and composited
 * frames read back through a raw-video callback.
 */
#pragma once

#include <obs.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct core_harness_config {
	uint32_t width; /* canvas and output size; 0 means 320x240 */
	uint32_t height;
	uint32_t fps; /* 0 means 30 */
	bool audio;   /* also reset the audio subsystem (48 kHz stereo) */
};

/* A copy of the newest composited frame, BGRA, rows top first. */
struct core_harness_frame {
	uint32_t width;
	uint32_t height;
	uint32_t linesize;
	uint64_t timestamp;
	uint8_t *data;
};

/* Starts a private Xvfb (peers_xvfb_start, harness/peers) and
 * the core. Returns false, with a line on stderr, on any failure. */
bool core_harness_start(const struct core_harness_config *cfg);

/* Shuts the core down, stops the Xvfb it started and returns the number of
 * core allocations still alive (0 when nothing leaked). */
long core_harness_stop(void);

/* Loads and initialises a plug-in from a file path; data_dir may be NULL. */
bool core_harness_load_module(const char *path, const char *data_dir);

/* Creates a source and puts it on output channel 0. The caller releases it. */
obs_source_t *core_harness_show_source(const char *id, const char *name,
				       obs_data_t *settings);

/* Waits until `count` more frames were composited; false on timeout. */
bool core_harness_wait_frames(uint32_t count, uint32_t timeout_ms);

/* Copies the newest composited frame; free with core_harness_frame_free. */
bool core_harness_last_frame(struct core_harness_frame *out);
void core_harness_frame_free(struct core_harness_frame *frame);

/* Colour of one pixel of a frame as 0xAARRGGBB. */
uint32_t core_harness_pixel(const struct core_harness_frame *frame, uint32_t x,
			    uint32_t y);

/* Number of frames composited since start. */
uint64_t core_harness_frame_count(void);

/*
 * "harness_color_source": an asynchronous video source that outputs frames
 * of one colour on its own thread at 30 frames a second.
 * Settings: "color" (0xAARRGGBB), "width", "height".
 */
void core_harness_register_color_source(void);

#ifdef __cplusplus
}
#endif
