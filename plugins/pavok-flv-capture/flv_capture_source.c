/* The source "flv_capture_source": create and destroy in the order that
 * keeps every thread off a freed context, and the core's callbacks. */
#include "flv_capture_source.h"
#include "flv_capture_airplay.h"
#include "flv_capture_log.h"
#include "flv_capture_output.h"
#include "flv_capture_pipe.h"

#include <graphics/image-file.h>
#include <time.h>
#include <util/platform.h>
#include <rtmpsvr.h>
#include <winobj_pipe.h>

#define FLV_CAPTURE_RTMP_PORT 1935
#define FLV_CAPTURE_WAITING_PICTURE "waitbgpng.png"
/* How long a create waits for the previous source's destroy to finish. */
#define FLV_CAPTURE_DESTROY_WAIT_MS 5000

/* The process-wide server, pipes and receiver belong to one source from its
 * create to the very end of its destroy (flv_capture_instance is cleared
 * much earlier, for the pipe's reader): a create that came meanwhile and
 * failed would otherwise stop the server and close the pipes of the source
 * still going. Guarded by flv_capture_instance_mutex. */
static bool slot_taken;
static pthread_cond_t slot_free = PTHREAD_COND_INITIALIZER;

/* The slot's source is going: its destroy has begun, or the host let go of
 * its last reference and the core will destroy it (later, on the core's
 * destruction thread). */
static bool slot_source_going(void)
{
	return !flv_capture_instance ||
	       obs_weak_source_expired(flv_capture_instance->weak_source);
}

/* Takes the slot for ctx, waiting for a destroy in progress or about to
 * run; false when another source lives or the destroy did not finish in
 * time. */
static bool take_slot(struct flv_capture_context *ctx)
{
	struct timespec deadline;
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += FLV_CAPTURE_DESTROY_WAIT_MS / 1000;
	deadline.tv_nsec += (FLV_CAPTURE_DESTROY_WAIT_MS % 1000) * 1000000L;
	if (deadline.tv_nsec >= 1000000000L) {
		deadline.tv_sec++;
		deadline.tv_nsec -= 1000000000L;
	}
	bool taken = false;
	pthread_mutex_lock(&flv_capture_instance_mutex);
	if (slot_taken && slot_source_going())
		FLV_LOG(LOG_DEBUG,
			"[FLV-CAPTURE] create waits for the previous "
			"source's destroy");
	while (slot_taken && slot_source_going() &&
	       pthread_cond_timedwait(&slot_free, &flv_capture_instance_mutex,
				      &deadline) == 0)
		; /* a destroy is finishing */
	if (!slot_taken) {
		slot_taken = true;
		flv_capture_instance = ctx;
		taken = true;
	}
	pthread_mutex_unlock(&flv_capture_instance_mutex);
	return taken;
}

static void give_slot_back(void)
{
	pthread_mutex_lock(&flv_capture_instance_mutex);
	slot_taken = false;
	pthread_cond_broadcast(&slot_free);
	pthread_mutex_unlock(&flv_capture_instance_mutex);
}

static const char *flv_capture_getname(void *unused)
{
	(void)unused;
	return obs_module_text("FLVCapture");
}

static void flv_capture_defaults(obs_data_t *settings)
{
	(void)settings;
	FLV_LOG(LOG_DEBUG, "[FLV-CAPTURE]flv_capture_update");
}

static obs_properties_t *flv_capture_properties(void *data)
{
	(void)data;
	FLV_LOG(LOG_DEBUG, "[FLV-CAPTURE]flv_capture_properties");
	return NULL;
}

static void flv_capture_update(void *data, obs_data_t *settings)
{
	(void)data;
	(void)settings;
	FLV_LOG(LOG_DEBUG, "[FLV-CAPTURE]flv_capture_update");
}

static void flv_capture_activate(void *data)
{
	(void)data;
	FLV_LOG(LOG_DEBUG, "[FLV-CAPTURE]flv_capture_activate");
}

static void flv_capture_deactivate(void *data)
{
	FLV_LOG(LOG_DEBUG, "[FLV-CAPTURE]flv_capture_deactivate");
	flv_capture_write_state(data, FLV_CAPTURE_STATE_DEACTIVATED);
}

/* The waiting picture from the host's current folder, until the phone's
 * first picture; nothing when it is missing. */
static void show_waiting_picture(struct flv_capture_context *ctx)
{
	gs_image_file_t image = {0};
	obs_enter_graphics();
	gs_image_file_free(&image);
	gs_image_file_init(&image, FLV_CAPTURE_WAITING_PICTURE);
	obs_leave_graphics();
	if (image.loaded && image.texture_data) {
		struct obs_source_frame *f = &ctx->placeholder_frame;
		f->data[0] = image.texture_data;
		f->linesize[0] = image.cx * 4;
		f->format = VIDEO_FORMAT_BGRA;
		f->width = image.cx;
		f->height = image.cy;
		f->timestamp = 0;
		obs_source_output_video(ctx->source, f);
	}
	obs_enter_graphics();
	gs_image_file_free(&image);
	obs_leave_graphics();
}

static void flv_capture_destroy(void *data)
{
	struct flv_capture_context *ctx = data;
	FLV_LOG(LOG_DEBUG, "[FLV-CAPTURE]flv_capture_destroy");
	FLV_LOG(LOG_DEBUG, "[FLV-CAPTURE]flv_capture_deactivate");
	if (ctx->state_mutex_ready)
		flv_capture_write_closing(ctx);

	/* The pipe's reader takes the instance under this lock: once it is
	 * cleared no command reaches the receiver or the context, and the
	 * reader can stay until the pipe is closed last. */
	pthread_mutex_lock(&flv_capture_instance_mutex);
	if (flv_capture_instance == ctx)
		flv_capture_instance = NULL;
	pthread_mutex_unlock(&flv_capture_instance_mutex);

	flv_capture_airplay_destroy(ctx);

	if (rtmp_server_started)
		flv_capture_write_state(ctx, FLV_CAPTURE_STATE_DESTROYED);
	/* Closed before the decode threads stop: a picture still on its way
	 * writes nothing after the last code. */
	if (ctx->state_mutex_ready)
		pthread_mutex_lock(&ctx->state_mutex);
	winobj_pipe_close(ctx->phone_pipe);
	ctx->phone_pipe = NULL;
	if (ctx->state_mutex_ready)
		pthread_mutex_unlock(&ctx->state_mutex);
	/* Cleared whether or not the server started: a create that failed
	 * after installing them must not leave this context behind. */
	setFlvMediaCallback(NULL, NULL, NULL, NULL);
	if (rtmp_server_started) {
		stopSvr();
		rtmp_server_started = false;
		obs_source_output_video(ctx->source, NULL);
	}
	if (ctx->state_mutex_ready)
		pthread_mutex_destroy(&ctx->state_mutex);

	flv_capture_free_conversion(ctx);
	obs_weak_source_release(ctx->weak_source);
	bfree(ctx);

	if (capture_pipe_ready) {
		pipe_server_close(&flv_capture_pipe);
		capture_pipe_ready = false;
	}
	give_slot_back();
}

static void *flv_capture_create(obs_data_t *settings, obs_source_t *source)
{
	(void)settings;
	FLV_LOG(LOG_DEBUG, "[FLV-CAPTURE]flv_capture_create");

	/* The server, the pipes and the receiver exist once per process. */
	struct flv_capture_context *ctx = bzalloc(sizeof(*ctx));
	ctx->source = source;
	ctx->weak_source = obs_source_get_weak_source(source);
	if (!take_slot(ctx)) {
		obs_weak_source_release(ctx->weak_source);
		bfree(ctx);
		FLV_LOG(LOG_ERROR, "[FLV-CAPTURE] one capture source per "
				   "process: a second one is not created");
		return NULL;
	}
	ctx->clock_ns = os_gettime_ns;

	if (!flv_capture_airplay_create(ctx))
		FLV_LOG(LOG_ERROR,
			"[FLV-CAPTURE] AirPlay receiver not created");

	if (pipe_server_create(&flv_capture_pipe, PIPE_NAME_FLV_CAPTURE,
			       flv_capture_onPipeCommand, ctx)) {
		capture_pipe_ready = true;
	} else {
		FLV_LOG(LOG_ERROR,
			"[FLV-CAPTURE] create pipe PIPE_NAME_FLV_CAPTURE error!");
		capture_pipe_ready = false;
	}

	if (pthread_mutex_init(&ctx->state_mutex, NULL) != 0) {
		flv_capture_destroy(ctx);
		return NULL;
	}
	ctx->state_mutex_ready = true;

	if (!pipe_client_open(&ctx->phone_pipe, PIPE_NAME_PHONE_STREAM)) {
		FLV_LOG(LOG_ERROR,
			"[FLV-CAPTURE] open pipe PIPE_NAME_PHONE_STREAM  error!");
		flv_capture_destroy(ctx);
		return NULL;
	}

	setFlvMediaCallback(flv_capture_onVideoFrame, ctx,
			    flv_capture_onAudioFrame, ctx);
	show_waiting_picture(ctx);

	if (initRtmpSvr() != 0) {
		FLV_LOG(LOG_ERROR, "[FLV-CAPTURE]init rtmp server err");
		flv_capture_destroy(ctx);
		return NULL;
	}
	if (startRtmpSvr(FLV_CAPTURE_RTMP_PORT) != 0) {
		FLV_LOG(LOG_ERROR, "[FLV-CAPTURE]start rtmp server err");
		flv_capture_destroy(ctx);
		return NULL;
	}
	rtmp_server_started = true;
	return ctx;
}

struct obs_source_info flv_capture_source_info = {
	.id = "flv_capture_source",
	.type = OBS_SOURCE_TYPE_INPUT,
	.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC,
	.get_name = flv_capture_getname,
	.create = flv_capture_create,
	.destroy = flv_capture_destroy,
	.get_defaults = flv_capture_defaults,
	.get_properties = flv_capture_properties,
	.update = flv_capture_update,
	.activate = flv_capture_activate,
	.deactivate = flv_capture_deactivate,
};
