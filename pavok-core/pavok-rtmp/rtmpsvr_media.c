/*
 * Media into the queues: the publisher's audio, video and metadata
 * messages become FLV tags (or whole messages, for pictures in packet
 * mode) in the queues its decode threads read. A full queue drops what
 * comes until it has room, and a queue whose decode thread has ended
 * takes nothing more; each says so once.
 */
#include <pthread.h>
#include <stdlib.h>

#include "rtmpsvr_server.h"

#define VIDEO_THREAD_NAME "rtmp_video"
#define AUDIO_THREAD_NAME "rtmp_audio"

enum { QUEUE_AUDIO, QUEUE_VIDEO, QUEUE_PACKETS };
static const char *const queue_names[] = {"audio", "video", "picture"};

static struct rtmpsvr_media media;

struct rtmpsvr_media *rtmpsvr_served_media(void)
{
	return &media;
}

void rtmpsvr_init_queues(const struct rtmp_server_settings *s)
{
	flv_queue_init(&media.audio_queue, s->queue_max_bytes,
		       s->queue_max_packets);
	flv_queue_init(&media.video_queue, s->queue_max_bytes,
		       s->queue_max_packets);
	packet_queue_init(&media.packet_queue, s->queue_max_bytes,
			  s->queue_max_packets);
}

void rtmpsvr_abort_queues(void)
{
	flv_queue_abort(&media.video_queue);
	flv_queue_abort(&media.audio_queue);
	packet_queue_abort(&media.packet_queue);
}

/* The publisher is done: the decode threads finish what it sent. */
void rtmpsvr_end_queues(void)
{
	flv_queue_end(&media.video_queue);
	flv_queue_end(&media.audio_queue);
	packet_queue_end(&media.packet_queue);
}

void rtmpsvr_destroy_queues(void)
{
	flv_queue_destroy(&media.audio_queue);
	flv_queue_destroy(&media.video_queue);
	packet_queue_destroy(&media.packet_queue);
}

void rtmpsvr_start_decode_threads(struct served_connection *c)
{
	struct rtmpsvr_media *m = &media;
	atomic_store(&m->audio_header_sent, 0);
	atomic_store(&m->video_header_sent, 0);
	/* A new stream starts its own clock: the last connection's sound time
	 * would make its first pictures look late. */
	rtmpsvr_set_audio_clock(-1);

	void *(*video)(void *) = rtmpsvr_video_decode_mode()
					 ? videoDecodeThread2
					 : videoDecodeThread;
	if (pthread_create(&c->video_thread, NULL, video, c->server) != 0) {
		RTMP_LOG(RTMP_LOGERROR, "cannot start the video decode thread");
		return;
	}
	/* named at once, before they start FFmpeg's threads (which take
	 * their names): not connection threads */
	pthread_setname_np(c->video_thread, VIDEO_THREAD_NAME);
	if (pthread_create(&c->audio_thread, NULL, audioDecodeThread,
			   c->server) != 0) {
		RTMP_LOG(RTMP_LOGERROR, "cannot start the audio decode thread");
		/* the video thread ends with the connection's queues */
		packet_queue_abort(&m->packet_queue);
		flv_queue_abort(&m->video_queue);
		pthread_join(c->video_thread, NULL);
		return;
	}
	pthread_setname_np(c->audio_thread, AUDIO_THREAD_NAME);
	c->decode_threads = true;
}

/* Whether a message may still go to the queue: not once its decode thread
 * has ended for good. */
static bool queue_open(struct served_connection *c, int which,
		       atomic_int *reader_gone)
{
	if (!atomic_load(reader_gone))
		return true;
	if (!c->logged_reader_gone[which]) {
		c->logged_reader_gone[which] = true;
		RTMP_LOG(RTMP_LOGERROR,
			 "%s decode thread has ended, dropping its messages",
			 queue_names[which]);
	}
	return false;
}

/* 0 when queued. */
static int queue_result(struct served_connection *c, int which, int rc)
{
	if (rc == MEDIA_QUEUE_FULL && !c->logged_full[which]) {
		c->logged_full[which] = true;
		RTMP_LOG(
			RTMP_LOGERROR,
			"%s queue is full, dropping messages until there is room",
			queue_names[which]);
	} else if (rc == 0 && c->logged_full[which]) {
		c->logged_full[which] = false;
		RTMP_LOG(RTMP_LOGERROR, "%s queue takes messages again",
			 queue_names[which]);
	}
	return rc;
}

static void queue_tag(struct served_connection *c, int which,
		      struct flv_queue *q, const RTMPPacket *packet,
		      uint32_t *prev_tag_size)
{
	if (!queue_open(c, which, &q->base.reader_gone))
		return;
	size_t size = (size_t)packet->m_nBodySize + FLV_TAG_OVERHEAD;
	uint8_t *tag = malloc(size);
	if (!tag ||
	    !flv_tag_from_rtmp_packet(packet, tag, size, *prev_tag_size)) {
		free(tag);
		return;
	}
	/* The next tag names this one's size: only for a tag queued. */
	if (queue_result(c, which, flv_queue_put(q, tag, size)) == 0)
		*prev_tag_size = packet->m_nBodySize + FLV_TAG_HEADER_SIZE;
}

/* 1 when the connection is to be closed. */
int rtmpsvr_queue_video_message(struct served_connection *c,
				const RTMPPacket *packet)
{
	if (packet->m_nBodySize == 0) {
		RTMP_LOG(RTMP_LOGWARNING, "packet->m_nBodySize == 0 drop it !");
		return 0;
	}
	if (!rtmpsvr_become_publisher(c))
		return 1;
	if (!rtmpsvr_video_decode_mode()) {
		queue_tag(c, QUEUE_VIDEO, &media.video_queue, packet,
			  &c->video_prev_tag_size);
		return 0;
	}
	if (!queue_open(c, QUEUE_PACKETS, &media.packet_queue.base.reader_gone))
		return 0;
	RTMPPacket *copy = rtmp_packet_copy(packet);
	if (copy)
		queue_result(c, QUEUE_PACKETS,
			     packet_queue_put(&media.packet_queue, copy));
	return 0;
}

/* 1 when the connection is to be closed. */
int rtmpsvr_queue_audio_message(struct served_connection *c,
				const RTMPPacket *packet)
{
	if (!rtmpsvr_become_publisher(c))
		return 1;
	queue_tag(c, QUEUE_AUDIO, &media.audio_queue, packet,
		  &c->audio_prev_tag_size);
	return 0;
}
