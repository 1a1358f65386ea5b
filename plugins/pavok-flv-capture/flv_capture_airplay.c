/* The AirPlay road: mirrored H.264 is decoded here, held in a queue and
 * handed to the core by a pacing thread when it is due; the sender's sound
 * is scaled by its volume, queued and played through SDL at its due time
 * (it never reaches the core). Due times are on the core's monotonic clock,
 * through the mapping that the first mirrored picture sets. */
#include "flv_capture_airplay.h"
#include "flv_capture_log.h"
#include "flv_capture_output.h"
#include "flv_capture_pipe.h"

#include <raop_server.h>

/* the core's headers bring their own SIMD shims: SDL must not pull in the
 * compiler's intrinsics beside them */
#define SDL_DISABLE_MMINTRIN_H
#define SDL_DISABLE_XMMINTRIN_H
#define SDL_DISABLE_EMMINTRIN_H
#define SDL_DISABLE_PMMINTRIN_H
#define SDL_DISABLE_IMMINTRIN_H
#define SDL_DISABLE_MM3DNOW_H
#include <SDL.h>
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct frame_node {
	AVFrame *frame; /* pts: due time in microseconds; -1 ends a stream */
	struct frame_node *next;
};

struct pcm_chunk {
	int16_t *samples;
	int length; /* bytes; 0 ends a stream */
	int64_t due_us;
	bool unmapped; /* no mirror mapping: plays as it comes */
	struct pcm_chunk *next;
};

struct flv_capture_airplay {
	/* decoder, opened by the first mirrored picture; used on the mirror
	 * thread only */
	const AVCodec *codec;
	AVCodecContext *decoder;
	AVCodecParserContext *parser;
	AVPacket *packet;
	AVFrame *decoded;
	bool decoder_open;

	/* the sender's presentation times on the monotonic clock; 0 unset */
	pthread_mutex_t clock_mutex;
	uint64_t wall_base_us;
	uint64_t first_pts_us;

	pthread_mutex_t frame_mutex;
	pthread_cond_t frame_cond;
	struct frame_node *frame_first, *frame_last;
	int frame_count;
	bool aborted; /* under frame_mutex */

	pthread_mutex_t pcm_mutex;
	struct pcm_chunk *pcm_first, *pcm_last;
	int pcm_count;

	/* the pacing thread's wait for an early picture, woken by destroy */
	pthread_mutex_t pace_mutex;
	pthread_cond_t pace_cond; /* on CLOCK_MONOTONIC */
	pthread_t thread;
	bool thread_started;

	/* audio thread only (and destroy, after the receiver is gone) */
	bool sdl_open;
	bool sdl_initialised;
};

static int64_t now_us(const struct flv_capture_context *ctx)
{
	return (int64_t)(ctx->clock_ns() / 1000);
}

/* ---- queues -------------------------------------------------------------- */

static void free_chunk(struct pcm_chunk *chunk)
{
	free(chunk->samples);
	free(chunk);
}

void flv_capture_airplay_queue_picture(struct flv_capture_context *ctx,
				       AVFrame *frame)
{
	struct flv_capture_airplay *ap = ctx->airplay;
	struct frame_node *node = malloc(sizeof(*node));
	if (!node) {
		av_frame_free(&frame);
		return;
	}
	node->frame = frame;
	node->next = NULL;
	struct frame_node *dropped = NULL;
	pthread_mutex_lock(&ap->frame_mutex);
	/* A full queue loses its oldest picture; end markers stay. */
	if (ap->frame_count >= FLV_CAPTURE_AIRPLAY_MAX_PICTURES) {
		struct frame_node **link = &ap->frame_first, *prev = NULL;
		while ((*link)->next && (*link)->frame->pts == -1) {
			prev = *link;
			link = &(*link)->next;
		}
		dropped = *link;
		*link = dropped->next;
		if (ap->frame_last == dropped)
			ap->frame_last = prev;
		ap->frame_count--;
	}
	if (ap->frame_last)
		ap->frame_last->next = node;
	else
		ap->frame_first = node;
	ap->frame_last = node;
	ap->frame_count++;
	pthread_cond_signal(&ap->frame_cond);
	pthread_mutex_unlock(&ap->frame_mutex);
	if (dropped) {
		av_frame_free(&dropped->frame);
		free(dropped);
	}
}

/* 1 with a frame, -1 when aborted. */
static int frame_get(struct flv_capture_airplay *ap, AVFrame **frame)
{
	pthread_mutex_lock(&ap->frame_mutex);
	while (!ap->aborted && !ap->frame_first)
		pthread_cond_wait(&ap->frame_cond, &ap->frame_mutex);
	if (ap->aborted) {
		pthread_mutex_unlock(&ap->frame_mutex);
		return -1;
	}
	struct frame_node *node = ap->frame_first;
	ap->frame_first = node->next;
	if (!ap->frame_first)
		ap->frame_last = NULL;
	ap->frame_count--;
	pthread_mutex_unlock(&ap->frame_mutex);
	*frame = node->frame;
	free(node);
	return 1;
}

static bool frame_queue_aborted(struct flv_capture_airplay *ap)
{
	pthread_mutex_lock(&ap->frame_mutex);
	bool aborted = ap->aborted;
	pthread_mutex_unlock(&ap->frame_mutex);
	return aborted;
}

static void pcm_put(struct flv_capture_airplay *ap, struct pcm_chunk *chunk)
{
	struct pcm_chunk *dropped = NULL;
	chunk->next = NULL;
	pthread_mutex_lock(&ap->pcm_mutex);
	if (ap->pcm_count >= FLV_CAPTURE_AIRPLAY_MAX_CHUNKS) {
		dropped = ap->pcm_first;
		ap->pcm_first = dropped->next;
		if (!ap->pcm_first)
			ap->pcm_last = NULL;
		ap->pcm_count--;
	}
	if (ap->pcm_last)
		ap->pcm_last->next = chunk;
	else
		ap->pcm_first = chunk;
	ap->pcm_last = chunk;
	ap->pcm_count++;
	pthread_mutex_unlock(&ap->pcm_mutex);
	if (dropped)
		free_chunk(dropped);
}

/* Unlinks the first chunk; pcm_mutex held. */
static struct pcm_chunk *pcm_take_locked(struct flv_capture_airplay *ap)
{
	struct pcm_chunk *chunk = ap->pcm_first;
	ap->pcm_first = chunk->next;
	if (!ap->pcm_first)
		ap->pcm_last = NULL;
	ap->pcm_count--;
	return chunk;
}

/* ---- sound ---------------------------------------------------------------- */

/*
 * SDL's thread asks for the next block. It never waits: a chunk not yet due
 * stays queued and the block is silence, so the device keeps running and
 * closing it never hangs. Chunks already too late (and end markers) are
 * passed over together, so one stall does not cost a block of silence for
 * every chunk it made late.
 */
void flv_capture_airplay_playback(void *userdata, uint8_t *stream, int length)
{
	struct flv_capture_context *ctx = userdata;
	struct flv_capture_airplay *ap = ctx->airplay;
	struct pcm_chunk *play = NULL, *late = NULL;

	memset(stream, 0, (size_t)length);
	pthread_mutex_lock(&ap->pcm_mutex);
	int64_t now = now_us(ctx);
	while (ap->pcm_first) {
		struct pcm_chunk *chunk = ap->pcm_first;
		int64_t diff = chunk->due_us - now;
		if (chunk->length > 0 &&
		    (chunk->unmapped ||
		     diff >= -FLV_CAPTURE_AIRPLAY_WINDOW_US)) {
			if (chunk->unmapped ||
			    diff < FLV_CAPTURE_AIRPLAY_WINDOW_US)
				play = pcm_take_locked(ap);
			break;
		}
		chunk = pcm_take_locked(ap);
		chunk->next = late;
		late = chunk;
	}
	pthread_mutex_unlock(&ap->pcm_mutex);

	if (play) {
		/* the format named: the device-bound form mixes nothing while
		 * no device is open */
		SDL_MixAudioFormat(
			stream, (const Uint8 *)play->samples, AUDIO_S16LSB,
			(Uint32)(play->length < length ? play->length : length),
			SDL_MIX_MAXVOLUME);
		free_chunk(play);
	}
	while (late) {
		struct pcm_chunk *next = late->next;
		free_chunk(late);
		late = next;
	}
}

/* SDL's audio brings up its event subsystem, which by default catches
 * SIGINT and SIGTERM and turns them into a quit event only an SDL program
 * reads: the host would no longer stop on either. A plug-in leaves its
 * host's signals alone, so the handlers are off for this initialisation
 * and the host's own choice is put back afterwards. */
static int sdl_init_without_signal_handlers(Uint32 subsystems)
{
	const char *before = SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
	char *kept = before ? strdup(before) : NULL;
	SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, "1",
				SDL_HINT_OVERRIDE);
	const int result = SDL_Init(subsystems);
	if (kept)
		SDL_SetHintWithPriority(SDL_HINT_NO_SIGNAL_HANDLERS, kept,
					SDL_HINT_OVERRIDE);
	else
		SDL_ResetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
	free(kept);
	return result;
}

static void sdl_audio_open(struct flv_capture_context *ctx)
{
	struct flv_capture_airplay *ap = ctx->airplay;
	SDL_AudioSpec spec = {
		.freq = 44100,
		.format = AUDIO_S16LSB,
		.channels = 2,
		.samples = 480,
		.callback = flv_capture_airplay_playback,
		.userdata = ctx,
	};
	if (sdl_init_without_signal_handlers(SDL_INIT_TIMER | SDL_INIT_AUDIO) !=
	    0) {
		printf("SDL_OpenAudio err=%s\n", SDL_GetError());
		fflush(stdout);
		return;
	}
	ap->sdl_initialised = true;
	if (SDL_OpenAudio(&spec, NULL) != 0) {
		printf("SDL_OpenAudio err=%s\n", SDL_GetError());
		fflush(stdout);
		return;
	}
	SDL_PauseAudio(0);
}

static void sdl_audio_close(struct flv_capture_airplay *ap)
{
	if (!ap->sdl_open)
		return;
	if (ap->sdl_initialised) {
		/* waits for a running callback */
		SDL_CloseAudio();
		SDL_QuitSubSystem(SDL_INIT_TIMER | SDL_INIT_AUDIO);
	}
	/* With nothing else of SDL in use, also what it set up on the side
	 * (its D-Bus link), after a failed start too. */
	if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0)
		SDL_Quit();
	/* SDL keeps per-thread data (its error text) on the thread that
	 * called it: the receiver's audio thread ends after this. */
	SDL_TLSCleanup();
	ap->sdl_initialised = false;
	ap->sdl_open = false;
}

void *audio_init(void *context)
{
	struct flv_capture_context *ctx = context;
	float *volume = malloc(sizeof(*volume));
	if (volume)
		*volume = 1.0f;
	/* Tried once per audio stream: a device that cannot open leaves
	 * the sound unheard, the pictures unaffected. */
	if (!ctx->airplay->sdl_open) {
		sdl_audio_open(ctx);
		ctx->airplay->sdl_open = true;
	}
	return volume;
}

void audio_set_volume(void *context, void *handle, float volume_db)
{
	(void)context;
	if (handle)
		*(float *)handle = powf(10.0f, volume_db * 0.05f);
}

void audio_process(void *context, void *handle, const audio_frame_t *frame)
{
	struct flv_capture_context *ctx = context;
	struct flv_capture_airplay *ap = ctx->airplay;
	if (!frame || !frame->samples || frame->sample_count <= 0)
		return;
	float volume = handle ? *(float *)handle : 1.0f;

	struct pcm_chunk *chunk = calloc(1, sizeof(*chunk));
	int16_t *samples = malloc((size_t)frame->sample_count * 2);
	if (!chunk || !samples) {
		free(chunk);
		free(samples);
		return;
	}
	/* the factor is at most 1: truncation toward zero never overflows */
	for (int i = 0; i < frame->sample_count; i++)
		samples[i] = (int16_t)((float)frame->samples[i] * volume);

	pthread_mutex_lock(&ap->clock_mutex);
	uint64_t base = ap->wall_base_us, first = ap->first_pts_us;
	pthread_mutex_unlock(&ap->clock_mutex);
	chunk->samples = samples;
	chunk->length = frame->sample_count * 2;
	/* Sound without mirroring has no mapping to the local clock: it
	 * plays in order as it comes. */
	chunk->unmapped = base == 0;
	chunk->due_us = (int64_t)(frame->pts + base - first);
	pcm_put(ap, chunk);
}

void audio_destroy(void *context, void *handle)
{
	struct flv_capture_context *ctx = context;
	free(handle);
	FLV_LOG(LOG_INFO, "audio_destroy");
	struct pcm_chunk *end = calloc(1, sizeof(*end));
	if (end) {
		end->due_us = -1;
		pcm_put(ctx->airplay, end);
	}
	sdl_audio_close(ctx->airplay);
}

/* ---- pictures ------------------------------------------------------------- */

static void close_decoder(struct flv_capture_airplay *ap)
{
	av_frame_free(&ap->decoded);
	av_packet_free(&ap->packet);
	if (ap->parser)
		av_parser_close(ap->parser);
	ap->parser = NULL;
	avcodec_free_context(&ap->decoder);
	ap->decoder_open = false;
}

static bool open_decoder(struct flv_capture_airplay *ap)
{
	ap->codec = avcodec_find_decoder(AV_CODEC_ID_H264);
	if (!ap->codec) {
		FLV_LOG(LOG_ERROR,
			"[FLV-CAPTURE]AV_CODEC_ID_H264 Codec not found");
		return false;
	}
	ap->decoder = avcodec_alloc_context3(ap->codec);
	if (!ap->decoder) {
		FLV_LOG(LOG_ERROR,
			"[FLV-CAPTURE]Could not allocate video codec context");
		return false;
	}
	ap->parser = av_parser_init(AV_CODEC_ID_H264);
	if (!ap->parser) {
		FLV_LOG(LOG_ERROR, "parser not found\n");
		goto fail;
	}
	/* Every mirrored picture is one whole access unit: the parser hands
	 * it on at once instead of holding it until the next one starts. */
	ap->parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
	ap->decoder->thread_count = 1;
	if (avcodec_open2(ap->decoder, ap->codec, NULL) < 0) {
		FLV_LOG(LOG_ERROR, "[FLV-CAPTURE]Could not open codec");
		goto fail;
	}
	ap->packet = av_packet_alloc();
	if (!ap->packet) {
		FLV_LOG(LOG_DEBUG, "[FLV-CAPTURE]av_malloc avpkt error");
		goto fail;
	}
	ap->decoded = av_frame_alloc();
	if (!ap->decoded) {
		FLV_LOG(LOG_DEBUG, "[FLV-CAPTURE]av_frame_alloc error");
		goto fail;
	}
	ap->decoder_open = true;
	return true;
fail:
	close_decoder(ap);
	return false;
}

/* Decodes the parser's packet and queues a copy of each picture with its
 * due time; false on a decoding error. */
static bool decode_packet(struct flv_capture_context *ctx, int64_t due_us)
{
	struct flv_capture_airplay *ap = ctx->airplay;
	ap->packet->pts = ap->packet->dts = due_us;
	if (avcodec_send_packet(ap->decoder, ap->packet) < 0) {
		FLV_LOG(LOG_DEBUG, "[FLV-CAPTURE]video_process decode error");
		return false;
	}
	while (avcodec_receive_frame(ap->decoder, ap->decoded) == 0) {
		AVFrame *copy = av_frame_alloc();
		if (copy) {
			copy->width = ap->decoded->width;
			copy->height = ap->decoded->height;
			copy->format = ap->decoded->format;
			if (av_frame_get_buffer(copy, 32) < 0 ||
			    av_frame_copy(copy, ap->decoded) < 0) {
				av_frame_free(&copy);
			} else {
				/* the due time of the packet it came from */
				copy->pts = ap->decoded->pts != AV_NOPTS_VALUE
						    ? ap->decoded->pts
						    : due_us;
				flv_capture_airplay_queue_picture(ctx, copy);
			}
		}
		av_frame_unref(ap->decoded);
	}
	return true;
}

void video_process(void *context, mirror_frame_t *frame)
{
	struct flv_capture_context *ctx = context;
	struct flv_capture_airplay *ap = ctx->airplay;
	if (!frame)
		return;
	uint8_t *data = frame->data;
	frame->data = NULL;
	if (!data || frame->data_len <= 0 ||
	    (!ap->decoder_open && !open_decoder(ap))) {
		free(data);
		return;
	}

	uint64_t pts = frame->pts, now = (uint64_t)now_us(ctx);
	pthread_mutex_lock(&ap->clock_mutex);
	if (ap->first_pts_us == 0)
		ap->first_pts_us = pts;
	if (ap->wall_base_us == 0)
		ap->wall_base_us = now;
	if (pts < ap->first_pts_us) {
		/* the sender restarted its clock */
		ap->first_pts_us = pts;
		ap->wall_base_us = now;
	}
	int64_t due = (int64_t)(ap->wall_base_us + (pts - ap->first_pts_us));
	pthread_mutex_unlock(&ap->clock_mutex);

	size_t size = (size_t)frame->data_len;
	uint8_t *padded = calloc(1, size + AV_INPUT_BUFFER_PADDING_SIZE);
	if (!padded) {
		free(data);
		return;
	}
	memcpy(padded, data, size);
	free(data);

	const uint8_t *in = padded;
	while (size > 0) {
		int used = av_parser_parse2(ap->parser, ap->decoder,
					    &ap->packet->data,
					    &ap->packet->size, in, (int)size,
					    AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
		if (used < 0) {
			FLV_LOG(LOG_DEBUG, "Error while parsing\n");
			break;
		}
		in += used;
		size -= (size_t)used;
		if (ap->packet->size > 0 && !decode_packet(ctx, due))
			break;
		if (used == 0 && ap->packet->size == 0)
			break;
	}
	free(padded);
}

void video_destroy(void *context)
{
	struct flv_capture_context *ctx = context;
	AVFrame *end = av_frame_alloc();
	if (!end)
		return;
	end->pts = -1;
	flv_capture_airplay_queue_picture(ctx, end);
}

/* ---- pacing ---------------------------------------------------------------- */

/* Waits wait_us on the monotonic clock, or until destroy wakes it. */
static void pace_wait(struct flv_capture_airplay *ap, int64_t wait_us)
{
	struct timespec deadline;
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	int64_t ns = deadline.tv_nsec + (wait_us % 1000000) * 1000;
	deadline.tv_sec += (time_t)(wait_us / 1000000 + ns / 1000000000);
	deadline.tv_nsec = (long)(ns % 1000000000);
	pthread_mutex_lock(&ap->pace_mutex);
	while (!frame_queue_aborted(ap) &&
	       pthread_cond_timedwait(&ap->pace_cond, &ap->pace_mutex,
				      &deadline) == 0)
		; /* woken early (or spuriously): look again */
	pthread_mutex_unlock(&ap->pace_mutex);
}

void airplay_capture_onVideoFrame(struct flv_capture_context *ctx,
				  const AVFrame *frame, int64_t pts_us)
{
	if (!frame)
		return;
	flv_capture_write_state(ctx, FLV_CAPTURE_STATE_PICTURES);
	bool size_changed = false;
	flv_capture_output_picture(ctx, frame, (uint64_t)pts_us * 1000,
				   &size_changed);
	if (size_changed) {
		FLV_LOG(LOG_DEBUG,
			"[FLV-CAPTURE]airplay_capture_onVideoFrame sizeChanged "
			"with=%d, height=%d",
			ctx->conv_width, ctx->conv_height);
		flv_capture_write_landscape(ctx);
	}
}

/* Holds an early picture until it is due on the context's clock, or until
 * destroy comes: the wait is for an absolute deadline, so a wake-up before
 * it (a picture queued, a spurious wake) waits again for the rest. */
static void wait_until_due(struct flv_capture_context *ctx, int64_t due_us)
{
	struct flv_capture_airplay *ap = ctx->airplay;
	int64_t early = due_us - now_us(ctx);
	while (early >= FLV_CAPTURE_AIRPLAY_WINDOW_US &&
	       !frame_queue_aborted(ap)) {
		pace_wait(ap, early);
		early = due_us - now_us(ctx);
	}
}

static void *airplay_capture_videoThread(void *arg)
{
	struct flv_capture_context *ctx = arg;
	struct flv_capture_airplay *ap = ctx->airplay;
	AVFrame *frame;

	while (frame_get(ap, &frame) > 0) {
		if (frame->pts == -1) {
			/* the next stream maps its clock afresh */
			pthread_mutex_lock(&ap->clock_mutex);
			ap->wall_base_us = ap->first_pts_us = 0;
			pthread_mutex_unlock(&ap->clock_mutex);
			av_frame_free(&frame);
			continue;
		}
		/* On time: shown at once. Early: held until due, then shown
		 * however long the wait took. More than the window late:
		 * dropped (said at debug level, so that drops can be told from
		 * losses). */
		const int64_t diff = frame->pts - now_us(ctx);
		if (diff >= FLV_CAPTURE_AIRPLAY_WINDOW_US) {
			wait_until_due(ctx, frame->pts);
			FLV_LOG(LOG_DEBUG, "[FLV-CAPTURE] early start "
					   "airplay_capture_onVideoFrame");
			if (!frame_queue_aborted(ap))
				airplay_capture_onVideoFrame(ctx, frame,
							     frame->pts);
		} else if (diff >= -FLV_CAPTURE_AIRPLAY_WINDOW_US) {
			airplay_capture_onVideoFrame(ctx, frame, frame->pts);
		} else {
			FLV_LOG(LOG_DEBUG,
				"[FLV-CAPTURE] airplay picture due at %" PRId64
				" us dropped, %" PRId64 " us late",
				(int64_t)frame->pts, -diff);
		}
		av_frame_free(&frame);
	}
	return NULL;
}

/* ---- the source's side ------------------------------------------------------
 */

bool flv_capture_airplay_clock_mapping(struct flv_capture_context *ctx,
				       uint64_t *wall_base_us,
				       uint64_t *first_pts_us)
{
	struct flv_capture_airplay *ap = ctx->airplay;
	pthread_mutex_lock(&ap->clock_mutex);
	*wall_base_us = ap->wall_base_us;
	*first_pts_us = ap->first_pts_us;
	pthread_mutex_unlock(&ap->clock_mutex);
	return *wall_base_us != 0;
}

bool flv_capture_airplay_start(struct flv_capture_context *ctx)
{
	struct flv_capture_airplay *ap = calloc(1, sizeof(*ap));
	if (!ap)
		return false;
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_mutex_init(&ap->clock_mutex, NULL);
	pthread_mutex_init(&ap->frame_mutex, NULL);
	pthread_cond_init(&ap->frame_cond, NULL);
	pthread_mutex_init(&ap->pcm_mutex, NULL);
	pthread_mutex_init(&ap->pace_mutex, NULL);
	pthread_cond_init(&ap->pace_cond, &attr);
	pthread_condattr_destroy(&attr);
	ctx->airplay = ap;
	if (pthread_create(&ap->thread, NULL, airplay_capture_videoThread,
			   ctx) != 0) {
		flv_capture_airplay_stop(ctx);
		return false;
	}
	ap->thread_started = true;
	return true;
}

void flv_capture_airplay_stop(struct flv_capture_context *ctx)
{
	struct flv_capture_airplay *ap = ctx->airplay;
	if (!ap)
		return;
	sdl_audio_close(ap);

	pthread_mutex_lock(&ap->frame_mutex);
	ap->aborted = true;
	pthread_cond_broadcast(&ap->frame_cond);
	pthread_mutex_unlock(&ap->frame_mutex);
	pthread_mutex_lock(&ap->pace_mutex);
	pthread_cond_broadcast(&ap->pace_cond);
	pthread_mutex_unlock(&ap->pace_mutex);
	if (ap->thread_started)
		pthread_join(ap->thread, NULL);

	while (ap->frame_first) {
		struct frame_node *node = ap->frame_first;
		ap->frame_first = node->next;
		av_frame_free(&node->frame);
		free(node);
	}
	while (ap->pcm_first)
		free_chunk(pcm_take_locked(ap));
	close_decoder(ap);
	pthread_mutex_destroy(&ap->clock_mutex);
	pthread_mutex_destroy(&ap->frame_mutex);
	pthread_cond_destroy(&ap->frame_cond);
	pthread_mutex_destroy(&ap->pcm_mutex);
	pthread_mutex_destroy(&ap->pace_mutex);
	pthread_cond_destroy(&ap->pace_cond);
	free(ap);
	ctx->airplay = NULL;
}

bool flv_capture_airplay_create(struct flv_capture_context *ctx)
{
	if (!flv_capture_airplay_start(ctx))
		return false;
	ctx->receiver = raop_server_init(ctx, audio_init, audio_set_volume,
					 audio_process, audio_destroy,
					 video_process, video_destroy);
	if (!ctx->receiver) {
		flv_capture_airplay_stop(ctx);
		return false;
	}
	return true;
}

void flv_capture_airplay_destroy(struct flv_capture_context *ctx)
{
	/* the receiver first: its streams end and call back into here */
	raop_server_free(ctx->receiver);
	ctx->receiver = NULL;
	flv_capture_airplay_stop(ctx);
}
