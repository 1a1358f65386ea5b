/*
 * Decodes AAC-ELD audio units to interleaved 16-bit stereo PCM on top of FFmpeg's "aac" decoder.
 * aac_eld_decoder_create allocates the wrapper and opens the codec with a fixed stream
 * configuration. aac_decode_frame then sends one unit and takes back one frame per call, reusing
 * the wrapper's packet and frame. A NULL codec context marks a decoder that failed to open;
 * decoding then returns EINVAL until aac_eld_decoder_free releases everything.
 */
#include "aac_eld_decoder.h"

#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#define ELD_SAMPLES 480

struct aac_eld_decoder {
	raop_logger_t *logger;
	AVCodecContext *ctx;
	AVPacket *packet;
	AVFrame *frame;
};

/* AudioSpecificConfig: ER AAC-ELD, 44100 Hz, two channels, 480 samples. */
static const uint8_t eld_config[4] = {0xF8, 0xE8, 0x50, 0x00};

/* The FFmpeg free calls accept NULL and reset each pointer to NULL, so this can run after a
   partial open and again at free time; the NULL ctx it leaves is what aac_eld_decoder_is_open
   reports. */
static void close_codec(aac_eld_decoder_t *d)
{
	avcodec_free_context(&d->ctx);
	av_packet_free(&d->packet);
	av_frame_free(&d->frame);
}

static int aac_eld_decoder_open(aac_eld_decoder_t *d)
{
	const AVCodec *codec = avcodec_find_decoder_by_name("aac");
	d->packet = av_packet_alloc();
	d->frame = av_frame_alloc();
	d->ctx = codec ? avcodec_alloc_context3(codec) : NULL;
	if (!d->ctx || !d->packet || !d->frame) {
		raop_logger_log(d->logger, RAOP_LOG_DEBUG,
				"aacDecoder open faild!\n");
		close_codec(d);
		return -1;
	}
	/* FFmpeg requires extradata to be followed by zeroed padding; av_mallocz zeroes it, and the
	   buffer is then owned and freed by the context. */
	d->ctx->extradata =
		av_mallocz(sizeof(eld_config) + AV_INPUT_BUFFER_PADDING_SIZE);
	if (!d->ctx->extradata) {
		raop_logger_log(d->logger, RAOP_LOG_DEBUG,
				"Unable to set configRaw\n");
		close_codec(d);
		return -1;
	}
	memcpy(d->ctx->extradata, eld_config, sizeof(eld_config));
	d->ctx->extradata_size = sizeof(eld_config);
	/* The ELD path does not take the rate from the configuration. */
	d->ctx->sample_rate = 44100;
	av_channel_layout_default(&d->ctx->ch_layout, 2);
	if (avcodec_open2(d->ctx, codec, NULL) < 0) {
		raop_logger_log(d->logger, RAOP_LOG_DEBUG,
				"Unable to set configRaw\n");
		close_codec(d);
		return -1;
	}
	raop_logger_log(d->logger, RAOP_LOG_DEBUG,
			"> stream info: channel = %d\tsample_rate = %d\t"
			"frame_size = %d\taot = %d\tbitrate = %d\n",
			d->ctx->ch_layout.nb_channels, d->ctx->sample_rate,
			ELD_SAMPLES, 39, (int)d->ctx->bit_rate);
	return 0;
}

aac_eld_decoder_t *aac_eld_decoder_create(raop_logger_t *logger)
{
	aac_eld_decoder_t *d = calloc(1, sizeof(*d));

	if (!d)
		return NULL;
	d->logger = logger;
	/* The result is ignored: a failed open leaves ctx NULL, so the caller still gets a wrapper,
	   and every later decode returns EINVAL. */
	aac_eld_decoder_open(d);
	return d;
}

void aac_eld_decoder_free(aac_eld_decoder_t *decoder)
{
	if (!decoder)
		return;
	close_codec(decoder);
	free(decoder);
}

int aac_eld_decoder_is_open(const aac_eld_decoder_t *decoder)
{
	return decoder && decoder->ctx;
}

static int16_t to_s16(float v)
{
	/* Scales [-1, 1] to 16-bit with saturation: 0.5 gives 16384, 1.0 gives 32768 and clamps to
	   32767, -1.0 is not above -32768 and gives INT16_MIN, NaN fails both comparisons and gives 0. */
	float s = v * 32768.0f;
	if (!(s > -32768.0f)) /* also NaN */
		return s < 0 ? INT16_MIN : 0;
	if (s >= 32767.0f)
		return INT16_MAX;
	return (int16_t)lrintf(s);
}

int aac_decode_frame(aac_eld_decoder_t *d, const uint8_t *unit, int size,
		     int16_t *pcm, int output_size)
{
	if (!d->ctx)
		return AVERROR(EINVAL);
	/* One frame needs AAC_ELD_FRAME_BYTES: 480 samples × 2 channels × 2 bytes = 1920. */
	if (size <= 0 || output_size < AAC_ELD_FRAME_BYTES)
		return AVERROR(EINVAL);

	/* The decoder reads a little past the end of its input. */
	uint8_t *data = av_malloc((size_t)size + AV_INPUT_BUFFER_PADDING_SIZE);
	if (!data)
		return AVERROR(ENOMEM);
	memcpy(data, unit, (size_t)size);
	memset(data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
	/* On success the packet takes ownership of data, and av_packet_unref below frees it; on
	   failure it is still ours to free. */
	int ret = av_packet_from_data(d->packet, data, size);
	if (ret < 0) {
		av_free(data);
		raop_logger_log(d->logger, RAOP_LOG_ERR,
				"aacDecoder_Fill error : %x", (unsigned)ret);
		return ret;
	}
	ret = avcodec_send_packet(d->ctx, d->packet);
	av_packet_unref(d->packet);
	if (ret < 0) {
		raop_logger_log(d->logger, RAOP_LOG_ERR,
				"aacDecoder_Fill error : %x", (unsigned)ret);
		return ret;
	}
	/* Exactly one frame is expected per unit, so EAGAIN (decoder wants more input) is reported as
	   an error like any other. */
	ret = avcodec_receive_frame(d->ctx, d->frame);
	if (ret == 0 && (d->frame->nb_samples != ELD_SAMPLES ||
			 d->frame->ch_layout.nb_channels != 2 ||
			 d->frame->format != AV_SAMPLE_FMT_FLTP))
		ret = AVERROR_INVALIDDATA;
	if (ret < 0) {
		av_frame_unref(d->frame);
		raop_logger_log(d->logger, RAOP_LOG_ERR,
				"aacDecoder_DecodeFrame error : 0x%x",
				(unsigned)ret);
		return ret;
	}
	/* FLTP is planar, with one float plane per channel; the loop interleaves them into left, right
	   pairs. */
	const float *left = (const float *)d->frame->extended_data[0];
	const float *right = (const float *)d->frame->extended_data[1];
	for (int i = 0; i < ELD_SAMPLES; i++) {
		pcm[2 * i] = to_s16(left[i]);
		pcm[2 * i + 1] = to_s16(right[i]);
	}
	av_frame_unref(d->frame);
	return 0;
}
