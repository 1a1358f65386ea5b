/*
 * The phone-capture demo. This program plays the front end: it starts the
 * core headless, creates the host's phone-stream pipe, loads the capture
 * plug-in, puts a phone-capture source on the output (scaled to the
 * canvas) and shows what a phone publishes: the state codes the source
 * writes as they arrive, PNG snapshots of the composited picture, and at
 * the end one line with the frames received, the picture size and the time
 * from the phone's connection to the first picture in the core.
 *
 *   demo_host [-t seconds] [--out DIR] [--wait | --reverse ADDRESS:PORT] [-v]
 *   demo_host --effects [-t seconds] [--out DIR] [-v]
 *
 * With no option ffmpeg stands in for a phone: a moving test picture and a
 * tone published to 127.0.0.1:1935, the road of a USB-reversed Android
 * phone. --wait waits for a real phone instead; --reverse sends the pipe
 * commands that point the source's reverse connection at ADDRESS:PORT,
 * where the phone application must answer the greeting. --effects takes the
 * other road: ffmpeg-made pictures through the face-effects filter
 * (effects_road.c).
 */
#include "demo.h"

#include <core_harness.h>
#include <winobj_pipe.h>

#include <arpa/inet.h>
#include <errno.h>
#include <png.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/base.h>
#include <util/platform.h>

extern char **environ;

#define CANVAS_WIDTH 1280
#define CANVAS_HEIGHT 720

static const char capture_pipe_name[] =
	"\\\\.\\pipe\\\\.pipe\x0clv_capture_pipe";
static const char phone_pipe_name[] = "\\\\.\\pipe\\\\.pipephone_stream_pipe";

static int log_level = LOG_ERROR;
static atomic_uint_fast64_t connected_ns; /* the phone's connection */
static atomic_uint_fast64_t first_picture_ns;
static atomic_uint_fast64_t frames_received;
static atomic_uint picture_width, picture_height;
static atomic_bool stop_requested;

static void log_handler(int level, const char *format, va_list args, void *p)
{
	(void)p;
	char line[4096];
	vsnprintf(line, sizeof(line), format, args);
	/* The server logs these as a phone's connection begins: its first
	 * RTMP bytes follow at once. */
	if (strstr(line, "Connect to Phone normal Socket OK!") ||
	    strstr(line, "Connect to Phone reverse Socket OK!")) {
		uint_fast64_t none = 0;
		atomic_compare_exchange_strong(&connected_ns, &none,
					       os_gettime_ns());
	}
	if (level <= log_level)
		fprintf(stderr, "%s\n", line);
}

/* ---- frames the core takes from the source: an async video filter ---- */

static const char *counter_name(void *unused)
{
	(void)unused;
	return "demo frame counter";
}

static void *counter_create(obs_data_t *settings, obs_source_t *source)
{
	(void)settings;
	return source;
}

static void counter_destroy(void *data)
{
	(void)data;
}

static struct obs_source_frame *counter_filter(void *data,
					       struct obs_source_frame *frame)
{
	(void)data;
	uint_fast64_t none = 0;
	atomic_compare_exchange_strong(&first_picture_ns, &none,
				       os_gettime_ns());
	atomic_fetch_add(&frames_received, 1);
	atomic_store(&picture_width, frame->width);
	atomic_store(&picture_height, frame->height);
	return frame;
}

static struct obs_source_info counter_info = {
	.id = "demo_frame_counter",
	.type = OBS_SOURCE_TYPE_FILTER,
	.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_ASYNC,
	.get_name = counter_name,
	.create = counter_create,
	.destroy = counter_destroy,
	.filter_video = counter_filter,
};

/* ---- the host's phone-stream pipe ---- */

static const char *state_text(int32_t code)
{
	switch (code) {
	case 2:
		return "pictures arrive";
	case 3:
		return "landscape picture";
	case 4:
		return "no picture (stream ended)";
	case 5:
		return "deactivated";
	case 6:
		return "destroyed";
	default:
		return "unknown";
	}
}

static void *read_states(void *arg)
{
	winobj_pipe *pipe = arg;
	if (winobj_pipe_accept(pipe, WINOBJ_PIPE_FOREVER) != 0)
		return NULL;
	for (;;) {
		uint8_t b[16];
		size_t n = 0;
		if (winobj_pipe_read(pipe, b, sizeof(b), &n,
				     WINOBJ_PIPE_FOREVER) != 0)
			break;
		if (n != 4)
			continue;
		int32_t code =
			(int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 |
				  (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
		printf("state %d: %s\n", code, state_text(code));
		fflush(stdout);
	}
	return NULL;
}

static bool send_command(winobj_pipe *pipe, int32_t command, int32_t value,
			 const char *address)
{
	uint8_t m[64] = {0};
	for (int i = 0; i < 4; i++) {
		m[i] = (uint8_t)((uint32_t)command >> (8 * i));
		m[4 + i] = (uint8_t)((uint32_t)value >> (8 * i));
	}
	size_t len = 12;
	if (address) {
		size_t a = strlen(address) + 1;
		memcpy(m + 12, address, a);
		len += a;
	}
	return winobj_pipe_write(pipe, m, len, 1) == 0;
}

/* ---- snapshots ---- */

bool demo_write_png(const char *path, uint32_t width, uint32_t height,
		    uint32_t linesize, const uint8_t *bgra)
{
	png_image image;
	memset(&image, 0, sizeof(image));
	image.version = PNG_IMAGE_VERSION;
	image.width = width;
	image.height = height;
	image.format = PNG_FORMAT_BGRA;
	bool ok = png_image_write_to_file(&image, path, 0, bgra,
					  (png_int_32)linesize, NULL) != 0;
	if (ok)
		printf("snapshot %s\n", path);
	return ok;
}

static bool write_snapshot(const char *dir, int index)
{
	struct core_harness_frame f;
	if (!core_harness_last_frame(&f))
		return false;
	char path[4096];
	snprintf(path, sizeof(path), "%s/snapshot-%02d.png", dir, index);
	bool ok = demo_write_png(path, f.width, f.height, f.linesize, f.data);
	core_harness_frame_free(&f);
	return ok;
}

/* ---- the stand-in phone ---- */

static pid_t start_stand_in_phone(int seconds)
{
	char duration[16];
	snprintf(duration, sizeof(duration), "%d", seconds);
	char *argv[] = {"ffmpeg",
			"-hide_banner",
			"-loglevel",
			"error",
			"-re",
			"-f",
			"lavfi",
			"-i",
			"testsrc=size=1280x720:rate=30",
			"-f",
			"lavfi",
			"-i",
			"sine=frequency=440:sample_rate=48000",
			"-t",
			duration,
			"-c:v",
			"libx264",
			"-preset",
			"veryfast",
			"-tune",
			"zerolatency",
			"-g",
			"30",
			"-pix_fmt",
			"yuv420p",
			"-c:a",
			"aac",
			"-ar",
			"48000",
			"-ac",
			"2",
			"-f",
			"flv",
			"rtmp://127.0.0.1:1935/live/phone",
			NULL};
	pid_t pid = -1;
	if (posix_spawnp(&pid, "ffmpeg", NULL, NULL, argv, environ) != 0)
		return -1;
	return pid;
}

static void on_signal(int sig)
{
	(void)sig;
	atomic_store(&stop_requested, true);
}

static void usage(void)
{
	fprintf(stderr, "usage: demo_host [-t seconds] [--out DIR] "
			"[--wait | --reverse ADDRESS:PORT | --effects] [-v]\n");
}

static bool parse_target(const char *text, char *address, size_t size,
			 int *port)
{
	const char *colon = strrchr(text, ':');
	if (!colon || (size_t)(colon - text) >= size)
		return false;
	memcpy(address, text, (size_t)(colon - text));
	address[colon - text] = 0;
	struct in_addr a;
	char *end = NULL;
	long p = strtol(colon + 1, &end, 10);
	if (inet_pton(AF_INET, address, &a) != 1 || !end || *end || p < 1 ||
	    p > 65535)
		return false;
	*port = (int)p;
	return true;
}

int main(int argc, char **argv)
{
	int seconds = -1;
	bool wait_for_phone = false;
	bool effects = false;
	const char *reverse = NULL;
	const char *out_dir = "demo-snapshots";
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "-v"))
			log_level = LOG_DEBUG;
		else if (!strcmp(argv[i], "-t") && i + 1 < argc)
			seconds = atoi(argv[++i]);
		else if (!strcmp(argv[i], "--out") && i + 1 < argc)
			out_dir = argv[++i];
		else if (!strcmp(argv[i], "--wait"))
			wait_for_phone = true;
		else if (!strcmp(argv[i], "--effects"))
			effects = true;
		else if (!strcmp(argv[i], "--reverse") && i + 1 < argc)
			reverse = argv[++i];
		else {
			usage();
			return 2;
		}
	}
	if (effects && (wait_for_phone || reverse)) {
		usage();
		return 2;
	}
	if (effects) {
		if (mkdir(out_dir, 0755) != 0 && errno != EEXIST) {
			perror(out_dir);
			return 1;
		}
		signal(SIGPIPE, SIG_IGN);
		return demo_effects_run(seconds < 1 ? 5 : seconds, out_dir,
					log_level == LOG_DEBUG);
	}
	char reverse_address[64];
	int reverse_port = 0;
	if (reverse && !parse_target(reverse, reverse_address,
				     sizeof(reverse_address), &reverse_port)) {
		fprintf(stderr, "--reverse wants a dotted IPv4 address and a "
				"port, as 192.168.1.20:1937\n");
		return 2;
	}
	bool stand_in = !wait_for_phone && !reverse;
	if (seconds < 1)
		seconds = stand_in ? 6 : 60;
	if (mkdir(out_dir, 0755) != 0 && errno != EEXIST) {
		perror(out_dir);
		return 1;
	}
	signal(SIGINT, on_signal);
	signal(SIGTERM, on_signal);
	signal(SIGPIPE, SIG_IGN);
	base_set_log_handler(log_handler, NULL);

	struct core_harness_config cfg = {.width = CANVAS_WIDTH,
					  .height = CANVAS_HEIGHT,
					  .fps = 30,
					  .audio = true};
	if (!core_harness_start(&cfg))
		return 1;
	obs_register_source(&counter_info);
	if (!core_harness_load_module(DEMO_CAPTURE_MODULE, DEMO_CAPTURE_DATA)) {
		core_harness_stop();
		return 1;
	}

	/* The host creates its phone-stream pipe before the source. */
	winobj_pipe *phone_pipe = NULL;
	int rc = winobj_pipe_create(phone_pipe_name, &phone_pipe);
	if (rc) {
		fprintf(stderr, "cannot create the phone-stream pipe: %s\n",
			strerror(rc));
		core_harness_stop();
		return 1;
	}
	pthread_t state_reader;
	pthread_create(&state_reader, NULL, read_states, phone_pipe);

	obs_source_t *capture =
		obs_source_create("flv_capture_source", "phone", NULL, NULL);
	if (!capture || !obs_obj_get_data(capture)) {
		fprintf(stderr, "the phone-capture source was not created "
				"(is port 1935 free?); run with -v for the "
				"core's log\n");
		obs_source_release(capture);
		winobj_pipe_cancel(phone_pipe);
		pthread_join(state_reader, NULL);
		winobj_pipe_close(phone_pipe);
		core_harness_stop();
		return 1;
	}
	obs_source_t *counter = obs_source_create_private(
		"demo_frame_counter", "frame counter", NULL);
	obs_source_filter_add(capture, counter);

	/* The phone's picture, scaled into the canvas. */
	obs_scene_t *scene = obs_scene_create_private("demo scene");
	obs_sceneitem_t *item = obs_scene_add(scene, capture);
	struct vec2 bounds = {.x = CANVAS_WIDTH, .y = CANVAS_HEIGHT};
	obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
	obs_sceneitem_set_bounds(item, &bounds);
	obs_set_output_source(0, obs_scene_get_source(scene));

	winobj_pipe *capture_pipe = NULL;
	rc = winobj_pipe_open(capture_pipe_name, &capture_pipe);
	if (rc)
		fprintf(stderr, "cannot open the capture pipe: %s\n",
			strerror(rc));
	printf("core started: canvas %dx%d; phone-capture source listening on "
	       "127.0.0.1:1935\n",
	       CANVAS_WIDTH, CANVAS_HEIGHT);

	pid_t phone = -1;
	if (reverse && capture_pipe) {
		send_command(capture_pipe, 1, reverse_port, NULL);
		send_command(capture_pipe, 3, 0, reverse_address);
		printf("reverse connection pointed at %s:%d\n", reverse_address,
		       reverse_port);
	} else if (wait_for_phone) {
		printf("waiting %d s for a phone to publish to "
		       "rtmp://127.0.0.1:1935/live/<any>\n",
		       seconds);
	} else {
		phone = start_stand_in_phone(seconds);
		if (phone < 0)
			fprintf(stderr, "cannot start ffmpeg\n");
		else
			printf("stand-in phone (ffmpeg, pid %d) publishes a "
			       "test picture and a tone for %d s\n",
			       (int)phone, seconds);
	}
	fflush(stdout);

	/* A snapshot a second once pictures arrive; the stand-in's run ends
	 * when it ends. */
	uint64_t start = os_gettime_ns();
	uint64_t limit = start + (uint64_t)(seconds + 15) * 1000000000ULL;
	int snapshots = 0;
	uint64_t next_snapshot = 0;
	while (!atomic_load(&stop_requested) && os_gettime_ns() < limit) {
		os_sleep_ms(100);
		if (phone > 0 && waitpid(phone, NULL, WNOHANG) == phone) {
			phone = -1;
			break;
		}
		if (!stand_in &&
		    os_gettime_ns() > start + (uint64_t)seconds * 1000000000ULL)
			break;
		uint64_t now = os_gettime_ns();
		if (atomic_load(&frames_received) > 0 && now >= next_snapshot) {
			/* the scene item takes the picture's size on the next
			 * ticks */
			core_harness_wait_frames(3, 1000);
			if (write_snapshot(out_dir, ++snapshots))
				fflush(stdout);
			next_snapshot = now + 1000000000ULL;
		}
	}
	if (phone > 0) {
		kill(phone, SIGTERM);
		waitpid(phone, NULL, 0);
	}

	obs_set_output_source(0, NULL);
	obs_scene_release(scene);
	obs_source_filter_remove(capture, counter);
	obs_source_release(counter);
	obs_source_release(capture); /* destroy: codes 5 and 6 */
	winobj_pipe_close(capture_pipe);
	/* let the reader print the last codes, then stop it */
	os_sleep_ms(200);
	winobj_pipe_cancel(phone_pipe);
	pthread_join(state_reader, NULL);
	winobj_pipe_close(phone_pipe);
	long leaks = core_harness_stop();

	uint64_t connected = atomic_load(&connected_ns);
	uint64_t first = atomic_load(&first_picture_ns);
	char latency[64] = "no picture";
	if (connected && first)
		snprintf(latency, sizeof(latency), "%.0f ms",
			 (double)(first - connected) / 1e6);
	printf("frames received %llu, picture %ux%u, first RTMP byte to "
	       "first picture %s\n",
	       (unsigned long long)atomic_load(&frames_received),
	       atomic_load(&picture_width), atomic_load(&picture_height),
	       latency);
	if (leaks)
		fprintf(stderr, "core: %ld allocations left\n", leaks);
	return atomic_load(&frames_received) > 0 ? 0 : 1;
}
