/*
 * Runs the core headless for tests: start brings up a private Xvfb, points DISPLAY at it, opens an
 * Xlib connection that survives the server's loss, starts the core with an OpenGL canvas and adds
 * a raw-video callback. That callback copies each composited frame into the shared state under its
 * mutex and wakes waiters through the condition variable, which wait_frames, last_frame and
 * frame_count read under the same mutex. Stop undoes start in reverse and reports core allocations
 * left alive. A colour source feeds solid frames from its own thread, and dlclose is replaced so
 * libraries stay mapped.
 */
#define _GNU_SOURCE
#include "core_harness.h"
#include "core_harness_internal.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <X11/Xlib.h>
#include <obs-nix-platform.h>
#include <peers/peers.h>
#include <util/bmem.h>
#include <util/platform.h>
#include <util/threading.h>

/* One harness per process; started guards start and stop, and display and xvfb are set only
   between them. */
static struct {
	struct peers_xvfb *xvfb;
	Display *display;
	XIOErrorHandler previous_io_error;
	bool quiet_log;
	bool started;

	/* mutex guards frames and last, which the core's video thread writes and test threads read. */
	pthread_mutex_t mutex;
	pthread_cond_t cond;
	uint64_t frames;
	struct core_harness_frame last;
} h = {.mutex = PTHREAD_MUTEX_INITIALIZER, .cond = PTHREAD_COND_INITIALIZER};

static void fail(const char *what)
{
	fprintf(stderr, "core harness: %s\n", what);
}

/* The core's display: the size of a desktop screen, whatever the canvas. */
enum { XVFB_WIDTH = 1280, XVFB_HEIGHT = 720 };

static bool start_xvfb(void)
{
	/* DISPLAY is overwritten so that XOpenDisplay(NULL) below and the core both connect to this
	   server. */
	h.xvfb = peers_xvfb_start_until_last_client(XVFB_WIDTH, XVFB_HEIGHT);
	if (!h.xvfb) {
		fail("cannot start Xvfb (package xvfb)");
		return false;
	}
	setenv("DISPLAY", peers_xvfb_display(h.xvfb), 1);
	return true;
}

static void stop_xvfb(void)
{
	peers_xvfb_stop(h.xvfb);
	h.xvfb = NULL;
}

/* Xlib's defaults end the process when a connection breaks (the server
 * was killed under the core): the harness says so once and lets the
 * shutdown go on instead; the broken displays' calls return at once from
 * then on. The core keeps its own connection alive the same way. */
static int display_lost(Display *display)
{
	(void)display;
	/* Static across calls and displays, so the message appears at most once per process. */
	static atomic_bool said;
	if (!atomic_exchange(&said, true))
		fail("the X server went away while the core ran");
	return 0;
}

/* Doing nothing here replaces Xlib's exit for h.display, so the broken connection stays usable as
   a no-op. */
static void display_lost_exit(Display *display, void *unused)
{
	(void)display;
	(void)unused;
}

/* Runs on the core's video thread for every output frame. */
static void raw_video(void *param, struct video_data *frame)
{
	const struct video_output_info *voi =
		video_output_get_info(obs_get_video());
	(void)param;

	pthread_mutex_lock(&h.mutex);
	/* With BGRA at 320x240 the linesize is 1280, so 307200 bytes are copied. */
	size_t size = (size_t)frame->linesize[0] * voi->height;
	/* The buffer is reallocated only when the size can change; width needs no test because
	   linesize covers it. */
	if (h.last.data == NULL || h.last.linesize != frame->linesize[0] ||
	    h.last.height != voi->height) {
		free(h.last.data);
		h.last.data = malloc(size);
	}
	memcpy(h.last.data, frame->data[0], size);
	h.last.width = voi->width;
	h.last.height = voi->height;
	h.last.linesize = frame->linesize[0];
	h.last.timestamp = frame->timestamp;
	h.frames++;
	/* Broadcast, since several threads may wait for different targets. */
	pthread_cond_broadcast(&h.cond);
	pthread_mutex_unlock(&h.mutex);
}

/* Under ThreadSanitizer the core draws with Mesa's softpipe instead of
 * llvmpipe: llvmpipe compiles shaders with LLVM's JIT inside the core's
 * graphics lock, and the sanitizer's report of LLVM's own lock order there
 * (suppressed, but symbolised first) stalls the graphics thread long enough
 * to make a paced picture late. A driver set by the caller is kept. */
static void choose_gl_driver(void)
{
#ifdef __SANITIZE_THREAD__
	setenv("GALLIUM_DRIVER", "softpipe", 0);
#endif
}

bool core_harness_start(const struct core_harness_config *cfg)
{
	/* A zeroed config selects every default below. */
	struct core_harness_config def = {0};
	if (!cfg)
		cfg = &def;

	if (h.started) {
		fail("already started");
		return false;
	}

	if (!start_xvfb())
		return false;
	/* Set before the core loads its graphics module, which reads the driver from the environment. */
	choose_gl_driver();

	h.display = XOpenDisplay(NULL);
	if (!h.display) {
		fail("cannot open the Xvfb display");
		stop_xvfb();
		return false;
	}
	/* The previous handler is kept so both the failure path and stop can put it back. */
	h.previous_io_error = XSetIOErrorHandler(display_lost);
	XSetIOErrorExitHandler(h.display, display_lost_exit, NULL);

	/* The log starts before obs_startup so startup lines are recorded too. */
	harness_log_start(h.quiet_log);
	obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
	obs_set_nix_platform_display(h.display);
	if (!obs_startup("en-US", NULL, NULL)) {
		fail("obs_startup failed");
		goto fail_display;
	}
	harness_reports_start();

	/* A zero side falls back, e.g. width 0 gives a 320-pixel canvas. */
	uint32_t w = cfg->width ? cfg->width : 320;
	uint32_t hgt = cfg->height ? cfg->height : 240;
	struct obs_video_info ovi = {
		/* by path: under ASan, dlopen does not see the core's run path */
		.graphics_module = CORE_LIBDIR "/libobs-opengl",
		.fps_num = cfg->fps ? cfg->fps : 30,
		.fps_den = 1,
		.base_width = w,
		.base_height = hgt,
		.output_width = w,
		.output_height = hgt,
		/* BGRA: the core draws its output texture for BGRA only when
		 * the output size equals the canvas size */
		.output_format = VIDEO_FORMAT_BGRA,
		.adapter = 0,
		.gpu_conversion = true,
		.colorspace = VIDEO_CS_SRGB,
		.range = VIDEO_RANGE_FULL,
		.scale_type = OBS_SCALE_BILINEAR,
	};
	int rc = obs_reset_video(&ovi);
	if (rc != OBS_VIDEO_SUCCESS) {
		fprintf(stderr, "core harness: obs_reset_video returned %d\n",
			rc);
		goto fail_core;
	}

	if (cfg->audio) {
		struct obs_audio_info oai = {.samples_per_sec = 48000,
					     .speakers = SPEAKERS_STEREO};
		if (!obs_reset_audio(&oai)) {
			fail("obs_reset_audio failed");
			goto fail_core;
		}
	}

	/* The count is reset before the callback is added, so wait targets start from frames of this
	   run only. */
	pthread_mutex_lock(&h.mutex);
	h.frames = 0;
	pthread_mutex_unlock(&h.mutex);
	obs_add_raw_video_callback(NULL, raw_video, NULL);
	h.started = true;
	return true;

/* The labels fall through in the reverse order of setup; fail_display skips the core and report
   steps that had not begun. */
fail_core:
	obs_shutdown();
	harness_reports_stop();
fail_display:
	harness_log_stop();
	XCloseDisplay(h.display);
	h.display = NULL;
	XSetIOErrorHandler(h.previous_io_error);
	stop_xvfb();
	return false;
}

long core_harness_stop(void)
{
	if (!h.started)
		return 0;

	/* The callback goes first so no copy runs during shutdown, and clearing every channel lets the
	   core release shown sources. */
	obs_remove_raw_video_callback(raw_video, NULL);
	for (int ch = 0; ch < MAX_CHANNELS; ch++)
		obs_set_output_source(ch, NULL);
	obs_shutdown();
	/* Counted after obs_shutdown, so it is what the core itself left allocated. */
	long leaks = bnum_allocs();
	harness_reports_stop();
	harness_log_stop();

	XCloseDisplay(h.display);
	h.display = NULL;
	XSetIOErrorHandler(h.previous_io_error);
	stop_xvfb();

	pthread_mutex_lock(&h.mutex);
	free(h.last.data);
	/* Zeroed so core_harness_last_frame returns false after a stop. */
	memset(&h.last, 0, sizeof(h.last));
	pthread_mutex_unlock(&h.mutex);

	h.started = false;
	return leaks;
}

void core_harness_set_quiet_log(bool quiet)
{
	h.quiet_log = quiet;
}

pid_t core_harness_display_pid(void)
{
	return h.started && h.xvfb ? peers_xvfb_pid(h.xvfb) : -1;
}

bool core_harness_load_module(const char *path, const char *data_dir)
{
	obs_module_t *module = NULL;
	int rc = obs_open_module(&module, path, data_dir);
	if (rc != MODULE_SUCCESS) {
		fprintf(stderr, "core harness: cannot open %s (%d)\n", path,
			rc);
		return false;
	}
	if (!obs_init_module(module)) {
		fprintf(stderr, "core harness: %s did not load\n", path);
		return false;
	}
	return true;
}

obs_source_t *core_harness_show_source(const char *id, const char *name,
				       obs_data_t *settings)
{
	obs_source_t *source = obs_source_create(id, name, settings, NULL);
	if (source)
		obs_set_output_source(0, source);
	return source;
}

static void deadline_after(struct timespec *ts, uint32_t ms)
{
	/* CLOCK_REALTIME matches the default clock of the statically initialised condition variable. */
	clock_gettime(CLOCK_REALTIME, ts);
	ts->tv_sec += ms / 1000;
	ts->tv_nsec += (long)(ms % 1000) * 1000000L;
	/* Carry, e.g. 0.9 s now plus 250 ms gives 1.15e9 ns, which becomes 1 s more and 150000000 ns. */
	if (ts->tv_nsec >= 1000000000L) {
		ts->tv_sec++;
		ts->tv_nsec -= 1000000000L;
	}
}

bool core_harness_wait_frames(uint32_t count, uint32_t timeout_ms)
{
	struct timespec until;
	deadline_after(&until, timeout_ms);

	pthread_mutex_lock(&h.mutex);
	/* The target is relative to the frames already counted: with 10 counted and count 3 the wait
	   ends at 13. */
	uint64_t target = h.frames + count;
	int rc = 0;
	while (h.frames < target && rc != ETIMEDOUT)
		rc = pthread_cond_timedwait(&h.cond, &h.mutex, &until);
	/* Decided by the count, not by rc, so a frame that lands together with the timeout still
	   counts. */
	bool ok = h.frames >= target;
	pthread_mutex_unlock(&h.mutex);
	return ok;
}

bool core_harness_last_frame(struct core_harness_frame *out)
{
	/* Zeroed first, so on false data is NULL and core_harness_frame_free is harmless. */
	memset(out, 0, sizeof(*out));
	pthread_mutex_lock(&h.mutex);
	bool ok = h.last.data != NULL;
	if (ok) {
		*out = h.last;
		size_t size = (size_t)h.last.linesize * h.last.height;
		/* A private copy, so the caller's frame is unaffected when the callback later overwrites
		   last. */
		out->data = malloc(size);
		memcpy(out->data, h.last.data, size);
	}
	pthread_mutex_unlock(&h.mutex);
	return ok;
}

void core_harness_frame_free(struct core_harness_frame *frame)
{
	free(frame->data);
	frame->data = NULL;
}

uint32_t core_harness_pixel(const struct core_harness_frame *frame, uint32_t x,
			    uint32_t y)
{
	/* Out-of-range coordinates and an empty frame give 0. */
	if (!frame->data || x >= frame->width || y >= frame->height)
		return 0;
	const uint8_t *p = frame->data + (size_t)y * frame->linesize + x * 4;
	/* Bytes B, G, R, A in memory become 0xAARRGGBB. */
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
	       (uint32_t)p[3] << 24;
}

uint64_t core_harness_frame_count(void)
{
	pthread_mutex_lock(&h.mutex);
	uint64_t n = h.frames;
	pthread_mutex_unlock(&h.mutex);
	return n;
}

/* ------------------------------------------------------------------------ */

struct color_source {
	obs_source_t *source;
	pthread_t thread;
	os_event_t *stop;
	/* Written by update on the core's thread and read by the source thread, both through os_atomic
	   calls. */
	volatile long color;
	uint32_t width;
	uint32_t height;
};

static const char *color_source_name(void *unused)
{
	(void)unused;
	return "Harness colour";
}

static void color_source_update(void *data, obs_data_t *settings)
{
	struct color_source *cs = data;
	os_atomic_set_long(&cs->color,
			   (long)obs_data_get_int(settings, "color"));
}

static void *color_source_thread(void *data)
{
	struct color_source *cs = data;
	/* With the 64x64 default this is 16384 bytes, allocated once and refilled each tick. */
	size_t size = (size_t)cs->width * cs->height * 4;
	uint8_t *pixels = bmalloc(size);

	/* Each 33 ms wait that times out makes one frame, about 30 a second, until stop is signalled. */
	while (os_event_timedwait(cs->stop, 33) == ETIMEDOUT) {
		uint32_t c = (uint32_t)os_atomic_load_long(&cs->color);
		for (size_t i = 0; i < size; i += 4) {
			pixels[i] = c & 0xff;             /* B */
			pixels[i + 1] = (c >> 8) & 0xff;  /* G */
			pixels[i + 2] = (c >> 16) & 0xff; /* R */
			pixels[i + 3] = (c >> 24) & 0xff; /* A */
		}
		struct obs_source_frame frame = {
			.data = {pixels},
			.linesize = {cs->width * 4},
			.width = cs->width,
			.height = cs->height,
			.format = VIDEO_FORMAT_BGRA,
			.full_range = true,
			.timestamp = os_gettime_ns(),
		};
		/* The frame and its pixels are reused on the next tick. */
		obs_source_output_video(cs->source, &frame);
	}

	bfree(pixels);
	return NULL;
}

static void *color_source_create(obs_data_t *settings, obs_source_t *source)
{
	struct color_source *cs = bzalloc(sizeof(*cs));
	cs->source = source;
	cs->width = (uint32_t)obs_data_get_int(settings, "width");
	cs->height = (uint32_t)obs_data_get_int(settings, "height");
	/* A zero or oversized side falls back to 64. */
	if (!cs->width || cs->width > 4096)
		cs->width = 64;
	if (!cs->height || cs->height > 4096)
		cs->height = 64;
	color_source_update(cs, settings);
	obs_source_set_async_unbuffered(source, true);
	/* A manual event stays signalled, so the thread sees the stop whenever it next waits. */
	os_event_init(&cs->stop, OS_EVENT_TYPE_MANUAL);
	pthread_create(&cs->thread, NULL, color_source_thread, cs);
	return cs;
}

static void color_source_destroy(void *data)
{
	struct color_source *cs = data;
	/* Signalled before the join, or the join would wait on a thread that never stops. */
	os_event_signal(cs->stop);
	pthread_join(cs->thread, NULL);
	os_event_destroy(cs->stop);
	bfree(cs);
}

static void color_source_defaults(obs_data_t *settings)
{
	/* 0xff0000ff is opaque blue in the 0xAARRGGBB layout. */
	obs_data_set_default_int(settings, "color", 0xff0000ff);
	obs_data_set_default_int(settings, "width", 64);
	obs_data_set_default_int(settings, "height", 64);
}

void core_harness_register_color_source(void)
{
	/* Static, as the registration refers to this record. */
	static struct obs_source_info info = {
		.id = "harness_color_source",
		.type = OBS_SOURCE_TYPE_INPUT,
		.output_flags = OBS_SOURCE_ASYNC_VIDEO,
		.get_name = color_source_name,
		.create = color_source_create,
		.destroy = color_source_destroy,
		.update = color_source_update,
		.get_defaults = color_source_defaults,
	};
	obs_register_source(&info);
}

/*
 * Graphics drivers (Mesa, LLVM) keep allocations for the life of the
 * process; once the core unloads them at shutdown, LeakSanitizer can no
 * longer name the library and its suppressions cannot match. Keeping every
 * library mapped until exit makes those reports attributable.
 */
__attribute__((visibility("default"))) int dlclose(void *handle)
{
	(void)handle;
	/* Reports success without unloading, so every library stays mapped until the process exits. */
	return 0;
}
