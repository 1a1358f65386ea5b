/*
 * "harness_frames_source": a camera-like source for tests. Its own thread
 * outputs frames made from pictures (PNG files, or raw BGRA files) at a
 * steady rate, as BGRA, BGRX or I420, each with the effect-flag word the
 * test asks for, its number in the `reserved` word and a wall-clock stamp in
 * milliseconds (what the core's effect filters expect of a camera),
 * optionally set in the past.
 *
 * Settings are read on create and on every update (the core defers a video
 * source's updates to its video thread); the output thread takes them under
 * the source's lock, which it also holds while it hands a frame over, so a
 * frame is always made from one whole set of settings.
 */
#include "core_harness.h"

#include <errno.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <libyuv/convert.h>
#include <media-io/video-frame.h>
#include <util/bmem.h>
#include <util/dstr.h>
#include <util/platform.h>
#include <util/threading.h>

/* Pictures are test pictures: bounded well below anything a test needs. */
#define MAX_PICTURES 16
#define MAX_SIDE 4096
#define MAX_FPS 240

struct picture {
	uint32_t width;
	uint32_t height;
	uint8_t *bgra; /* width x height x 4, rows packed */
};

struct frames_settings {
	struct picture pictures[MAX_PICTURES];
	size_t count;
	uint64_t frames_per_picture;
	enum video_format format;
	uint32_t fps;
	uint64_t effect_flags;
	int64_t past_ms;
	bool flip;
	bool active;
	uint64_t limit;
};

struct frames_source {
	obs_source_t *source;
	pthread_t thread;
	os_event_t *stop;

	/* Taken by update (any thread) and the output thread. */
	pthread_mutex_t lock;
	struct frames_settings settings;
	char *paths; /* the "paths" the pictures were read from */
	uint32_t raw_width;
	uint32_t raw_height;
	uint64_t sent; /* frames handed over */

	/* Output thread only. */
	uint8_t *planes;
	size_t planes_size;
};

static void free_pictures(struct frames_settings *s)
{
	for (size_t i = 0; i < s->count; i++)
		bfree(s->pictures[i].bgra);
	s->count = 0;
}

static bool ends_with(const char *text, const char *end)
{
	size_t n = strlen(text), m = strlen(end);
	return n >= m && strcmp(text + n - m, end) == 0;
}

static bool read_png(const char *path, struct picture *out)
{
	png_image image;
	memset(&image, 0, sizeof(image));
	image.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_file(&image, path))
		return false;
	if (image.width == 0 || image.height == 0 || image.width > MAX_SIDE ||
	    image.height > MAX_SIDE) {
		png_image_free(&image);
		return false;
	}
	image.format = PNG_FORMAT_BGRA;
	size_t size = PNG_IMAGE_SIZE(image);
	out->bgra = bmalloc(size);
	if (!png_image_finish_read(&image, NULL, out->bgra, 0, NULL)) {
		bfree(out->bgra);
		out->bgra = NULL;
		png_image_free(&image);
		return false;
	}
	out->width = image.width;
	out->height = image.height;
	return true;
}

static bool read_raw(const char *path, uint32_t width, uint32_t height,
		     struct picture *out)
{
	if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE)
		return false;
	size_t size = (size_t)width * height * 4;
	FILE *f = fopen(path, "rb");
	if (!f)
		return false;
	out->bgra = bmalloc(size);
	bool ok = fread(out->bgra, 1, size, f) == size && fgetc(f) == EOF;
	fclose(f);
	if (!ok) {
		bfree(out->bgra);
		out->bgra = NULL;
		return false;
	}
	out->width = width;
	out->height = height;
	return true;
}

/* Reads every picture of `paths` (one a line); false, with the path that
 * failed in the log, when one cannot be read. */
static bool read_pictures(const char *paths, uint32_t raw_width,
			  uint32_t raw_height, struct frames_settings *out)
{
	char **lines = strlist_split(paths, '\n', false);
	bool ok = true;
	for (char **line = lines; line && *line && ok; line++) {
		if (out->count == MAX_PICTURES) {
			blog(LOG_WARNING,
			     "harness_frames_source: more than %d pictures",
			     MAX_PICTURES);
			ok = false;
			break;
		}
		struct picture *p = &out->pictures[out->count];
		ok = ends_with(*line, ".bgra")
			     ? read_raw(*line, raw_width, raw_height, p)
			     : read_png(*line, p);
		if (ok)
			out->count++;
		else
			blog(LOG_WARNING,
			     "harness_frames_source: cannot read the picture %s",
			     *line);
	}
	strlist_free(lines);
	if (!ok)
		free_pictures(out);
	return ok;
}

static enum video_format format_setting(obs_data_t *settings)
{
	long long format = obs_data_get_int(settings, "format");
	switch (format) {
	case VIDEO_FORMAT_BGRX:
	case VIDEO_FORMAT_I420:
		return (enum video_format)format;
	default:
		return VIDEO_FORMAT_BGRA;
	}
}

static void frames_source_update(void *data, obs_data_t *settings)
{
	struct frames_source *fs = data;
	const char *paths = obs_data_get_string(settings, "paths");
	uint32_t raw_width = (uint32_t)obs_data_get_int(settings, "raw_width");
	uint32_t raw_height =
		(uint32_t)obs_data_get_int(settings, "raw_height");

	/* Pictures are read outside the lock, and only when they changed. */
	pthread_mutex_lock(&fs->lock);
	bool reread = !fs->paths || strcmp(fs->paths, paths) != 0 ||
		      raw_width != fs->raw_width ||
		      raw_height != fs->raw_height;
	pthread_mutex_unlock(&fs->lock);
	struct frames_settings fresh = {0};
	if (reread)
		read_pictures(paths, raw_width, raw_height, &fresh);

	pthread_mutex_lock(&fs->lock);
	struct frames_settings *s = &fs->settings;
	if (reread) {
		free_pictures(s);
		memcpy(s->pictures, fresh.pictures, sizeof(fresh.pictures));
		s->count = fresh.count;
		bfree(fs->paths);
		fs->paths = bstrdup(paths);
		fs->raw_width = raw_width;
		fs->raw_height = raw_height;
	}
	long long per = obs_data_get_int(settings, "frames_per_picture");
	s->frames_per_picture = per > 0 ? (uint64_t)per : 0;
	s->format = format_setting(settings);
	long long fps = obs_data_get_int(settings, "fps");
	s->fps = fps < 1 ? 1 : fps > MAX_FPS ? MAX_FPS : (uint32_t)fps;
	s->effect_flags = (uint64_t)obs_data_get_int(settings, "effect_flags");
	s->past_ms = obs_data_get_int(settings, "past_ms");
	s->flip = obs_data_get_bool(settings, "flip");
	s->active = obs_data_get_bool(settings, "active");
	long long limit = obs_data_get_int(settings, "limit");
	s->limit = limit > 0 ? (uint64_t)limit : 0;
	pthread_mutex_unlock(&fs->lock);
}

static uint64_t wall_clock_ms(void)
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	return (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
}

static uint8_t *scratch(struct frames_source *fs, size_t size)
{
	if (fs->planes_size < size) {
		fs->planes = brealloc(fs->planes, size);
		fs->planes_size = size;
	}
	return fs->planes;
}

/* Hands frame number `fs->sent + 1` over. The lock is held. */
static void output_frame(struct frames_source *fs)
{
	const struct frames_settings *s = &fs->settings;
	uint64_t number = fs->sent + 1;
	size_t index = 0;
	if (s->frames_per_picture > 0)
		index = (size_t)((number - 1) / s->frames_per_picture);
	if (index >= s->count)
		index = s->count - 1;
	const struct picture *p = &s->pictures[index];

	struct obs_source_frame frame = {
		.width = p->width,
		.height = p->height,
		.format = s->format,
		.flip = s->flip,
		.timestamp = wall_clock_ms() - (uint64_t)s->past_ms,
		.reserved = number,
		.effect_flags = s->effect_flags,
	};
	if (s->format == VIDEO_FORMAT_I420) {
		uint32_t cw = (p->width + 1) / 2, ch = (p->height + 1) / 2;
		size_t luma = (size_t)p->width * p->height;
		uint8_t *y = scratch(fs, luma + 2 * (size_t)cw * ch);
		uint8_t *u = y + luma, *v = u + (size_t)cw * ch;
		/* libyuv's "ARGB" is B, G, R, A in memory; BT.601, limited. */
		ARGBToI420(p->bgra, (int)p->width * 4, y, (int)p->width, u,
			   (int)cw, v, (int)cw, (int)p->width, (int)p->height);
		frame.data[0] = y;
		frame.data[1] = u;
		frame.data[2] = v;
		frame.linesize[0] = p->width;
		frame.linesize[1] = cw;
		frame.linesize[2] = cw;
		video_format_get_parameters(VIDEO_CS_601, VIDEO_RANGE_PARTIAL,
					    frame.color_matrix,
					    frame.color_range_min,
					    frame.color_range_max);
	} else {
		frame.data[0] = p->bgra;
		frame.linesize[0] = p->width * 4;
		frame.full_range = true;
	}
	obs_source_output_video(fs->source, &frame);
	fs->sent = number;
}

static void *frames_source_thread(void *data)
{
	struct frames_source *fs = data;
	os_set_thread_name("harness-frames");
	uint64_t due = os_gettime_ns();

	for (;;) {
		pthread_mutex_lock(&fs->lock);
		const struct frames_settings *s = &fs->settings;
		uint64_t period = 1000000000ULL / s->fps;
		bool more = s->count > 0 && s->active &&
			    (s->limit == 0 || fs->sent < s->limit);
		if (more)
			output_frame(fs);
		pthread_mutex_unlock(&fs->lock);

		due += period;
		uint64_t now = os_gettime_ns();
		/* Late by more than a period (a slow machine): no catching up
		 * in a burst, which the unbuffered core would drop anyway. */
		if (due + period < now)
			due = now;
		uint32_t wait_ms = due > now ? (uint32_t)((due - now) / 1000000)
					     : 0;
		if (os_event_timedwait(fs->stop, wait_ms) != ETIMEDOUT)
			break;
	}
	return NULL;
}

static const char *frames_source_name(void *unused)
{
	(void)unused;
	return "Harness frames";
}

static void *frames_source_create(obs_data_t *settings, obs_source_t *source)
{
	struct frames_source *fs = bzalloc(sizeof(*fs));
	fs->source = source;
	pthread_mutex_init(&fs->lock, NULL);
	frames_source_update(fs, settings);
	obs_source_set_async_unbuffered(source, true);
	os_event_init(&fs->stop, OS_EVENT_TYPE_MANUAL);
	pthread_create(&fs->thread, NULL, frames_source_thread, fs);
	return fs;
}

static void frames_source_destroy(void *data)
{
	struct frames_source *fs = data;
	os_event_signal(fs->stop);
	pthread_join(fs->thread, NULL);
	os_event_destroy(fs->stop);
	free_pictures(&fs->settings);
	bfree(fs->paths);
	bfree(fs->planes);
	pthread_mutex_destroy(&fs->lock);
	bfree(fs);
}

static void frames_source_defaults(obs_data_t *settings)
{
	obs_data_set_default_int(settings, "format", VIDEO_FORMAT_BGRA);
	obs_data_set_default_int(settings, "fps", 30);
	obs_data_set_default_bool(settings, "active", true);
}

uint64_t core_harness_frames_sent(obs_source_t *frames)
{
	if (!frames ||
	    strcmp(obs_source_get_id(frames), "harness_frames_source") != 0)
		return 0;
	struct frames_source *fs = obs_obj_get_data(frames);
	if (!fs)
		return 0;
	pthread_mutex_lock(&fs->lock);
	uint64_t sent = fs->sent;
	pthread_mutex_unlock(&fs->lock);
	return sent;
}

void core_harness_register_frames_source(void)
{
	static struct obs_source_info info = {
		.id = "harness_frames_source",
		.type = OBS_SOURCE_TYPE_INPUT,
		.output_flags = OBS_SOURCE_ASYNC_VIDEO,
		.get_name = frames_source_name,
		.create = frames_source_create,
		.destroy = frames_source_destroy,
		.update = frames_source_update,
		.get_defaults = frames_source_defaults,
	};
	obs_register_source(&info);
}
