/* Frame and sound output of the RTMP road (and the picture hand-over the
 * AirPlay road shares). */
#include "flv_capture_output.h"
#include "flv_capture_log.h"
#include "flv_capture_pipe.h"

#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
#include <libyuv/convert_argb.h>
#include <string.h>

/* Sets the mapping and clears late_seen, so the first frame after it starts a fresh minimum of
   lateness for the next second. least_late_ns keeps its old value but is overwritten by that
   frame. */
static void anchor_at(struct flv_capture_anchor *a, uint64_t wall_ns,
		      int64_t pts_ns, uint64_t now_ns)
{
	a->wall_base_ns = wall_ns;
	a->pts_base_ns = pts_ns;
	a->anchored_ns = now_ns;
	a->late_seen = false;
}

uint64_t flv_capture_stamp(struct flv_capture_anchor *a, int64_t pts_ms,
			   uint64_t now_ns)
{
	int64_t pts_ns = pts_ms * 1000000;
	/* The timeline starts afresh in three cases: it is unset, the clock reads earlier than the
	   last anchoring, or the presentation time went back. An equal presentation time does not
	   restart it. */
	if (a->wall_base_ns == 0 || now_ns < a->anchored_ns ||
	    pts_ns < a->last_pts_ns) {
		anchor_at(a, now_ns, pts_ns, now_ns);
	} else {
		int64_t due =
			(int64_t)a->wall_base_ns + (pts_ns - a->pts_base_ns);
		/* Positive when the frame arrives after its due time on the current mapping. For example,
		   with the anchor at wall 5.000 s for pts 1000 ms, a frame with pts 1033 ms is due at
		   5.033 s; arriving at 5.040 s, it is 7 ms late. */
		int64_t late = (int64_t)now_ns - due;
		if (!a->late_seen || late < a->least_late_ns) {
			a->least_late_ns = late;
			a->late_seen = true;
		}
		/* Cannot wrap, since a clock earlier than anchored_ns took the first branch. */
		if (now_ns - a->anchored_ns > FLV_CAPTURE_REANCHOR_NS) {
			int64_t shift = a->least_late_ns;
			/* Every frame of the past second was more than 1 s late, so the mapping is dropped and
			   this frame maps to now. */
			if (shift > FLV_CAPTURE_REANCHOR_LIMIT_NS) {
				anchor_at(a, now_ns, pts_ns, now_ns);
			} else {
				/* Early frames (a negative shift) move the timeline back in full, but lateness
				   moves it forward by at most 20 ms. For example, if the least late frame was 35
				   ms late, the shift is 20 ms and this frame's due time moves 20 ms later. */
				if (shift > FLV_CAPTURE_REANCHOR_FORWARD_NS)
					shift = FLV_CAPTURE_REANCHOR_FORWARD_NS;
				int64_t wall = due + shift;
				/* The wall base is kept at 1 or more, because 0 means unset. */
				anchor_at(a, wall > 0 ? (uint64_t)wall : 1,
					  pts_ns, now_ns);
			}
		}
	}
	a->last_pts_ns = pts_ns;
	/* With the example anchor, pts 1033 ms gives 5.033 s minus 50 ms, that is 4.983 s. Results
	   below zero are clamped to 0. */
	int64_t stamp = (int64_t)a->wall_base_ns + (pts_ns - a->pts_base_ns) -
			FLV_CAPTURE_STAMP_DELAY_NS;
	return stamp > 0 ? (uint64_t)stamp : 0;
}

/* The first picture wider than high is reported once per source. */
static void note_landscape(struct flv_capture_context *ctx,
			   const struct AVFrame *frame, bool *size_changed)
{
	/* size_changed is only ever set here, never cleared, and landscape_reported is not reset in
	   this file. */
	if (frame->width > frame->height && !ctx->landscape_reported) {
		FLV_LOG(LOG_INFO,
			"[THIRD_STREAM] sizeConfiged width = %d, height = %d",
			frame->width, frame->height);
		*size_changed = true;
		ctx->landscape_reported = true;
	}
}

void flv_capture_free_conversion(struct flv_capture_context *ctx)
{
	sws_freeContext(ctx->sws);
	ctx->sws = NULL;
	/* av_image_alloc makes one block for all planes, so freeing plane 0 releases the whole picture
	   and nulls the pointer that marks it absent. */
	av_freep(&ctx->rgba_data[0]);
	ctx->conv_width = ctx->conv_height = ctx->conv_format = 0;
}

bool update_sws_context2(struct flv_capture_context *ctx,
			 const struct AVFrame *frame, bool *size_changed,
			 int target)
{
	/* A failure at any step runs flv_capture_free_conversion, so the next frame rebuilds the
	   scaler and buffer from nothing. */
	if (frame->width < 1 || frame->height < 1) {
		FLV_LOG(LOG_ERROR,
			"[THIRD_STREAM]unable to create a sws context that "
			"has a width(%d) or height(%d) of zero.",
			frame->width, frame->height);
		goto fail;
	}
	/* The output keeps the frame's size; only the pixel format changes. The cached call keeps the
	   old context when its parameters match. */
	ctx->sws = sws_getCachedContext(ctx->sws, frame->width, frame->height,
					frame->format, frame->width,
					frame->height, target, SWS_BILINEAR,
					NULL, NULL, NULL);
	if (!ctx->sws) {
		FLV_LOG(LOG_ERROR,
			"[THIRD_STREAM]unable to create sws context with "
			"src{w:%d,h:%d,f:%d}->dst{w:%d,h:%d,f:%d}",
			frame->width, frame->height, frame->format,
			frame->width, frame->height, target);
		goto fail;
	}
	/* The buffer is reallocated only when the size changes or no buffer exists. An alignment of 1
	   makes the RGBA line exactly width × 4 bytes. */
	if (ctx->conv_width != frame->width ||
	    ctx->conv_height != frame->height || !ctx->rgba_data[0]) {
		av_freep(&ctx->rgba_data[0]);
		if (av_image_alloc(ctx->rgba_data, ctx->rgba_linesize,
				   frame->width, frame->height, target,
				   1) < 0) {
			FLV_LOG(LOG_ERROR,
				"Could not allocate destination image");
			goto fail;
		}
	}
	ctx->conv_width = frame->width;
	ctx->conv_height = frame->height;
	ctx->conv_format = frame->format;
	note_landscape(ctx, frame, size_changed);
	return true;
fail:
	flv_capture_free_conversion(ctx);
	return false;
}

bool flv_capture_output_picture(struct flv_capture_context *ctx,
				const struct AVFrame *frame,
				uint64_t timestamp_ns, bool *size_changed)
{
	if (!update_sws_context2(ctx, frame, size_changed, AV_PIX_FMT_RGBA))
		return false;
	/* Converts into the context's own buffer. ctx->video_frame is reused for every call, so it
	   must not be handed over twice at once. */
	sws_scale(ctx->sws, (const uint8_t *const *)frame->data,
		  frame->linesize, 0, frame->height, ctx->rgba_data,
		  ctx->rgba_linesize);
	struct obs_source_frame *out = &ctx->video_frame;
	out->data[0] = ctx->rgba_data[0];
	out->linesize[0] = (uint32_t)ctx->rgba_linesize[0];
	out->format = VIDEO_FORMAT_RGBA;
	out->width = (uint32_t)frame->width;
	out->height = (uint32_t)frame->height;
	out->timestamp = timestamp_ns;
	obs_source_output_video_max_async_frame(ctx->source, out,
						FLV_CAPTURE_MAX_ASYNC_FRAMES,
						FLV_CAPTURE_MAX_UNUSED_FRAMES);
	return true;
}

/* 4:2:0 pictures as swscale reads them (BT.601; limited range unless the
 * format says full), converted by libyuv; null for other formats. */
typedef int (*i420_to_rgba_fn)(const uint8_t *y, int y_stride, const uint8_t *u,
			       int u_stride, const uint8_t *v, int v_stride,
			       uint8_t *rgba, int rgba_stride, int width,
			       int height);

/* Only the two planar 4:2:0 formats are converted in place. The J variant is the full-range one. */
static i420_to_rgba_fn in_place_converter(int format)
{
	/* libyuv names words, not bytes: its ABGR is R, G, B, A in memory */
	switch (format) {
	case AV_PIX_FMT_YUV420P:
		return I420ToABGR;
	case AV_PIX_FMT_YUVJ420P:
		return J420ToABGR;
	default:
		return NULL;
	}
}

void flv_capture_output_picture_in_place(struct flv_capture_context *ctx,
					 const struct AVFrame *frame,
					 uint64_t timestamp_ns,
					 bool *size_changed)
{
	struct flv_capture_picture_counts *counts = &ctx->video_counts;
	i420_to_rgba_fn convert = in_place_converter(frame->format);
	/* Other formats and empty sizes go through swscale, and the outcome is counted as handed or
	   failed. */
	if (!convert || frame->width < 1 || frame->height < 1) {
		/* the core copies it; its drops are its own to log */
		if (flv_capture_output_picture(ctx, frame, timestamp_ns,
					       size_changed))
			counts->handed++;
		else
			counts->failed++;
		return;
	}
	/* The landscape report is noted before any wait, so it is made even when the core then refuses
	   the picture. */
	note_landscape(ctx, frame, size_changed);

	/* Back-pressure instead of loss: a late video thread holds this
	 * decode thread (and through the server's capped queue the
	 * stream), not the picture. A wait that timed out leaves it to the
	 * core's full-list rule below. */
	if (!obs_source_wait_async_room(ctx->source,
					FLV_CAPTURE_MAX_ASYNC_FRAMES, 0)) {
		counts->waited++;
		obs_source_wait_async_room(ctx->source,
					   FLV_CAPTURE_MAX_ASYNC_FRAMES,
					   FLV_CAPTURE_ROOM_WAIT_NS);
	}

	struct obs_source_frame description = {
		.format = VIDEO_FORMAT_RGBA,
		.width = (uint32_t)frame->width,
		.height = (uint32_t)frame->height,
		.timestamp = timestamp_ns,
	};
	struct obs_source_frame *out = obs_source_reserve_video_max_async_frame(
		ctx->source, &description, FLV_CAPTURE_MAX_ASYNC_FRAMES,
		FLV_CAPTURE_MAX_UNUSED_FRAMES);
	/* The core's bound refused the frame, so nothing was reserved and nothing needs releasing. */
	if (!out) {
		counts->refused++; /* dropped by the core's bound */
		return;
	}
	/* libyuv returns 0 on success. On failure, the reserved frame goes back to the core unsent. */
	if (convert(frame->data[0], frame->linesize[0], frame->data[1],
		    frame->linesize[1], frame->data[2], frame->linesize[2],
		    out->data[0], (int)out->linesize[0], frame->width,
		    frame->height) != 0) {
		obs_source_release_reserved_video(ctx->source, out);
		counts->failed++;
		return;
	}
	obs_source_output_reserved_video(ctx->source, out);
	counts->handed++;
}

/* One line a stream, so that a stream that lost pictures says where. */
static void log_stream_counts(struct flv_capture_context *ctx)
{
	const struct flv_capture_picture_counts *c = &ctx->video_counts;
	FLV_LOG(LOG_INFO,
		"[FLV-CAPTURE] stream ended: %u pictures decoded, %u handed "
		"to the core, %u waited for room in its pending list, %u "
		"refused by it (the list stayed full), %u not converted",
		c->decoded, c->handed, c->waited, c->refused, c->failed);
	/* Zeroed after logging, so each stream's line shows only its own pictures. */
	memset(&ctx->video_counts, 0, sizeof(ctx->video_counts));
}

void flv_capture_onVideoFrame(void *context, struct AVFrame *frame,
			      int64_t pts_ms)
{
	struct flv_capture_context *ctx = context;
	/* A null frame marks the end of a stream: its counts are logged and 4 is written. */
	if (!frame) {
		log_stream_counts(ctx);
		flv_capture_write_stream_end(ctx);
		return;
	}
	/* Counted and announced with 2 before conversion, so a picture that then fails still counts as
	   shown. */
	ctx->video_counts.decoded++;
	flv_capture_write_stream_picture(ctx);
	bool size_changed = false;
	uint64_t stamp =
		flv_capture_stamp(&ctx->video_anchor, pts_ms, ctx->clock_ns());
	flv_capture_output_picture_in_place(ctx, frame, stamp, &size_changed);
	/* The 3 follows the picture's hand-over, after the 2 written above. */
	if (size_changed)
		flv_capture_write_landscape(ctx);
}

static enum audio_format audio_format_of(int format)
{
	switch (format) {
	case AV_SAMPLE_FMT_U8:
		return AUDIO_FORMAT_U8BIT;
	case AV_SAMPLE_FMT_S32:
		return AUDIO_FORMAT_32BIT;
	case AV_SAMPLE_FMT_FLT:
		return AUDIO_FORMAT_FLOAT;
	case AV_SAMPLE_FMT_U8P:
		return AUDIO_FORMAT_U8BIT_PLANAR;
	case AV_SAMPLE_FMT_S16P:
		return AUDIO_FORMAT_16BIT_PLANAR;
	case AV_SAMPLE_FMT_S32P:
		return AUDIO_FORMAT_32BIT_PLANAR;
	case AV_SAMPLE_FMT_FLTP:
		return AUDIO_FORMAT_FLOAT_PLANAR;
	/* Anything unlisted, AV_SAMPLE_FMT_S16 included, is treated as interleaved 16-bit. */
	default:
		return AUDIO_FORMAT_16BIT;
	}
}

void flv_capture_onAudioFrame(void *context, struct AVFrame *frame,
			      int64_t pts_ms)
{
	struct flv_capture_context *ctx = context;
	/* The end of a sound stream needs no action here. */
	if (!frame)
		return;
	int channels = frame->ch_layout.nb_channels;
	/* Counts from 1 to 8 are accepted, except 7. */
	if (channels < 1 || channels > 8 || channels == 7) {
		/* the core has no layout for it */
		FLV_LOG(LOG_ERROR,
			"[FLV-CAPTURE] sound with %d channels dropped",
			channels);
		return;
	}
	struct obs_source_audio *out = &ctx->audio_out;
	/* Only the plane pointers are copied; they point into the decoded frame for this call. */
	for (size_t i = 0; i < MAX_AV_PLANES; i++)
		out->data[i] = frame->data[i];
	out->frames = (uint32_t)frame->nb_samples;
	/* the core's layouts are numbered by channel count (1 mono, 2
	 * stereo, ...) */
	out->speakers = (enum speaker_layout)channels;
	out->samples_per_sec = (uint32_t)frame->sample_rate;
	out->format = audio_format_of(frame->format);
	/* Sound has its own anchor, so its timeline is re-anchored apart from the pictures'. */
	out->timestamp =
		flv_capture_stamp(&ctx->audio_anchor, pts_ms, ctx->clock_ns());
	obs_source_output_audio(ctx->source, out);
}
