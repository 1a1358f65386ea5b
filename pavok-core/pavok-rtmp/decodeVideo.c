/*
 * The picture decode thread of the packet mode: whole video messages from
 * the packet queue, converted to Annex-B and decoded with FFmpeg's H.264
 * decoder, paced against the sound clock by skipping a picture when the
 * next queued one is closer to it. When the publisher ends its stream the
 * thread decodes what is still queued and then drains the decoder, so that
 * the pictures it holds back for reordering (B-frames) are delivered too.
 */
#include <libavcodec/avcodec.h>

#include "annexb.h"
#include "rtmpsvr_internal.h"

/* A picture this far (ms) ahead of or behind the sound clock is logged. */
#define VIDEO_DRIFT_LOG_MS 200
/* Pictures are decoded on this many threads, each a frame apart (a picture
 * comes out that many frames later). One thread needs about a third of a
 * core for a 1080p30 phone stream, more than a busy machine (three
 * CPU-bound processes per core) gives any one thread, and a decode thread
 * that falls behind loses every picture after it. */
#define VIDEO_DECODE_THREADS 3

struct video_decoder {
	AVCodecContext *codec;
	AVFrame *frame;
	AVPacket *pkt;
	struct annexb_converter *converter;
	void *server;
	/* pictures handed on and paced out, logged when the thread stops */
	uint32_t delivered;
	uint32_t paced_out;
};

enum decode_end {
	DECODE_ABORTED, /* the connection was dropped or the server stops */
	DECODE_ENDED,   /* the stream ended and everything queued was read */
	DECODE_FAILED,
};

static int64_t picture_time(const AVFrame *frame)
{
	if (frame->pts != AV_NOPTS_VALUE)
		return frame->pts;
	if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
		return frame->best_effort_timestamp;
	return 0;
}

/* Hands on (or, when paced out, only logs) the pictures the decoder gives
 * back. */
static bool receive_pictures(struct video_decoder *d, bool deliver,
			     int32_t diff_ms)
{
	while (avcodec_receive_frame(d->codec, d->frame) >= 0) {
		int64_t pts = picture_time(d->frame);
		if (!deliver) {
			RTMP_LOG(RTMP_LOGDEBUG, "paced out picture %lld",
				 (long long)pts);
			d->paced_out++;
		} else {
			d->delivered++;
			if (diff_ms > VIDEO_DRIFT_LOG_MS)
				RTMP_LOG(RTMP_LOGERROR,
					 "video fast %d, need to wait. drop\n",
					 diff_ms);
			else if (diff_ms < -VIDEO_DRIFT_LOG_MS)
				RTMP_LOG(RTMP_LOGERROR, "video slow %d, \n",
					 diff_ms);
			rtmpsvr_deliver_video(d->frame, pts);
		}
		av_frame_unref(d->frame);
	}
	return true;
}

/* Feeds one message to the decoder and hands on (or, when paced out, only
 * logs) the pictures it gives back. False on a decode error. */
static bool decode_message(struct video_decoder *d, const RTMPPacket *packet,
			   bool deliver, int32_t diff_ms)
{
	struct annexb_unit unit;
	if (annexb_convert_tag(d->converter, (const uint8_t *)packet->m_body,
			       packet->m_nBodySize, &unit) != ANNEXB_UNIT)
		return true;

	/* Pictures carry their presentation time: the message's decode
	 * time plus the tag's composition time. */
	d->pkt->data = (uint8_t *)unit.data;
	d->pkt->size = (int)unit.size;
	d->pkt->dts = packet->m_nTimeStamp;
	d->pkt->pts = (int64_t)packet->m_nTimeStamp + unit.composition_time;
	d->pkt->flags = unit.is_key_frame ? AV_PKT_FLAG_KEY : 0;
	int rc = avcodec_send_packet(d->codec, d->pkt);
	d->pkt->data = NULL;
	d->pkt->size = 0;
	if (rc < 0) {
		RTMP_LOG(RTMP_LOGERROR, "Decode Error.\n");
		return false;
	}

	return receive_pictures(d, deliver, diff_ms);
}

/* The rest of the pictures the decoder holds, at the end of the stream. */
static void drain_decoder(struct video_decoder *d)
{
	if (avcodec_send_packet(d->codec, NULL) < 0)
		return;
	receive_pictures(d, true, 0);
}

static bool open_decoder(struct video_decoder *d)
{
	const AVCodec *h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
	if (!h264) {
		RTMP_LOG(RTMP_LOGERROR, "Video codec not found.\n");
		return false;
	}
	d->codec = avcodec_alloc_context3(h264);
	if (!d->codec) {
		RTMP_LOG(RTMP_LOGERROR, "video avcodec_alloc_context3 err\n");
		return false;
	}
	d->codec->thread_count = VIDEO_DECODE_THREADS;
	d->codec->thread_type = FF_THREAD_FRAME;
	d->codec->pkt_timebase = (AVRational){1, 1000};
	if (avcodec_open2(d->codec, h264, NULL) < 0) {
		RTMP_LOG(RTMP_LOGERROR, "Could not open video codec.\n");
		return false;
	}
	d->frame = av_frame_alloc();
	d->pkt = av_packet_alloc();
	d->converter = annexb_converter_new();
	return d->frame && d->pkt && d->converter;
}

/* Why the queue gave no packet. */
static enum decode_end queue_end(struct video_decoder *d,
				 struct packet_queue *queue)
{
	if (media_queue_aborted(&queue->base) || rtmpsvr_stopping(d->server))
		return DECODE_ABORTED;
	return DECODE_ENDED;
}

static enum decode_end decode_loop(struct video_decoder *d,
				   struct packet_queue *queue)
{
	for (;;) {
		/* what is still queued is not worth decoding once the
		 * server stops */
		if (rtmpsvr_stopping(d->server))
			return DECODE_ABORTED;
		RTMPPacket *packet = NULL;
		struct packet_sync sync = {
			.diff_ms = -1, .better = -1, .block = 1};
		int rc;
		const int64_t clock = rtmpsvr_audio_clock();
		if (clock > 0) {
			sync.reference_ms = clock;
			rc = packet_queue_get_synced(queue, &packet, &sync);
			while (rc >= 0 && sync.better == 1) {
				RTMP_LOG(
					RTMP_LOGERROR,
					"buffer has better frame, drop video frame, delay %d .\n",
					sync.diff_ms);
				bool ok = decode_message(d, packet, false, 0);
				rtmp_packet_free(packet);
				packet = NULL;
				if (!ok)
					return DECODE_FAILED;
				sync.diff_ms = -1;
				sync.better = -1;
				rc = packet_queue_get_synced(queue, &packet,
							     &sync);
			}
		} else {
			rc = packet_queue_get(queue, &packet, 1);
		}
		if (rc < 0 || !packet)
			return queue_end(d, queue);

		bool ok = decode_message(d, packet, true, sync.diff_ms);
		rtmp_packet_free(packet);
		if (!ok)
			return DECODE_FAILED;
	}
}

void *videoDecodeThread2(void *server)
{
	struct rtmpsvr_media *media = rtmpsvr_served_media();
	struct video_decoder d = {.server = server};

	RTMP_LOG(RTMP_LOGDEBUG, "videoDecodeThread2 start");
	if (open_decoder(&d) &&
	    decode_loop(&d, &media->packet_queue) == DECODE_ENDED)
		drain_decoder(&d);
	/* nothing more is read from the queue */
	atomic_store(&media->packet_queue.base.reader_gone, 1);

	av_frame_free(&d.frame);
	av_packet_free(&d.pkt);
	annexb_converter_free(d.converter);
	avcodec_free_context(&d.codec);
	atomic_store(&media->video_header_sent, 0);
	RTMP_LOG(RTMP_LOGINFO, "pictures: %u delivered, %u paced out",
		 d.delivered, d.paced_out);
	RTMP_LOG(RTMP_LOGDEBUG, "videoDecodeThread2 stop");
	return NULL;
}
