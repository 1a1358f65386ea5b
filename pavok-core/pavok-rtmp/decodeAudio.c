/*
 * Decode threads over the FLV byte queues: FFmpeg's FLV demuxer reads the
 * queued tags through a custom reader. Sound always travels this way;
 * pictures only in the byte-stream mode. A stream that ended is decoded to
 * its last frame.
 */
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>

#include "rtmpsvr_internal.h"

#define FLV_READ_BUFFER_SIZE 131072
#define FLV_FLAG_AUDIO 4
#define FLV_FLAG_VIDEO 1
#define STREAM_ANALYZE_US 500000

/* The queued tags of one kind, as one FLV file. */
static int flv_read(struct flv_queue *q, media_flag *header_sent, uint8_t flags,
		    uint8_t *dest, int want)
{
	if (want >= FLV_FILE_HEADER_SIZE && !atomic_exchange(header_sent, 1)) {
		flv_file_header(dest, flags);
		return FLV_FILE_HEADER_SIZE;
	}
	for (;;) {
		int n = flv_queue_read(q, dest, want, 1);
		if (n < 0)
			return AVERROR_EOF;
		if (n > 0)
			return n;
	}
}

int flv_read_audio(void *opaque, uint8_t *dest, int want)
{
	return flv_read(opaque, &rtmpsvr_served_media()->audio_header_sent,
			FLV_FLAG_AUDIO, dest, want);
}

int flv_read_video(void *opaque, uint8_t *dest, int want)
{
	return flv_read(opaque, &rtmpsvr_served_media()->video_header_sent,
			FLV_FLAG_VIDEO, dest, want);
}

struct demux_thread {
	const char *file; /* for the log prefix */
	const char *name;
	void *server;
	struct flv_queue *queue;
	int (*read)(void *, uint8_t *, int);
	enum AVMediaType type;
};

/* Log lines carry the thread's own file and function names. */
#define DLOG(t, level, fmt, ...)                                             \
	RTMP_Log(level, RTMP_LOG_PREFIX fmt, (t)->file, __LINE__, (t)->name, \
		 ##__VA_ARGS__)

static int64_t frame_time_ms(const AVFrame *frame, AVRational tb)
{
	int64_t ts = frame->best_effort_timestamp;
	if (ts == AV_NOPTS_VALUE)
		ts = frame->pts;
	if (ts == AV_NOPTS_VALUE)
		return 0;
	return av_rescale_q(ts, tb, (AVRational){1, 1000});
}

static void deliver(const struct demux_thread *t, AVFrame *frame, AVRational tb)
{
	int64_t ms = frame_time_ms(frame, tb);
	if (t->type == AVMEDIA_TYPE_AUDIO) {
		rtmpsvr_set_audio_clock(ms);
		rtmpsvr_deliver_audio(frame, ms);
	} else {
		rtmpsvr_deliver_video(frame, ms);
	}
}

static void run_demux_thread(const struct demux_thread *t)
{
	const char *kind = t->type == AVMEDIA_TYPE_AUDIO ? "audio" : "video";
	AVFormatContext *fmt = avformat_alloc_context();
	uint8_t *buffer = av_malloc(FLV_READ_BUFFER_SIZE);
	AVIOContext *io = NULL;
	AVCodecContext *codec = NULL;
	AVPacket *pkt = av_packet_alloc();
	AVFrame *frame = av_frame_alloc();
	const AVInputFormat *input = NULL;
	int opened = 0;

	if (!fmt || !buffer || !pkt || !frame)
		goto done;
	io = avio_alloc_context(buffer, FLV_READ_BUFFER_SIZE, 0, t->queue,
				t->read, NULL, NULL);
	if (!io)
		goto done;
	buffer = NULL; /* the I/O context owns it now */

	if (av_probe_input_buffer(io, &input, NULL, NULL, 0, 0) < 0 || !input) {
		DLOG(t, RTMP_LOGERROR, "probe failed!\n");
		goto done;
	}
	DLOG(t, RTMP_LOGDEBUG, "probe success!\n");
	DLOG(t, RTMP_LOGDEBUG, "format: %s[%s]\n", input->name,
	     input->long_name);

	/* The messages read to find the stream information are kept and
	 * decoded afterwards (with FFmpeg's no-buffer flag the first seconds
	 * of every connection were lost), and the look is kept short: the
	 * FLV header names the one stream and its configuration comes
	 * first. */
	fmt->pb = io;
	fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
	fmt->max_analyze_duration = STREAM_ANALYZE_US;
	if (avformat_open_input(&fmt, NULL, input, NULL) < 0) {
		DLOG(t, RTMP_LOGERROR, "Couldn't open input stream.\n");
		goto done; /* a failed open frees the format context */
	}
	opened = 1;
	if (avformat_find_stream_info(fmt, NULL) < 0) {
		DLOG(t, RTMP_LOGERROR, "Couldn't find stream information.\n");
		goto done;
	}
	int index = -1;
	for (unsigned i = 0; i < fmt->nb_streams; i++) {
		if (fmt->streams[i]->codecpar->codec_type == t->type) {
			index = (int)i;
			break;
		}
	}
	if (index < 0) {
		DLOG(t, RTMP_LOGERROR, "Didn't find a %s stream.\n", kind);
		goto done;
	}
	AVStream *stream = fmt->streams[index];
	const AVCodec *decoder =
		avcodec_find_decoder(stream->codecpar->codec_id);
	if (!decoder) {
		DLOG(t, RTMP_LOGERROR, "Codec not found.\n");
		goto done;
	}
	codec = avcodec_alloc_context3(decoder);
	int ready = codec &&
		    avcodec_parameters_to_context(codec, stream->codecpar) >= 0;
	if (ready) {
		codec->pkt_timebase = stream->time_base;
		ready = avcodec_open2(codec, decoder, NULL) >= 0;
	}
	if (!ready) {
		DLOG(t, RTMP_LOGERROR, "Could not open codec.\n");
		goto done;
	}

	int rc = 0;
	while (!rtmpsvr_stopping(t->server) && av_read_frame(fmt, pkt) >= 0) {
		if (pkt->stream_index != index) {
			av_packet_unref(pkt);
			continue;
		}
		rc = avcodec_send_packet(codec, pkt);
		av_packet_unref(pkt);
		if (rc < 0) {
			DLOG(t, RTMP_LOGDEBUG, "Decode Error.\n");
			break;
		}
		while (avcodec_receive_frame(codec, frame) >= 0) {
			deliver(t, frame, stream->time_base);
			av_frame_unref(frame);
		}
	}
	/* A stream that ended (rather than one dropped or stopped) is decoded
	 * to its last frame: the decoder's held-back frames come out too. */
	if (rc >= 0 && !media_queue_aborted(&t->queue->base) &&
	    !rtmpsvr_stopping(t->server) &&
	    avcodec_send_packet(codec, NULL) >= 0) {
		while (avcodec_receive_frame(codec, frame) >= 0) {
			deliver(t, frame, stream->time_base);
			av_frame_unref(frame);
		}
	}

done:
	/* Whatever ended the thread, nothing more is read from its queue. */
	atomic_store(&t->queue->base.reader_gone, 1);
	av_frame_free(&frame);
	av_packet_free(&pkt);
	avcodec_free_context(&codec);
	if (opened)
		avformat_close_input(&fmt);
	else
		avformat_free_context(fmt);
	if (io) {
		av_freep(&io->buffer);
		avio_context_free(&io);
	}
	av_free(buffer);
}

void *audioDecodeThread(void *server)
{
	const struct demux_thread t = {
		.file = "decodeAudio.c",
		.name = __func__,
		.server = server,
		.queue = &rtmpsvr_served_media()->audio_queue,
		.read = flv_read_audio,
		.type = AVMEDIA_TYPE_AUDIO,
	};
	DLOG(&t, RTMP_LOGDEBUG, "audioDecodeThread start");
	run_demux_thread(&t);
	DLOG(&t, RTMP_LOGDEBUG, "audioDecodeThread stop");
	return NULL;
}

void *videoDecodeThread(void *server)
{
	const struct demux_thread t = {
		.file = "decodeVideo.c",
		.name = __func__,
		.server = server,
		.queue = &rtmpsvr_served_media()->video_queue,
		.read = flv_read_video,
		.type = AVMEDIA_TYPE_VIDEO,
	};
	DLOG(&t, RTMP_LOGDEBUG, "videoDecodeThread start");
	run_demux_thread(&t);
	atomic_store(&rtmpsvr_served_media()->video_header_sent, 0);
	DLOG(&t, RTMP_LOGDEBUG, "videoDecodeThread stop");
	return NULL;
}
