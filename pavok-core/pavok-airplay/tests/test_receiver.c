/*
 * A receiver core on a system-chosen port for the python phone tests.
 *   airplay_test_receiver [IDLE_TIMEOUT_MS [REQUEST_DEADLINE_MS]]
 * (a negative value keeps the receiver's own setting)
 * Prints "PORT <n>" first, then one line per log message ("LOG <level>
 * <text>") and per callback ("CALLBACK <name>"). Stops and exits when its
 * standard input closes.
 *
 * With AIRPLAY_MEDIA_DIR set, each mirrored picture is written to
 * "video-<n>.h264" there and told as "VIDEO <n> <nal type> <length> <pts>
 * <width> <height>", and the sound is appended to "audio.pcm" and told as
 * "AUDIO <n> <pts> <sample count>".
 */
#include "raop_receiver.h"

#include <pthread.h>
#include <stdio.h>
#include <inttypes.h>
#include <stdlib.h>
#include <unistd.h>

static const char *media_dir;
static unsigned video_count, audio_count;

static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;

static void print_line(const char *kind, int level, const char *text)
{
	pthread_mutex_lock(&out_lock);
	if (level >= 0)
		printf("%s %d %s\n", kind, level, text);
	else
		printf("%s %s\n", kind, text);
	fflush(stdout);
	pthread_mutex_unlock(&out_lock);
}

static void on_log(void *context, int level, const char *text)
{
	(void)context;
	print_line("LOG", level, text);
}

static void *audio_init(void *context)
{
	(void)context;
	print_line("CALLBACK", -1, "audio_init");
	return (void *)1;
}

static void audio_process(void *context, void *handle,
			  const audio_frame_t *frame)
{
	(void)context, (void)handle;
	if (!media_dir)
		return;
	char path[4096], line[128];
	snprintf(path, sizeof(path), "%s/audio.pcm", media_dir);
	FILE *f = fopen(path, "ab");
	if (f) {
		fwrite(frame->samples, 2, (size_t)frame->sample_count, f);
		fclose(f);
	}
	snprintf(line, sizeof(line), "AUDIO %u %" PRIu64 " %d", audio_count++,
		 frame->pts, frame->sample_count);
	print_line(line, -1, "");
}

static void audio_set_volume(void *context, void *handle, float volume)
{
	(void)context, (void)handle;
	char text[64];
	snprintf(text, sizeof(text), "audio_set_volume %.1f", volume);
	print_line("CALLBACK", -1, text);
}

static void audio_flush(void *context, void *handle)
{
	(void)context, (void)handle;
	print_line("CALLBACK", -1, "audio_flush");
}

static void audio_destroy(void *context, void *handle)
{
	(void)context, (void)handle;
	print_line("CALLBACK", -1, "audio_destroy");
}

static void video_process(void *context, mirror_frame_t *frame)
{
	(void)context;
	if (media_dir) {
		char path[4096], line[160];
		unsigned n = video_count++;
		snprintf(path, sizeof(path), "%s/video-%05u.h264", media_dir,
			 n);
		FILE *f = fopen(path, "wb");
		if (f) {
			fwrite(frame->data, 1, (size_t)frame->data_len, f);
			fclose(f);
		}
		snprintf(line, sizeof(line), "VIDEO %u %d %d %" PRIu64 " %d %d",
			 n, frame->nal_type, frame->data_len, frame->pts,
			 frame->width, frame->height);
		print_line(line, -1, "");
	}
	free(frame->data);
}

static void video_destroy(void *context)
{
	(void)context;
	print_line("CALLBACK", -1, "video_destroy");
}

int main(int argc, char **argv)
{
	raop_callbacks_t callbacks = {
		.audio_init = audio_init,
		.audio_process = audio_process,
		.audio_destroy = audio_destroy,
		.video_process = video_process,
		.video_destroy = video_destroy,
		.audio_flush = audio_flush,
		.audio_set_volume = audio_set_volume,
	};
	static const uint8_t hw_addr[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

	media_dir = getenv("AIRPLAY_MEDIA_DIR");
	raop_receiver_t *receiver =
		raop_receiver_init(RAOP_RECEIVER_MAX_CONNECTIONS, &callbacks);
	if (!receiver) {
		fprintf(stderr, "receiver not created\n");
		return 1;
	}
	raop_receiver_set_log_callback(receiver, on_log, NULL);
	raop_receiver_set_log_level(receiver, RAOP_LOG_DEBUG);
	if (argc > 1 && atoi(argv[1]) >= 0)
		raop_receiver_set_idle_timeout(receiver, atoi(argv[1]));
	if (argc > 2 && atoi(argv[2]) >= 0)
		raop_receiver_set_request_deadline(receiver, atoi(argv[2]));
	raop_receiver_set_hw_addr(receiver, hw_addr, sizeof(hw_addr));
	uint16_t port = 0;
	if (raop_receiver_start(receiver, &port) != 1) {
		fprintf(stderr, "receiver not started\n");
		raop_receiver_destroy(receiver);
		return 1;
	}
	pthread_mutex_lock(&out_lock);
	printf("PORT %u\n", port);
	fflush(stdout);
	pthread_mutex_unlock(&out_lock);

	char buf[64];
	while (read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
	}
	raop_receiver_stop(receiver);
	raop_receiver_destroy(receiver);
	print_line("EXIT", -1, "done");
	return 0;
}
