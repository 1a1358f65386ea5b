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
 *   demo_host --help
 *
 * With no option ffmpeg stands in for a phone: a moving test picture and a
 * tone published to 127.0.0.1:1935, the road of a USB-reversed Android
 * phone. --wait waits for a real phone instead; --reverse sends the pipe
 * commands that point the source's reverse connection at ADDRESS:PORT,
 * where the phone application must answer the greeting. --effects takes the
 * other road: ffmpeg-made pictures through the face-effects filter
 * (effects_road.c). SIGINT or SIGTERM stop either road cleanly (demo.c).
 */
#include "demo.h"

#include <core_harness.h>
#include <winobj_pipe.h>

#include <arpa/inet.h>
#include <errno.h>
#include <glob.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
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

/* The longest run -t takes: a day. */
#define LONGEST_RUN_SECONDS 86400

static atomic_uint_fast64_t connected_ns; /* the phone's connection */
static atomic_uint_fast64_t first_picture_ns;
static atomic_uint_fast64_t frames_received;
static atomic_uint picture_width, picture_height;

static void watch_log(const char *line)
{
	/* The server logs these as a phone's connection begins: its first
	 * RTMP bytes follow at once. */
	if (strstr(line, "Connect to Phone normal Socket OK!") ||
	    strstr(line, "Connect to Phone reverse Socket OK!")) {
		uint_fast64_t none = 0;
		atomic_compare_exchange_strong(&connected_ns, &none,
					       os_gettime_ns());
	}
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

static atomic_bool states_ended;

/* Prints the codes until the source closes its end (its destroy, after
 * code 6) or the wait is cancelled. */
static void *read_states(void *arg)
{
	winobj_pipe *pipe = arg;
	if (winobj_pipe_accept(pipe, WINOBJ_PIPE_FOREVER) != 0) {
		atomic_store(&states_ended, true);
		return NULL;
	}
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
	atomic_store(&states_ended, true);
	return NULL;
}

/* The reader ends by itself once the source's destroy closed its end; a
 * bound in case the source never opened it. */
#define STATES_END_TIMEOUT_MS 30000

static void stop_reading_states(pthread_t reader, winobj_pipe *pipe)
{
	uint64_t deadline =
		os_gettime_ns() + STATES_END_TIMEOUT_MS * 1000000ULL;
	while (!atomic_load(&states_ended) && os_gettime_ns() < deadline)
		os_sleep_ms(20);
	winobj_pipe_cancel(pipe);
	pthread_join(reader, NULL);
	winobj_pipe_close(pipe);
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

/* An earlier run's snapshots go: a shorter run writes fewer. */
static void remove_old_snapshots(const char *dir)
{
	char pattern[4096];
	int length = snprintf(pattern, sizeof(pattern),
			      "%s/snapshot-[0-9][0-9].png", dir);
	if (length < 0 || (size_t)length >= sizeof(pattern))
		return;
	glob_t found;
	if (glob(pattern, 0, NULL, &found) != 0)
		return;
	for (size_t i = 0; i < found.gl_pathc; i++)
		unlink(found.gl_pathv[i]);
	globfree(&found);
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

/* ---- arguments ---- */

struct options {
	int seconds; /* 0: the road's default */
	const char *out_dir;
	bool wait_for_phone;
	bool effects;
	bool verbose;
	const char *reverse;
	char reverse_address[64];
	int reverse_port;
};

static void usage(FILE *to)
{
	fprintf(to,
		"usage: demo_host [-t SECONDS] [--out DIR] [--wait | --reverse "
		"ADDRESS:PORT] [-v]\n"
		"       demo_host --effects [-t SECONDS] [--out DIR] [-v]\n"
		"\n"
		"  -t SECONDS              how long: the stand-in phone publishes "
		"this long (6),\n"
		"                          --wait and --reverse wait this long "
		"(60), --effects (5)\n"
		"  --out DIR               the snapshots' folder (made when "
		"missing; default\n"
		"                          demo-snapshots, with --effects "
		"demo-effects)\n"
		"  --wait                  no stand-in: wait for a real phone "
		"publishing to\n"
		"                          rtmp://127.0.0.1:1935/live/<any>\n"
		"  --reverse ADDRESS:PORT  point the source's reverse connection "
		"at a phone\n"
		"                          application (dotted IPv4 address)\n"
		"  --effects               the face-effects road instead of the "
		"phone road\n"
		"  -v                      the core's whole log on standard error\n"
		"  -h, --help              this text\n"
		"\n"
		"The host's named objects (its pipes) live in a folder of their "
		"own for the run,\n"
		"unless WINOBJ_DIR names one.\n"
		"\n"
		"Exit status: 0 pictures arrived (--effects: frames were "
		"processed), 1 none or\n"
		"a failure, 2 bad arguments; stopped by SIGINT or SIGTERM, the "
		"run shuts down,\n"
		"prints its summary and ends by that signal (130, 143).\n");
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

static bool parse_seconds(const char *text, int *seconds)
{
	char *end = NULL;
	errno = 0;
	long value = strtol(text, &end, 10);
	if (errno || end == text || *end || value < 1 ||
	    value > LONGEST_RUN_SECONDS)
		return false;
	*seconds = (int)value;
	return true;
}

/* A refusal: one line saying why, the usage, and the status for it. */
static int refuse(const char *format, const char *what)
{
	fprintf(stderr, "demo_host: ");
	fprintf(stderr, format, what);
	fprintf(stderr, "\n");
	usage(stderr);
	return DEMO_EXIT_USAGE;
}

/* -1 when the run goes on, else the exit status (--help, bad arguments). */
static int parse_arguments(int argc, char **argv, struct options *o)
{
	memset(o, 0, sizeof(*o));
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		const char *value = i + 1 < argc ? argv[i + 1] : NULL;
		bool takes_value = !strcmp(arg, "-t") ||
				   !strcmp(arg, "--out") ||
				   !strcmp(arg, "--reverse");
		if (takes_value && !value)
			return refuse("%s wants a value", arg);
		if (takes_value)
			i++;
		if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
			usage(stdout);
			return DEMO_EXIT_OK;
		} else if (!strcmp(arg, "-v")) {
			o->verbose = true;
		} else if (!strcmp(arg, "-t")) {
			if (!parse_seconds(value, &o->seconds))
				return refuse("-t wants whole seconds from 1 "
					      "to 86400, not \"%s\"",
					      value);
		} else if (!strcmp(arg, "--out")) {
			struct stat st;
			if (!*value)
				return refuse("--out wants a folder%s", "");
			if (stat(value, &st) == 0 && !S_ISDIR(st.st_mode))
				return refuse("--out names a file, not a "
					      "folder: %s",
					      value);
			o->out_dir = value;
		} else if (!strcmp(arg, "--wait")) {
			o->wait_for_phone = true;
		} else if (!strcmp(arg, "--effects")) {
			o->effects = true;
		} else if (!strcmp(arg, "--reverse")) {
			o->reverse = value;
			if (!parse_target(value, o->reverse_address,
					  sizeof(o->reverse_address),
					  &o->reverse_port))
				return refuse("--reverse wants a dotted IPv4 "
					      "address and a port, as "
					      "192.168.1.20:1937, not \"%s\"",
					      value);
		} else {
			return refuse("unknown option \"%s\"", arg);
		}
	}
	if (o->effects && (o->wait_for_phone || o->reverse))
		return refuse("%s", "--effects takes no --wait or --reverse");
	if (o->wait_for_phone && o->reverse)
		return refuse("%s", "--wait or --reverse, not both");
	if (!o->out_dir)
		o->out_dir = o->effects ? "demo-effects" : "demo-snapshots";
	return -1;
}

/* ---- the phone road ---- */

static obs_source_t *create_capture_source(void)
{
	obs_source_t *capture =
		obs_source_create("flv_capture_source", "phone", NULL, NULL);
	if (capture && obs_obj_get_data(capture))
		return capture;
	fprintf(stderr,
		"the phone-capture source was not created (is port 1935 "
		"free? is its capture pipe in %s taken by another host? "
		"WINOBJ_DIR sets that folder); run with -v for the core's "
		"log\n",
		demo_objects_folder());
	obs_source_release(capture);
	return NULL;
}

static void print_summary(void)
{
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
}

/* A snapshot a second once pictures arrive, until the time is up, the
 * stand-in phone ends or a stop signal comes. */
static void show_pictures(const struct options *o, bool stand_in, pid_t *phone)
{
	uint64_t start = os_gettime_ns();
	uint64_t limit = start + (uint64_t)(o->seconds + 15) * 1000000000ULL;
	int snapshots = 0;
	uint64_t next_snapshot = 0;
	while (!demo_stop_requested() && os_gettime_ns() < limit) {
		os_sleep_ms(100);
		if (*phone > 0 && waitpid(*phone, NULL, WNOHANG) == *phone) {
			*phone = -1;
			break;
		}
		if (!stand_in &&
		    os_gettime_ns() >
			    start + (uint64_t)o->seconds * 1000000000ULL)
			break;
		uint64_t now = os_gettime_ns();
		if (atomic_load(&frames_received) > 0 && now >= next_snapshot) {
			/* the scene item takes the picture's size on the next
			 * ticks */
			core_harness_wait_frames(3, 1000);
			if (write_snapshot(o->out_dir, ++snapshots))
				fflush(stdout);
			next_snapshot = now + 1000000000ULL;
		}
	}
}

static void stop_stand_in_phone(pid_t phone)
{
	if (phone <= 0)
		return;
	kill(phone, SIGTERM);
	while (waitpid(phone, NULL, 0) < 0 && errno == EINTR)
		;
}

static int run_phone_road(const struct options *o)
{
	bool stand_in = !o->wait_for_phone && !o->reverse;
	struct core_harness_config cfg = {.width = CANVAS_WIDTH,
					  .height = CANVAS_HEIGHT,
					  .fps = 30,
					  .audio = true};
	if (!core_harness_start(&cfg))
		return DEMO_EXIT_FAILED;
	obs_register_source(&counter_info);
	if (!core_harness_load_module(DEMO_CAPTURE_MODULE, DEMO_CAPTURE_DATA)) {
		core_harness_stop();
		return DEMO_EXIT_FAILED;
	}

	/* The host creates its phone-stream pipe before the source. */
	winobj_pipe *phone_pipe = NULL;
	int rc = winobj_pipe_create(phone_pipe_name, &phone_pipe);
	if (rc) {
		fprintf(stderr,
			"cannot create the phone-stream pipe in %s: %s (is "
			"another host using that folder? WINOBJ_DIR sets the "
			"named-object folder)\n",
			demo_objects_folder(), strerror(rc));
		core_harness_stop();
		return DEMO_EXIT_FAILED;
	}
	pthread_t state_reader;
	pthread_create(&state_reader, NULL, read_states, phone_pipe);

	obs_source_t *capture = create_capture_source();
	if (!capture) {
		winobj_pipe_cancel(phone_pipe);
		pthread_join(state_reader, NULL);
		winobj_pipe_close(phone_pipe);
		core_harness_stop();
		return DEMO_EXIT_FAILED;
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
		fprintf(stderr, "cannot open the capture pipe in %s: %s\n",
			demo_objects_folder(), strerror(rc));
	printf("core started: canvas %dx%d; phone-capture source listening on "
	       "127.0.0.1:1935; named objects in %s\n",
	       CANVAS_WIDTH, CANVAS_HEIGHT, demo_objects_folder());

	pid_t phone = -1;
	if (o->reverse && capture_pipe) {
		send_command(capture_pipe, 1, o->reverse_port, NULL);
		send_command(capture_pipe, 3, 0, o->reverse_address);
		printf("reverse connection pointed at %s:%d\n",
		       o->reverse_address, o->reverse_port);
	} else if (o->wait_for_phone) {
		printf("waiting %d s for a phone to publish to "
		       "rtmp://127.0.0.1:1935/live/<any>\n",
		       o->seconds);
	} else if (stand_in) {
		phone = start_stand_in_phone(o->seconds);
		if (phone < 0)
			fprintf(stderr, "cannot start ffmpeg\n");
		else
			printf("stand-in phone (ffmpeg, pid %d) publishes a "
			       "test picture and a tone for %d s\n",
			       (int)phone, o->seconds);
	}
	fflush(stdout);

	show_pictures(o, stand_in, &phone);
	if (demo_stop_requested())
		printf("stopping: a stop signal came\n");
	stop_stand_in_phone(phone);

	obs_set_output_source(0, NULL);
	obs_scene_release(scene);
	obs_source_filter_remove(capture, counter);
	obs_source_release(counter);
	obs_source_release(capture); /* destroy: codes 5 and 6 */
	obs_wait_for_destroy_queue();
	winobj_pipe_close(capture_pipe);
	stop_reading_states(state_reader, phone_pipe);
	long leaks = core_harness_stop();

	print_summary();
	demo_log_summary();
	if (leaks)
		fprintf(stderr, "core: %ld allocations left\n", leaks);
	return atomic_load(&frames_received) > 0 ? DEMO_EXIT_OK
						 : DEMO_EXIT_FAILED;
}

int main(int argc, char **argv)
{
	struct options o;
	int status = parse_arguments(argc, argv, &o);
	if (status >= 0)
		return status;
	if (!o.seconds)
		o.seconds = o.effects                       ? 5
			    : o.wait_for_phone || o.reverse ? 60
							    : 6;
	/* From here a stop signal only asks: the road shuts down first. */
	demo_catch_stop_signals();
	if (!demo_make_folder(o.out_dir) || !demo_objects_start())
		demo_exit(DEMO_EXIT_FAILED);
	demo_log_start(o.verbose, o.effects ? NULL : watch_log);
	if (o.effects)
		demo_exit(demo_effects_run(o.seconds, o.out_dir));
	remove_old_snapshots(o.out_dir);
	demo_exit(run_phone_road(&o));
}
