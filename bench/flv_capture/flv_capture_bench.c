/*
 * Per-frame cost of the RTMP road's picture output at 1080p: conversion of
 * a decoded I420 picture to RGBA and its hand-over to the core (which
 * copies it into the source's cache; the frame is then taken back out, as
 * the core's video thread does). Printed as ratios against memcpy of the
 * same RGBA bytes and against libyuv's I420-to-RGBA conversion alone.
 */
#include "flv_capture_output.h"

#include <core_harness.h>
#include <libavutil/frame.h>
#include <libyuv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <util/base.h>
#include <util/platform.h>

#define WIDTH 1920
#define HEIGHT 1080
#define ROUNDS 300

static const char *bench_name(void *unused)
{
	(void)unused;
	return "bench async source";
}
static void *bench_create(obs_data_t *settings, obs_source_t *source)
{
	(void)settings;
	return source;
}
static void bench_destroy(void *data)
{
	(void)data;
}
static struct obs_source_info bench_source = {
	.id = "flv_capture_bench_source",
	.type = OBS_SOURCE_TYPE_INPUT,
	.output_flags = OBS_SOURCE_ASYNC_VIDEO,
	.get_name = bench_name,
	.create = bench_create,
	.destroy = bench_destroy,
};

static void quiet(int level, const char *format, va_list args, void *p)
{
	(void)p;
	if (level <= LOG_ERROR)
		vfprintf(stderr, format, args), fputc('\n', stderr);
}

static double per_frame_ms(uint64_t start)
{
	return (double)(os_gettime_ns() - start) / 1e6 / ROUNDS;
}

int main(void)
{
	base_set_log_handler(quiet, NULL);
	struct core_harness_config cfg = {.width = 320, .height = 240};
	if (!core_harness_start(&cfg))
		return 1;
	obs_register_source(&bench_source);
	obs_source_t *source = obs_source_create_private(
		"flv_capture_bench_source", "bench", NULL);

	AVFrame *picture = av_frame_alloc();
	picture->width = WIDTH;
	picture->height = HEIGHT;
	picture->format = AV_PIX_FMT_YUV420P;
	av_frame_get_buffer(picture, 0);
	for (int p = 0; p < 3; p++) {
		int rows = p ? HEIGHT / 2 : HEIGHT;
		for (int y = 0; y < rows; y++)
			for (int x = 0; x < picture->linesize[p]; x++)
				picture->data[p][y * picture->linesize[p] + x] =
					(uint8_t)(x * 7 + y * 3 + p * 50);
	}
	size_t rgba_size = (size_t)WIDTH * HEIGHT * 4;
	uint8_t *a = malloc(rgba_size), *b = malloc(rgba_size);
	memset(a, 1, rgba_size);
	memset(b, 2, rgba_size);

	struct flv_capture_context ctx = {.source = source};
	bool changed = false;
	/* warm up: configure once, as a running stream has */
	flv_capture_output_picture(&ctx, picture, os_gettime_ns(), &changed);
	obs_source_release_frame(source, obs_source_get_frame(source));

	uint64_t t = os_gettime_ns();
	for (int i = 0; i < ROUNDS; i++) {
		flv_capture_output_picture(&ctx, picture, os_gettime_ns(),
					   &changed);
		obs_source_release_frame(source, obs_source_get_frame(source));
	}
	double ours = per_frame_ms(t);

	t = os_gettime_ns();
	for (int i = 0; i < ROUNDS; i++) {
		memcpy(i & 1 ? a : b, i & 1 ? b : a, rgba_size);
		__asm__ volatile("" : : "r"(a), "r"(b) : "memory");
	}
	double copy = per_frame_ms(t);

	t = os_gettime_ns();
	for (int i = 0; i < ROUNDS; i++) {
		I420ToABGR(picture->data[0], picture->linesize[0],
			   picture->data[1], picture->linesize[1],
			   picture->data[2], picture->linesize[2], a, WIDTH * 4,
			   WIDTH, HEIGHT);
		__asm__ volatile("" : : "r"(a) : "memory");
	}
	double yuv = per_frame_ms(t);

	printf("1080p picture, %d rounds\n", ROUNDS);
	printf("conversion + hand-over: %.3f ms/frame\n", ours);
	printf("memcpy of the RGBA bytes: %.3f ms/frame  (ratio %.2f)\n", copy,
	       ours / copy);
	printf("libyuv I420ToABGR alone: %.3f ms/frame  (ratio %.2f)\n", yuv,
	       ours / yuv);

	flv_capture_free_conversion(&ctx);
	av_frame_free(&picture);
	free(a);
	free(b);
	obs_source_release(source);
	return core_harness_stop() == 0 ? 0 : 1;
}
