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
/* Stamps lie this far in the past, so the core has them when they are due. */
#define FLV_CAPTURE_STAMP_DELAY_NS 50000000LL
/* The timeline is re-anchored on the wall clock this often. */
#define FLV_CAPTURE_REANCHOR_NS 1000000000ULL

/* The core-clock stamp of a frame with presentation time pts_ms at time
 * now_ns: the stream's own spacing within each second, re-anchored about
 * once a second and whenever the presentation time goes back (a publisher
 * that reconnected). */
uint64_t flv_capture_stamp(struct flv_capture_anchor *anchor, int64_t pts_ms,
			   uint64_t now_ns);

/* Configures conversion of this frame to `target` (an AVPixelFormat);
 * false (and the frame is not handed over) on failure. */
bool update_sws_context2(struct flv_capture_context *ctx,
			 const struct AVFrame *frame, bool *size_changed,
			 int target);
/* Frees the conversion state. */
void flv_capture_free_conversion(struct flv_capture_context *ctx);

/* The RTMP road's media callbacks (FlvMediaCallback). */
void flv_capture_onVideoFrame(void *context, struct AVFrame *frame,
			      int64_t pts_ms);
void flv_capture_onAudioFrame(void *context, struct AVFrame *frame,
			      int64_t pts_ms);

/* Converts and hands one picture to the core with the given stamp; both
 * roads end here. */
void flv_capture_output_picture(struct flv_capture_context *ctx,
				const struct AVFrame *frame,
				uint64_t timestamp_ns, bool *size_changed);

#ifdef __cplusplus
}
#endif
