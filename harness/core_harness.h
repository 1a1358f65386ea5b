/*
 * Headless core for tests and the demo host: a private Xvfb, the core with
 * its OpenGL module, plug-ins loaded from the build tree, and composited
 * frames read back through a raw-video callback.
 */
#pragma once

#include <obs.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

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

/* Starts a private Xvfb (peers_xvfb_start_until_last_client,
 * harness/peers: out of the terminal's process group, ending with its last
 * client, so a Ctrl-C leaves the display to the shutdown and a killed
 * program leaves no server behind) and the core. Returns false, with a line on
 * stderr, on any failure. From here to core_harness_stop the core's log and its
 * report hook are recorded (below). */
bool core_harness_start(const struct core_harness_config *cfg);

/* From the next start on, nothing of the core's log on standard error from
 * the harness (else warnings and errors): a host's own log handler,
 * installed before the start, chooses what its user sees. The lines are
 * still recorded. */
void core_harness_set_quiet_log(bool quiet);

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

/* The process id of the harness's X server while the core runs (else -1):
 * for a test that takes the display away from a running core. */
pid_t core_harness_display_pid(void);

/*
 * "harness_color_source": an asynchronous video source that outputs frames
 * of one colour on its own thread at 30 frames a second.
 * Settings: "color" (0xAARRGGBB), "width", "height".
 */
void core_harness_register_color_source(void);

/*
 * "harness_frames_source": an unbuffered asynchronous video source whose own
 * thread outputs frames made from pictures at a steady rate: a camera for
 * effect filters. Settings:
 *   "paths"               pictures, one path a line: PNG files, or raw BGRA
 *                         files (names ending ".bgra") of raw_width x
 *                         raw_height; at most 16, sides up to 4096
 *   "raw_width", "raw_height"
 *   "frames_per_picture"  frames from each picture before the next one
 *                         (0: the first picture only); the last one stays
 *   "format"              VIDEO_FORMAT_BGRA (default), VIDEO_FORMAT_BGRX (the
 *                         picture's fourth byte is kept as it is) or
 *                         VIDEO_FORMAT_I420 (BT.601, limited range)
 *   "fps"                 1 to 240, default 30
 *   "effect_flags"        the frames' effect-flag word
 *   "past_ms"             timestamps are the wall-clock time in milliseconds
 *                         since 1970 minus this
 *   "flip"                the frames' flip flag
 *   "active"              false holds the output (default true)
 *   "limit"               no more frames after this many (0: no limit)
 * Each frame's `reserved` word is its number, counted from 1. Nothing is
 * output while the pictures cannot be read (a warning in the core's log).
 * The core picks up a video source's updates at its next video tick.
 */
void core_harness_register_frames_source(void);
/* Frames a frames source has handed to the core so far. */
uint64_t core_harness_frames_sent(obs_source_t *frames);

/*
 * "harness_probe_filter": an asynchronous video filter that keeps a copy of
 * every frame reaching it and passes the frame on unchanged. Filters run in
 * the order they were added: a probe added after a filter sees what that
 * filter returns (not the frames it drops), one added before it what it is
 * given. The newest CORE_HARNESS_PROBE_KEEP frames, and at most
 * CORE_HARNESS_PROBE_BYTES of pixels, are kept.
 */
#define CORE_HARNESS_PROBE_KEEP 1024
#define CORE_HARNESS_PROBE_BYTES (256u << 20)
#define CORE_HARNESS_PROBE_PLANES 3
struct core_harness_probed_frame {
	uint64_t index; /* 0 for the first frame the probe saw */
	uint64_t order; /* core_harness_next_order when it passed */
	uint32_t width;
	uint32_t height;
	enum video_format format;
	bool flip;
	uint64_t timestamp;
	uint64_t reserved;
	uint64_t effect_flags;
	uint8_t *data[CORE_HARNESS_PROBE_PLANES]; /* whole planes, as given */
	uint32_t linesize[CORE_HARNESS_PROBE_PLANES];
	size_t size[CORE_HARNESS_PROBE_PLANES];
};
void core_harness_register_probe_filter(void);
/* Frames the probe has seen. */
uint64_t core_harness_probe_count(obs_source_t *probe);
/* Waits until the probe has seen `count` frames; false on timeout. */
bool core_harness_probe_wait(obs_source_t *probe, uint64_t count,
			     uint32_t timeout_ms);
/* A copy of frame `index`; false when it is not kept (or never came). Free
 * it with core_harness_probed_frame_free. */
bool core_harness_probe_frame(obs_source_t *probe, uint64_t index,
			      struct core_harness_probed_frame *out);
void core_harness_probed_frame_free(struct core_harness_probed_frame *frame);

/* One count for the records of reports and probed frames, so that tests can
 * tell what came first. */
uint64_t core_harness_next_order(void);

/*
 * The report hook: every obs_user_report from start to stop, the newest
 * CORE_HARNESS_REPORT_KEEP. A report's data pointer is valid only during the
 * report, so it is kept as a value; a peek set for an event reads the data
 * while the report runs and keeps a text made from it.
 */
#define CORE_HARNESS_REPORT_KEEP 10000
#define CORE_HARNESS_EVENT_MAX 64
#define CORE_HARNESS_REPORT_TEXT_MAX 512
struct core_harness_report {
	uint64_t order;
	char event[CORE_HARNESS_EVENT_MAX];
	const char *data; /* not to be followed after the report */
	int kind;
	int value;
	int value2;
	int value3;
	bool peeked; /* the peek kept a text */
	char text[CORE_HARNESS_REPORT_TEXT_MAX];
};
/* Writes a text about a report into `text` (at most `size` bytes with the
 * terminating zero); false keeps none. Runs on the reporting thread. */
typedef bool (*core_harness_report_peek_t)(const char *event, const char *data,
					   int kind, int value, int value2,
					   int value3, char *text, size_t size);
/* NULL removes the event's peek. False when 16 events have peeks. */
bool core_harness_set_report_peek(const char *event,
				  core_harness_report_peek_t peek);
/* A peek for events whose data is a text: keeps a copy of it. */
bool core_harness_report_text(const char *event, const char *data, int kind,
			      int value, int value2, int value3, char *text,
			      size_t size);
/* Reports since start; copies of report `index` (0 = the first). */
uint64_t core_harness_report_count(void);
bool core_harness_report_get(uint64_t index, struct core_harness_report *out);

/*
 * The core's log: every line from start to stop, the newest
 * CORE_HARNESS_LOG_KEEP (cut to CORE_HARNESS_LOG_LINE_MAX bytes). Warnings
 * and errors also go to stderr, every line when the environment variable
 * CORE_HARNESS_VERBOSE is set (not to 0).
 */
#define CORE_HARNESS_LOG_KEEP 10000
#define CORE_HARNESS_LOG_LINE_MAX 1024
uint64_t core_harness_log_count(void);
bool core_harness_log_line(uint64_t index, int *level, char *out, size_t size);

#ifdef __cplusplus
}
#endif
