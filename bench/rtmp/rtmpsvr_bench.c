/*
 * 20 s of a 1080p30 H.264 stream at 6 Mbit/s with AAC sound, published by
 * ffmpeg in real time (as a phone sends it), to the server and, as the
 * reference, to "ffmpeg -threads 1 -listen 1" (one decoding thread, as the
 * server's decoder has):
 * - CPU time of this process while the server ingests and decodes it,
 *   against the CPU time of ffmpeg receiving and decoding the same stream
 *   (to a null output), printed as a ratio;
 * - the time from the first RTMP byte the receiver gets to its first
 *   decoded picture: the server's video callback; ffmpeg's first progress
 *   report (written to a FIFO every 5 ms) that counts a picture, which
 *   comes after ffmpeg has probed the stream with its default settings.
 * The publisher reaches either receiver through a relay of this program,
 * which notes when it hands over the first byte. The server and ffmpeg take
 * turns over a few rounds; each figure and ratio is the median and range
 * over the rounds.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <peers/peers.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <util/base.h>

#include "rtmpsvr.h"

static const char *source_path = "/tmp/pavok-rtmpsvr-bench-1080p30.flv";

static double mono_s(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double cpu_s(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* ffmpeg's runs here take a few tens of seconds at most. */
enum { RUN_MS = 180000 };

static int make_source(void)
{
	struct stat st;
	if (stat(source_path, &st) == 0 && st.st_size > 0)
		return 0;
	const char *argv[] = {"/usr/bin/ffmpeg",
			      "-nostdin",
			      "-y",
			      "-f",
			      "lavfi",
			      "-i",
			      "testsrc2=size=1920x1080:rate=30",
			      "-f",
			      "lavfi",
			      "-i",
			      "sine=sample_rate=48000",
			      "-t",
			      "20",
			      "-c:v",
			      "libx264",
			      "-preset",
			      "veryfast",
			      "-b:v",
			      "6M",
			      "-maxrate",
			      "6M",
			      "-bufsize",
			      "12M",
			      "-g",
			      "60",
			      "-pix_fmt",
			      "yuv420p",
			      "-c:a",
			      "aac",
			      "-b:a",
			      "128k",
			      "-f",
			      "flv",
			      source_path,
			      NULL};
	return peers_process_finish(peers_process_start(argv), RUN_MS, NULL) ==
			       0
		       ? 0
		       : -1;
}

static struct peers_process *publish(int port)
{
	char url[128];
	snprintf(url, sizeof(url), "rtmp://127.0.0.1:%d/live/phone", port);
	const char *argv[] = {"/usr/bin/ffmpeg",
			      "-nostdin",
			      "-re",
			      "-i",
			      source_path,
			      "-c",
			      "copy",
			      "-f",
			      "flv",
			      url,
			      NULL};
	return peers_process_start(argv);
}

/* ---- the relay ------------------------------------------------------ */

/* A receiver gets this long to start listening (ffmpeg takes a moment). */
enum { RELAY_CONNECT_MS = 15000, RELAY_BUFFER = 65536 };

struct relay {
	int listener;
	int port;
	int target_port;
	pthread_t thread;
	atomic_int stop;
	/* When the first byte went to the receiver; 0 until then. */
	_Atomic double first_byte_at;
	/* The relay thread's own processor time, set when it ends. */
	double cpu_seconds;
};

static int connect_with_retry(int port)
{
	struct sockaddr_in to = {.sin_family = AF_INET,
				 .sin_port = htons((uint16_t)port)};
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	double deadline = mono_s() + RELAY_CONNECT_MS / 1000.0;
	while (mono_s() < deadline) {
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return -1;
		if (connect(fd, (struct sockaddr *)&to, sizeof(to)) == 0)
			return fd;
		close(fd);
		usleep(5000);
	}
	return -1;
}

static int write_all(int fd, const char *data, ssize_t size)
{
	while (size > 0) {
		ssize_t n = send(fd, data, (size_t)size, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		data += n;
		size -= n;
	}
	return 0;
}

/* Moves what one side has to the other: 0 while both are open. */
static int forward(struct relay *relay, int from, int to, bool to_receiver)
{
	char buffer[RELAY_BUFFER];
	ssize_t n = recv(from, buffer, sizeof(buffer), 0);
	if (n < 0 && errno == EINTR)
		return 0;
	if (n <= 0)
		return -1;
	if (to_receiver && atomic_load(&relay->first_byte_at) == 0)
		atomic_store(&relay->first_byte_at, mono_s());
	return write_all(to, buffer, n);
}

static void relay_serve(struct relay *relay, int publisher)
{
	int receiver = connect_with_retry(relay->target_port);
	if (receiver < 0) {
		fprintf(stderr,
			"relay: the receiver on port %d never listened\n",
			relay->target_port);
		return;
	}
	struct pollfd fds[2] = {{.fd = publisher, .events = POLLIN},
				{.fd = receiver, .events = POLLIN}};
	while (!atomic_load(&relay->stop)) {
		if (poll(fds, 2, 100) < 0 && errno != EINTR)
			break;
		if (fds[0].revents &&
		    forward(relay, publisher, receiver, true) != 0)
			break;
		if (fds[1].revents &&
		    forward(relay, receiver, publisher, false) != 0)
			break;
	}
	close(receiver);
}

static void *relay_thread(void *arg)
{
	struct relay *relay = arg;
	struct pollfd ready = {.fd = relay->listener, .events = POLLIN};
	while (!atomic_load(&relay->stop)) {
		if (poll(&ready, 1, 100) <= 0)
			continue;
		int publisher =
			accept4(relay->listener, NULL, NULL, SOCK_CLOEXEC);
		if (publisher < 0)
			continue;
		relay_serve(relay, publisher);
		close(publisher);
		break; /* one connection a run */
	}
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	relay->cpu_seconds = ts.tv_sec + ts.tv_nsec / 1e9;
	return NULL;
}

static int relay_start(struct relay *relay, int target_port)
{
	memset(relay, 0, sizeof(*relay));
	relay->target_port = target_port;
	relay->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in at = {.sin_family = AF_INET};
	at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t size = sizeof(at);
	if (relay->listener < 0 ||
	    bind(relay->listener, (struct sockaddr *)&at, sizeof(at)) != 0 ||
	    listen(relay->listener, 1) != 0 ||
	    getsockname(relay->listener, (struct sockaddr *)&at, &size) != 0)
		goto fail;
	relay->port = ntohs(at.sin_port);
	if (pthread_create(&relay->thread, NULL, relay_thread, relay) != 0)
		goto fail;
	return 0;
fail:
	if (relay->listener >= 0)
		close(relay->listener);
	return -1;
}

static void relay_stop(struct relay *relay)
{
	atomic_store(&relay->stop, 1);
	pthread_join(relay->thread, NULL);
	close(relay->listener);
}

/* ---- the server ----------------------------------------------------- */

static atomic_long pictures;
static atomic_int ended;
static _Atomic double first_picture_at;

static void on_video(void *data, struct AVFrame *frame, int64_t pts)
{
	(void)data;
	(void)pts;
	if (!frame) {
		atomic_store(&ended, 1);
		return;
	}
	if (atomic_fetch_add(&pictures, 1) == 0)
		atomic_store(&first_picture_at, mono_s());
}

static void on_audio(void *data, struct AVFrame *frame, int64_t pts)
{
	(void)data;
	(void)frame;
	(void)pts;
}

/* The server logs every message at debug level; none is wanted here. */
static void quiet_log(int level, const char *format, va_list args, void *param)
{
	(void)level;
	(void)format;
	(void)args;
	(void)param;
}

struct run {
	double cpu_seconds;
	double first_picture_ms;
	long pictures; /* the server's run only */
};

static int run_ours(struct run *out)
{
	atomic_store(&pictures, 0);
	atomic_store(&ended, 0);
	atomic_store(&first_picture_at, 0);
	int port = peers_free_tcp_port();
	if (startRtmpSvr(port) != 0)
		return -1;
	setFlvMediaCallback(on_video, NULL, on_audio, NULL);
	struct relay relay;
	if (relay_start(&relay, port) != 0) {
		stopSvr();
		return -1;
	}

	double cpu0 = cpu_s();
	int rc = peers_process_finish(publish(relay.port), RUN_MS, NULL);
	double deadline = mono_s() + 30;
	while (!atomic_load(&ended) && mono_s() < deadline)
		usleep(10000);
	relay_stop(&relay);
	out->cpu_seconds = cpu_s() - cpu0 - relay.cpu_seconds;
	setFlvMediaCallback(NULL, NULL, NULL, NULL);
	stopSvr();
	out->first_picture_ms =
		(atomic_load(&first_picture_at) - relay.first_byte_at) * 1000;
	out->pictures = atomic_load(&pictures);
	if (out->pictures == 0 || relay.first_byte_at == 0)
		return -1;
	return rc;
}

/* ffmpeg's progress report names the pictures it has decoded and passed
 * on ("frame=N"): the time of the first report of one or more. The rest is
 * read and dropped until ffmpeg ends. */
static double read_first_picture(int progress, double deadline)
{
	double first = 0;
	char text[4096];
	size_t held = 0;
	struct pollfd ready = {.fd = progress, .events = POLLIN};
	while (mono_s() < deadline) {
		if (poll(&ready, 1, 100) <= 0)
			continue;
		ssize_t n = read(progress, text + held, sizeof(text) - held);
		if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
			break; /* ffmpeg closed it */
		if (n < 0 || first != 0)
			continue;
		held += (size_t)n;
		size_t line = 0;
		char *end;
		while (first == 0 &&
		       (end = memchr(text + line, '\n', held - line))) {
			*end = '\0';
			if (strncmp(text + line, "frame=", 6) == 0 &&
			    atol(text + line + 6) > 0)
				first = mono_s();
			line = (size_t)(end - text) + 1;
		}
		/* an unfinished line waits for the rest; one longer than the
		 * buffer is no report line and is dropped */
		memmove(text, text + line, held - line);
		held -= line;
		if (held == sizeof(text))
			held = 0;
	}
	return first;
}

static int run_ffmpeg(const char *fifo_path, struct run *out)
{
	int port = peers_free_tcp_port();
	char url[128];
	snprintf(url, sizeof(url), "rtmp://127.0.0.1:%d/live/phone", port);
	/* The reader end first, without waiting, so that ffmpeg's open of the
	 * writer end (at its start) does not block. */
	int fifo = open(fifo_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fifo < 0)
		return -1;
	const char *argv[] = {"/usr/bin/ffmpeg",
			      "-nostdin",
			      "-loglevel",
			      "error",
			      "-threads",
			      "1",
			      "-listen",
			      "1",
			      "-timeout",
			      "15",
			      "-i",
			      url,
			      "-map",
			      "0",
			      "-f",
			      "null",
			      "-",
			      "-progress",
			      fifo_path,
			      "-stats_period",
			      "0.005",
			      NULL};
	struct peers_process *listener = peers_process_start(argv);
	struct relay relay;
	if (!listener || relay_start(&relay, port) != 0) {
		close(fifo);
		peers_process_finish(listener, 0, NULL);
		return -1;
	}
	struct peers_process *publisher = publish(relay.port);
	double picture_at = read_first_picture(fifo, mono_s() + 60);
	close(fifo);
	int rc = peers_process_finish(publisher, RUN_MS, NULL);
	if (peers_process_finish(listener, RUN_MS, &out->cpu_seconds) != 0)
		rc = -1;
	relay_stop(&relay);
	if (picture_at == 0 || relay.first_byte_at == 0)
		return -1;
	out->first_picture_ms = (picture_at - relay.first_byte_at) * 1000;
	return rc;
}

enum { ROUNDS = 3 };

static const char *describe(char *text, size_t size, const double *samples,
			    int decimals, const char *unit)
{
	return peers_describe(text, size, peers_summarize(samples, ROUNDS),
			      decimals, unit);
}

int main(void)
{
	signal(SIGPIPE, SIG_IGN);
	if (make_source() != 0) {
		fprintf(stderr, "cannot make %s\n", source_path);
		return 1;
	}
	char *dir = peers_temp_dir("rtmpsvr-bench");
	char fifo_path[4096];
	snprintf(fifo_path, sizeof(fifo_path), "%s/ffmpeg-progress",
		 dir ? dir : "");
	if (!dir || mkfifo(fifo_path, 0600) != 0) {
		fprintf(stderr, "cannot make a FIFO in %s\n",
			dir ? dir : "$TMPDIR");
		return 1;
	}
	base_set_log_handler(quiet_log, NULL);
	initRtmpSvr();

	double ours_cpu[ROUNDS], ref_cpu[ROUNDS], cpu_ratio[ROUNDS];
	double ours_first[ROUNDS], ref_first[ROUNDS];
	long count = 0;
	int status = 0;
	for (int r = 0; r < ROUNDS && status == 0; r++) {
		struct run ours = {0}, ref = {0};
		if (run_ours(&ours) != 0) {
			fprintf(stderr, "publishing to the server failed\n");
			status = 1;
		} else if (run_ffmpeg(fifo_path, &ref) != 0 ||
			   ref.cpu_seconds <= 0) {
			fprintf(stderr, "the ffmpeg reference run failed\n");
			status = 1;
		}
		ours_cpu[r] = ours.cpu_seconds;
		ref_cpu[r] = ref.cpu_seconds;
		cpu_ratio[r] = ours.cpu_seconds / ref.cpu_seconds;
		ours_first[r] = ours.first_picture_ms;
		ref_first[r] = ref.first_picture_ms;
		count = ours.pictures;
	}
	peers_remove_tree(dir);
	free(dir);
	if (status != 0)
		return status;

	char text[128];
	printf("ingest + decode of 20 s 1080p30 at 6 Mbit/s, %d rounds (%ld pictures delivered)\n",
	       ROUNDS, count);
	printf("  server CPU time                      %s\n",
	       describe(text, sizeof(text), ours_cpu, 2, "s"));
	printf("  ffmpeg -threads 1 -listen CPU time   %s\n",
	       describe(text, sizeof(text), ref_cpu, 2, "s"));
	printf("  ratio (server / ffmpeg)              %s\n",
	       describe(text, sizeof(text), cpu_ratio, 2, NULL));
	printf("first RTMP byte to first decoded picture\n");
	printf("  server                               %s\n",
	       describe(text, sizeof(text), ours_first, 1, "ms"));
	printf("  ffmpeg -threads 1 -listen            %s\n",
	       describe(text, sizeof(text), ref_first, 1, "ms"));
	printf("  (ffmpeg's time includes its probing of the stream, at its default\n"
	       "  probe size and analysis duration)\n");
	return 0;
}
