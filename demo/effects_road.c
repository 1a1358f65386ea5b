/*
 * The demo's effects road: the core headless with the face-effects plug-in,
 * and a camera-like source ("harness_frames_source") playing ffmpeg-made
 * pictures of a grainy skin-tone field with one sharp edge into the filter
 * "glimr_filter", set to smooth and to grade with the demo's lookup image.
 * Probes before and after the filter keep what it is given and what it
 * returns: the newest pair is written as before and after snapshots, and
 * the run ends with one line giving the frames processed, the mean delay
 * the filter reports ("glimr_source_delay") and the grain of the flat area
 * after the filter against before it.
 *
 * The SDK reads its resources from "GlimrResource/" under the working
 * folder, as in a host's installation: the road works in a private
 * temporary folder, where that name links to glimr/resources and the
 * ffmpeg-made pictures lie; it is removed at the end, so the output folder
 * holds the two snapshots only. A stop signal ends the wait for the SDK or
 * the run early; the road then shuts down and reports as at its end.
 */
#include "demo.h"

#include <core_harness.h>

#include <errno.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/platform.h>

extern char **environ;

#define PICTURE_WIDTH 1280
#define PICTURE_HEIGHT 720
/* Pictures with grain of their own, each shown for a few frames: the grain
 * moves as a camera's does. */
#define PICTURES 12
#define FRAMES_PER_PICTURE 5
#define CAMERA_FPS 30
/* The flat skin area the grain is measured on (left of the edge, below
 * the lighter patch). */
#define FLAT_X0 100
#define FLAT_Y0 520
#define FLAT_X1 540
#define FLAT_Y1 690
/* The SDK starts on its own thread; frames before that pass untouched. */
#define SDK_START_TIMEOUT_MS 30000
/* A run shorter than a loaded machine needs for its first processed frame
 * goes on this much longer at most, so that it still ends with figures. */
#define FIRST_RESULT_TIMEOUT_MS 30000

static const char sdk_started[] =
	"GlimrManager::internalInit complete init_success 1";

/* Runs a program to its end; its exit status, or -1. */
static int run_program(char *const argv[])
{
	pid_t pid = -1;
	if (posix_spawnp(&pid, argv[0], NULL, NULL, argv, environ) != 0)
		return -1;
	int status = 0;
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static bool make_pictures(const char *dir, char *paths, size_t size)
{
	char pattern[4096];
	int length =
		snprintf(pattern, sizeof(pattern), "%s/skin-%%02d.png", dir);
	if (length < 0 || (size_t)length >= sizeof(pattern))
		return false;
	char count[16];
	snprintf(count, sizeof(count), "%d", PICTURES);
	char *argv[] = {"ffmpeg",
			"-hide_banner",
			"-loglevel",
			"error",
			"-y",
			"-f",
			"lavfi",
			"-i",
			"color=c=0xd8a080:size=1280x720:rate=30,"
			"drawbox=x=640:y=0:w=640:h=720:color=0x302418:t=fill,"
			"drawbox=x=180:y=120:w=300:h=360:color=0xe0b090:t=fill,"
			"noise=alls=20:allf=t",
			"-frames:v",
			count,
			pattern,
			NULL};
	if (run_program(argv) != 0) {
		/* a Ctrl-C reaches ffmpeg too: nothing to report then */
		if (!demo_stop_requested())
			fprintf(stderr, "effects: ffmpeg could not make the "
					"pictures\n");
		return false;
	}
	size_t used = 0;
	paths[0] = 0;
	for (int i = 1; i <= PICTURES; i++) {
		int n = snprintf(paths + used, size - used,
				 "%s/skin-%02d.png\n", dir, i);
		if (n < 0 || (size_t)n >= size - used)
			return false;
		used += (size_t)n;
	}
	return true;
}

/* The luma's standard deviation over the flat area of a BGRA picture. */
static double flat_grain(const uint8_t *bgra, uint32_t linesize)
{
	double sum = 0, squares = 0;
	long n = 0;
	for (int y = FLAT_Y0; y < FLAT_Y1; y++) {
		const uint8_t *row = bgra + (size_t)y * linesize;
		for (int x = FLAT_X0; x < FLAT_X1; x++) {
			const uint8_t *px = row + (size_t)x * 4;
			double v =
				0.114 * px[0] + 0.587 * px[1] + 0.299 * px[2];
			sum += v;
			squares += v * v;
			n++;
		}
	}
	double mean = sum / (double)n;
	double variance = squares / (double)n - mean * mean;
	return variance > 0 ? sqrt(variance) : 0;
}

static bool sdk_has_started(uint64_t from)
{
	char line[CORE_HARNESS_LOG_LINE_MAX];
	for (uint64_t i = from; i < core_harness_log_count(); i++) {
		int level = 0;
		if (core_harness_log_line(i, &level, line, sizeof(line)) &&
		    strstr(line, sdk_started))
			return true;
	}
	return false;
}

/* Frames the filter processed and the mean of its delay reports. */
static void report_figures(uint64_t from, uint64_t *processed,
			   double *mean_delay, uint64_t *delays)
{
	uint64_t count = core_harness_report_count();
	if (count > CORE_HARNESS_REPORT_KEEP &&
	    from < count - CORE_HARNESS_REPORT_KEEP)
		from = count - CORE_HARNESS_REPORT_KEEP;
	double delay_sum = 0;
	*processed = 0;
	*delays = 0;
	for (uint64_t i = from; i < count; i++) {
		struct core_harness_report r;
		if (!core_harness_report_get(i, &r))
			continue;
		if (!strcmp(r.event, "glimr_source_ai_face")) {
			(*processed)++;
		} else if (!strcmp(r.event, "glimr_source_delay")) {
			(*delays)++;
			delay_sum += r.value;
		}
	}
	*mean_delay = *delays ? delay_sum / (double)*delays : 0;
}

/* The newest frame the filter returned with the frame it was given for it;
 * false when there is none yet. */
static bool newest_pair(obs_source_t *before, obs_source_t *after,
			struct core_harness_probed_frame *given,
			struct core_harness_probed_frame *returned)
{
	uint64_t n = core_harness_probe_count(after);
	if (n == 0 || !core_harness_probe_frame(after, n - 1, returned))
		return false;
	uint64_t m = core_harness_probe_count(before);
	for (uint64_t i = m; i-- > 0;) {
		if (!core_harness_probe_frame(before, i, given))
			break;
		if (given->reserved == returned->reserved &&
		    given->width == returned->width)
			return true;
		core_harness_probed_frame_free(given);
	}
	core_harness_probed_frame_free(returned);
	return false;
}

/* Once the time is up: waits on for the first frame the filter processed
 * and returned, unless there is one or a stop signal came. */
static void wait_for_first_result(obs_source_t *after, uint64_t report_from)
{
	uint64_t deadline =
		os_gettime_ns() + FIRST_RESULT_TIMEOUT_MS * 1000000ULL;
	for (;;) {
		uint64_t processed = 0, delays = 0;
		double mean_delay = 0;
		report_figures(report_from, &processed, &mean_delay, &delays);
		if ((processed > 0 && core_harness_probe_count(after) > 0) ||
		    demo_stop_requested() || os_gettime_ns() >= deadline)
			return;
		os_sleep_ms(50);
	}
}

static obs_data_t *camera_settings(const char *paths, bool active)
{
	obs_data_t *s = obs_data_create();
	obs_data_set_string(s, "paths", paths);
	obs_data_set_int(s, "frames_per_picture", FRAMES_PER_PICTURE);
	obs_data_set_int(s, "format", VIDEO_FORMAT_BGRA);
	obs_data_set_int(s, "fps", CAMERA_FPS);
	obs_data_set_int(s, "effect_flags", 1); /* beauty */
	obs_data_set_int(s, "past_ms", 0);
	obs_data_set_bool(s, "active", active);
	return s;
}

static obs_data_t *filter_settings(void)
{
	obs_data_t *s = obs_data_create();
	obs_data_set_int(s, "simplebeautytype_smooth_blur_strenth", 80);
	obs_data_set_string(s, "simplebeautytype_filter", "warm");
	obs_data_set_int(s, "simplebeautytype_filter_strength", 70);
	return s;
}

/* The working folder with "GlimrResource" linked to our resources. */
static bool enter_work_folder(const char *work)
{
	char link[4200];
	int length = snprintf(link, sizeof(link), "%s/GlimrResource", work);
	if (length < 0 || (size_t)length >= sizeof(link))
		return false;
	if (symlink(DEMO_GLIMR_RESOURCES, link) != 0) {
		perror(link);
		return false;
	}
	if (chdir(work) != 0) {
		perror(work);
		return false;
	}
	return true;
}

static bool write_pair(const char *out_dir,
		       const struct core_harness_probed_frame *given,
		       const struct core_harness_probed_frame *returned)
{
	char path[4096];
	int length =
		snprintf(path, sizeof(path), "%s/effects-before.png", out_dir);
	if (length < 0 || (size_t)length >= sizeof(path))
		return false;
	bool ok = demo_write_png(path, given->width, given->height,
				 given->linesize[0], given->data[0]);
	length = snprintf(path, sizeof(path), "%s/effects-after.png", out_dir);
	if (length < 0 || (size_t)length >= sizeof(path))
		return false;
	return demo_write_png(path, returned->width, returned->height,
			      returned->linesize[0], returned->data[0]) &&
	       ok;
}

/* Waits for the SDK to start on its thread; false when it did not within
 * the bound or a stop signal came first. */
static bool wait_for_sdk(uint64_t log_from)
{
	uint64_t deadline = os_gettime_ns() + SDK_START_TIMEOUT_MS * 1000000ULL;
	while (!sdk_has_started(log_from) && !demo_stop_requested() &&
	       os_gettime_ns() < deadline)
		os_sleep_ms(50);
	return sdk_has_started(log_from);
}

static int run_road(int seconds, const char *out_dir, const char *work)
{
	char paths[PICTURES * 4200];
	if (!make_pictures(work, paths, sizeof(paths)))
		return 1;
	if (!enter_work_folder(work))
		return 1;

	struct core_harness_config cfg = {.width = PICTURE_WIDTH,
					  .height = PICTURE_HEIGHT,
					  .fps = 30,
					  .audio = true};
	if (!core_harness_start(&cfg))
		return 1;
	core_harness_register_frames_source();
	core_harness_register_probe_filter();
	if (!core_harness_load_module(DEMO_GLIMR_MODULE, DEMO_GLIMR_DATA)) {
		fprintf(stderr,
			"effects: cannot load %s (scripts/demo.sh "
			"--effects builds it)\n",
			DEMO_GLIMR_MODULE);
		core_harness_stop();
		return 1;
	}

	const uint64_t log_from = core_harness_log_count();
	const uint64_t report_from = core_harness_report_count();
	obs_data_t *held = camera_settings(paths, false);
	obs_source_t *camera = core_harness_show_source("harness_frames_source",
							"camera", held);
	obs_data_release(held);
	obs_data_t *glimr_settings = filter_settings();
	obs_source_t *before =
		obs_source_create("harness_probe_filter", "before", NULL, NULL);
	obs_source_t *filter = obs_source_create("glimr_filter", "effects",
						 glimr_settings, NULL);
	obs_source_t *after =
		obs_source_create("harness_probe_filter", "after", NULL, NULL);
	obs_data_release(glimr_settings);
	obs_source_filter_add(camera, before);
	obs_source_filter_add(camera, filter);
	obs_source_filter_add(camera, after);

	bool started = wait_for_sdk(log_from);
	if (!started && !demo_stop_requested())
		fprintf(stderr, "effects: the SDK did not start; run with -v "
				"for the core's log\n");
	else
		printf("effects: core %dx%d, glimr_filter smoothing 80, "
		       "lookup \"warm\" at 70; %d pictures from ffmpeg for "
		       "%d s\n",
		       PICTURE_WIDTH, PICTURE_HEIGHT, PICTURES, seconds);
	fflush(stdout);

	double ratio = -1;
	if (started) {
		obs_data_t *active = camera_settings(paths, true);
		obs_source_update(camera, active);
		obs_data_release(active);
		uint64_t end =
			os_gettime_ns() + (uint64_t)seconds * 1000000000ULL;
		while (os_gettime_ns() < end && !demo_stop_requested())
			os_sleep_ms(100);
		wait_for_first_result(after, report_from);
		if (demo_stop_requested())
			printf("effects: stopping: a stop signal came\n");
		struct core_harness_probed_frame given, returned;
		if (newest_pair(before, after, &given, &returned)) {
			double grain_before =
				flat_grain(given.data[0], given.linesize[0]);
			double grain_after = flat_grain(returned.data[0],
							returned.linesize[0]);
			ratio = grain_before > 0 ? grain_after / grain_before
						 : -1;
			write_pair(out_dir, &given, &returned);
			core_harness_probed_frame_free(&given);
			core_harness_probed_frame_free(&returned);
		}
	}

	uint64_t processed = 0, delays = 0;
	double mean_delay = 0;
	report_figures(report_from, &processed, &mean_delay, &delays);

	obs_set_output_source(0, NULL);
	obs_source_t *filters[] = {after, filter, before};
	for (size_t i = 0; i < sizeof(filters) / sizeof(filters[0]); i++) {
		obs_source_filter_remove(camera, filters[i]);
		obs_source_release(filters[i]);
	}
	obs_source_release(camera);
	obs_wait_for_destroy_queue();
	long leaks = core_harness_stop();

	char ratio_text[32] = "not measured";
	if (ratio >= 0)
		snprintf(ratio_text, sizeof(ratio_text), "%.2f", ratio);
	printf("effects: frames processed %llu, mean glimr_source_delay %.1f "
	       "ms over %llu frames, noise ratio after/before %s\n",
	       (unsigned long long)processed, mean_delay,
	       (unsigned long long)delays, ratio_text);
	demo_log_summary();
	if (leaks)
		fprintf(stderr, "core: %ld allocations left\n", leaks);
	return started && processed > 0 && ratio >= 0 ? 0 : 1;
}

/* An earlier run's pair goes first: a run that makes none leaves none. */
static void remove_old_pair(const char *out_dir)
{
	static const char *const names[] = {"effects-before.png",
					    "effects-after.png"};
	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		char path[4200];
		snprintf(path, sizeof(path), "%s/%s", out_dir, names[i]);
		unlink(path);
	}
}

int demo_effects_run(int seconds, const char *out_dir)
{
	/* The road changes its working folder: paths are taken whole first. */
	char *absolute = realpath(out_dir, NULL);
	if (!absolute) {
		perror(out_dir);
		return 1;
	}
	remove_old_pair(absolute);
	const char *tmp = getenv("TMPDIR");
	char work[4096];
	snprintf(work, sizeof(work), "%s/pavok-effects-XXXXXX",
		 tmp && *tmp ? tmp : "/tmp");
	if (!mkdtemp(work)) {
		fprintf(stderr, "effects: cannot make a working folder: %s\n",
			strerror(errno));
		free(absolute);
		return 1;
	}
	int status = run_road(seconds, absolute, work);
	/* out of it before it goes */
	if (chdir(absolute) != 0)
		perror(absolute);
	if (!demo_remove_tree(work))
		fprintf(stderr, "effects: %s was not removed whole\n", work);
	free(absolute);
	return status;
}
