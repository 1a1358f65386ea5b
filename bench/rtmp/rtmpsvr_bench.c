/*
 * 20 s of a 1080p30 H.264 stream at 6 Mbit/s with AAC sound, published by
 * ffmpeg in real time (as a phone sends it):
 * - CPU time of this process while the server ingests and decodes it,
 *   against the CPU time of "ffmpeg -listen 1 -i rtmp://... -f null -"
 *   receiving and decoding the same stream, printed as a ratio;
 * - the time from the connection's first byte to the first decoded
 *   picture.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <peers/peers.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

static atomic_long pictures;
static atomic_int ended;
static _Atomic double first_picture_at;
static _Atomic double first_byte_at;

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

/* The server logs the accepted connection just before its first byte is
 * read; the rest of the log is not wanted here. */
static void log_handler(int level, const char *format, va_list args,
			void *param)
{
	(void)level;
	(void)param;
	char text[512];
	vsnprintf(text, sizeof(text), format, args);
	if (strstr(text, "accepted connection from") &&
	    atomic_load(&first_byte_at) == 0)
		atomic_store(&first_byte_at, mono_s());
}

static int run_ours(double *cpu, double *first_ms, long *count)
{
	base_set_log_handler(log_handler, NULL);
	initRtmpSvr();
	int port = peers_free_tcp_port();
	if (startRtmpSvr(port) != 0)
		return -1;
	setFlvMediaCallback(on_video, NULL, on_audio, NULL);

	double cpu0 = cpu_s();
	int rc = peers_process_finish(publish(port), RUN_MS, NULL);
	double deadline = mono_s() + 30;
	while (!atomic_load(&ended) && mono_s() < deadline)
		usleep(10000);
	*cpu = cpu_s() - cpu0;
	setFlvMediaCallback(NULL, NULL, NULL, NULL);
	stopSvr();
	*first_ms =
		(atomic_load(&first_picture_at) - atomic_load(&first_byte_at)) *
		1000;
	*count = atomic_load(&pictures);
	return rc;
}

static int run_ffmpeg(double *cpu)
{
	int port = peers_free_tcp_port();
	char url[128];
	snprintf(url, sizeof(url), "rtmp://127.0.0.1:%d/live/phone", port);
	const char *argv[] = {"/usr/bin/ffmpeg",
			      "-nostdin",
			      "-listen",
			      "1",
			      "-timeout",
			      "15",
			      "-i",
			      url,
			      "-f",
			      "null",
			      "-",
			      NULL};
	struct peers_process *listener = peers_process_start(argv);
	if (!listener)
		return -1;
	/* it accepts a single connection: give it time to listen first */
	usleep(1000000);
	int rc = peers_process_finish(publish(port), RUN_MS, NULL);
	if (peers_process_finish(listener, RUN_MS, cpu) != 0)
		rc = -1;
	return rc;
}

int main(void)
{
	signal(SIGPIPE, SIG_IGN);
	if (make_source() != 0) {
		fprintf(stderr, "cannot make %s\n", source_path);
		return 1;
	}
	double ours_cpu = 0, first_ms = 0, ref_cpu = 0;
	long count = 0;
	if (run_ours(&ours_cpu, &first_ms, &count) != 0 || count == 0) {
		fprintf(stderr, "publishing to the server failed\n");
		return 1;
	}
	if (run_ffmpeg(&ref_cpu) != 0 || ref_cpu <= 0) {
		fprintf(stderr, "the ffmpeg reference run failed\n");
		return 1;
	}
	printf("ingest + decode of 20 s 1080p30 at 6 Mbit/s (%ld pictures delivered)\n",
	       count);
	printf("  server CPU time          %.2f s\n", ours_cpu);
	printf("  ffmpeg -listen CPU time  %.2f s\n", ref_cpu);
	printf("  ratio (server / ffmpeg)  %.2f\n", ours_cpu / ref_cpu);
	printf("first RTMP byte to first decoded picture: %.1f ms\n", first_ms);
	return 0;
}
