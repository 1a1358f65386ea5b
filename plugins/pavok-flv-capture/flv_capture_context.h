/*
 * The phone-capture source's state. The source exists once per process:
 * its RTMP server, pipes and AirPlay receiver are process-wide, and the
 * pipe's command handler reaches the one context through
 * flv_capture_instance; everything else gets it as callback data.
 */
#pragma once

#include <obs-module.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct SwsContext;
struct raop_server;
typedef struct winobj_pipe winobj_pipe;

/* Maps a phone's presentation times onto the core's monotonic clock. */
struct flv_capture_anchor {
	uint64_t wall_base_ns; /* 0 until the first frame */
	int64_t pts_base_ns;   /* the presentation time that maps to it */
	int64_t last_pts_ns;   /* the latest frame's, to see a jump back */
	uint64_t anchored_ns;  /* when the mapping was last set */
	/* Since then: how late the least late frame came against the
	 * mapping (negative: early). */
	int64_t least_late_ns;
	bool late_seen;
};

/* What became of one RTMP stream's decoded pictures. */
struct flv_capture_picture_counts {
	uint32_t decoded; /* given to the source by its decode thread */
	uint32_t handed;  /* handed to the core */
	/* found the core's pending list full and waited for its video thread
	 * to take pictures */
	uint32_t waited;
	uint32_t refused; /* the list stayed full: dropped by the core */
	uint32_t failed;  /* could not be converted */
};

/* The capture pipe's server end and its reader (one per process). */
struct pipe_server {
	winobj_pipe *pipe;
	pthread_t thread;
	bool thread_started;
	uint8_t *message;
	uint32_t message_length;
	uint32_t message_capacity;
	void (*handler)(void *context, const uint8_t *message, uint32_t length);
	void *handler_context;
};

struct flv_capture_context {
	obs_source_t *source;
	/* Expires when the host has let go of the source: a create may then
	 * wait for its destroy, which the core runs later. */
	obs_weak_source_t *weak_source;

	/* picture conversion to RGBA, shared by both roads */
	struct SwsContext *sws;
	int conv_width;
	int conv_height;
	int conv_format; /* the source's AVPixelFormat; 0 = none */
	bool landscape_reported;
	uint8_t *rgba_data[4];
	int rgba_linesize[4];

	struct obs_source_frame placeholder_frame;
	struct obs_source_frame video_frame;
	struct obs_source_audio audio_out;

	/* host state codes: last_state and the write share one lock, because
	 * the decode threads and the core's thread write codes */
	pthread_mutex_t state_mutex;
	bool state_mutex_ready;
	int32_t last_state;
	winobj_pipe *phone_pipe;
	/* set with the destroy's 5: from then on only 6 is written */
	bool closing;
	/* the RTMP stream being received handed over a picture (its end is
	 * then announced with 4) */
	bool stream_showed_picture;

	/* RTMP road: pictures are touched by the video decode thread only,
	 * sound by the audio decode thread only */
	struct flv_capture_anchor video_anchor;
	struct flv_capture_anchor audio_anchor;
	/* the current stream's pictures, logged at its end */
	struct flv_capture_picture_counts video_counts;
	/* The monotonic clock the stamps are taken on (os_gettime_ns unless a
	 * test puts its own). */
	uint64_t (*clock_ns)(void);

	/* AirPlay road: the receiver, started and stopped by host commands;
	 * its media state (decoder, queues, pacing thread, SDL output) lives
	 * in flv_capture_airplay.c */
	struct raop_server *receiver;
	struct flv_capture_airplay *airplay;
};

/* The one context while it exists. The pipe's reader thread reads it
 * under flv_capture_instance_mutex; destroy clears it under the same lock
 * before it frees anything the handler could reach. */
extern struct flv_capture_context *flv_capture_instance;
extern pthread_mutex_t flv_capture_instance_mutex;
extern bool rtmp_server_started;
extern bool capture_pipe_ready;
extern struct pipe_server flv_capture_pipe;

#ifdef __cplusplus
}
#endif
