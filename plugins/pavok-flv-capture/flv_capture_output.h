/*
 * Pictures and sound for the core: conversion to RGBA, stamps on the
 * core's clock, and the hand-over with the cache bounds of a phone source.
 */
#pragma once

#include "flv_capture_context.h"

#ifdef __cplusplus
extern "C" {
#endif

struct AVFrame;

/* At most this many pending frames in the core's cache ... */
#define FLV_CAPTURE_MAX_ASYNC_FRAMES 16
/* ... and a cache entry idle for this many frames is freed. */
#define FLV_CAPTURE_MAX_UNUSED_FRAMES 8
/* A full pending list means the core's video thread is late (on a busy
 * machine it can go without a turn for half a second): a picture waits this
 * long for it to take pictures before the core's full-list rule (drop the
 * picture, free half the cache) decides. Meanwhile the server's capped
 * packet queue holds the stream. */
#define FLV_CAPTURE_ROOM_WAIT_NS 1000000000ULL
/* Stamps lie this far in the past, so the core has them when they are due. */
#define FLV_CAPTURE_STAMP_DELAY_NS 50000000LL
/* The timeline is re-anchored on the wall clock this often. */
#define FLV_CAPTURE_REANCHOR_NS 1000000000ULL
/* A re-anchor moves the timeline forward by this much at most: enough to
 * follow a phone whose clock runs 2 % slower than ours, never the delay of
 * a decode thread that fell behind (that would hold the following pictures
 * in the core's pending list until it overflows). */
#define FLV_CAPTURE_REANCHOR_FORWARD_NS 20000000LL
/* Frames this late against the timeline for a whole second: the stream and
 * our clock have parted, and the timeline starts afresh. */
#define FLV_CAPTURE_REANCHOR_LIMIT_NS 1000000000LL

/* The core-clock stamp of a frame with presentation time pts_ms at time
 * now_ns: the stream's own spacing, anchored at the first frame 50 ms in
 * the past; about once a second the timeline moves to the least late frame
 * of that second (back in full, forward by at most
 * FLV_CAPTURE_REANCHOR_FORWARD_NS), so that for a thread that keeps up
 * every frame stays 50 ms in the past and the delay of one that does not
 * stays out of the stamps. The timeline starts afresh whenever the
 * presentation time goes back (a publisher that reconnected). */
uint64_t flv_capture_stamp(struct flv_capture_anchor *anchor, int64_t pts_ms,
			   uint64_t now_ns);

/* Configures conversion of this frame to `target` (an AVPixelFormat);
 * false (and the frame is not handed over) on failure. */
bool update_sws_context2(struct flv_capture_context *ctx,
			 const struct AVFrame *frame, bool *size_changed,
			 int target);
/* Frees the conversion state. */
void flv_capture_free_conversion(struct flv_capture_context *ctx);

/* The RTMP road's hand-over: a 4:2:0 picture is converted by libyuv
 * straight into the core's cache frame (written once); other formats go
 * the way of flv_capture_output_picture. While the core's pending list is
 * full it first waits (at most FLV_CAPTURE_ROOM_WAIT_NS) for the video
 * thread to take pictures. Counted in ctx->video_counts. */
void flv_capture_output_picture_in_place(struct flv_capture_context *ctx,
					 const struct AVFrame *frame,
					 uint64_t timestamp_ns,
					 bool *size_changed);

/* The RTMP road's media callbacks (FlvMediaCallback). */
void flv_capture_onVideoFrame(void *context, struct AVFrame *frame,
			      int64_t pts_ms);
void flv_capture_onAudioFrame(void *context, struct AVFrame *frame,
			      int64_t pts_ms);

/* Converts one picture with swscale into the context's RGBA picture and
 * hands it to the core, which copies it (the AirPlay road); false when it
 * could not be converted. */
bool flv_capture_output_picture(struct flv_capture_context *ctx,
				const struct AVFrame *frame,
				uint64_t timestamp_ns, bool *size_changed);

#ifdef __cplusplus
}
#endif
