/*
 * Queues between the serving thread and the decode threads: a byte queue
 * of FLV tags (read by FFmpeg's FLV demuxer through a custom reader) and a
 * queue of whole RTMP messages. Each has its own lock; one thread puts, one
 * reads. Both are capped in bytes and in entries.
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

/* The tests, in C++, see the same flags as std::atomic (same layout). */
#ifdef __cplusplus
#include <atomic>
typedef std::atomic<int> media_flag;
#else
#include <stdatomic.h>
typedef atomic_int media_flag;
#endif

#include <librtmp/rtmp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* put: the queue is aborted (or memory ran out); full: a cap was reached.
 * Either way the data was not taken. */
#define MEDIA_QUEUE_ABORTED -1
#define MEDIA_QUEUE_FULL -2

struct flv_queue_node {
	uint8_t *data; /* owned */
	size_t size;
	size_t consumed;
	struct flv_queue_node *next;
};

/* What both queues share: counts, caps, the lock, abort. */
struct media_queue_base {
	int count;
	size_t bytes;
	pthread_mutex_t mutex;
	pthread_cond_t cond;
	int aborted;
	/* no more input: what is queued is still read, then reads end */
	int ended;
	size_t max_bytes;
	int max_count;
	/* set by the reader when it ended for good: nothing more is read */
	media_flag reader_gone;
};

struct flv_queue {
	struct flv_queue_node *first, *last;
	struct media_queue_base base;
};

struct packet_queue_node {
	RTMPPacket *packet; /* owns its body */
	struct packet_queue_node *next;
};

struct packet_queue {
	struct packet_queue_node *first, *last;
	struct media_queue_base base;
};

/* Argument of the synchronised get. */
struct packet_sync {
	int64_t reference_ms; /* the sound clock */
	int32_t diff_ms;      /* taken packet's timestamp - reference */
	int32_t better;       /* 1: the next queued packet is closer */
	int32_t block;        /* wait while empty */
};

/* How much closer (ms) the next picture must be to the sound clock for the
 * taken one to be skipped. */
#define PACKET_SYNC_BETTER_MS 36

void flv_queue_init(struct flv_queue *q, size_t max_bytes, int max_count);
/* Frees what is still queued and the lock; the reader must have ended. */
void flv_queue_destroy(struct flv_queue *q);
/* Appends and takes data (freed by the queue, also when refused). */
int flv_queue_put(struct flv_queue *q, uint8_t *data, size_t size);
/* Up to want bytes of the first element: the count, 0 when empty and not
 * blocking, -1 when aborted or ended and empty. */
int flv_queue_read(struct flv_queue *q, uint8_t *dest, int want, int block);
void flv_queue_abort(struct flv_queue *q);
/* The end of the input: the reader gets what is queued, then -1 (a stream
 * that ended is decoded to its last frame; an abort drops the rest). */
void flv_queue_end(struct flv_queue *q);

void packet_queue_init(struct packet_queue *q, size_t max_bytes, int max_count);
void packet_queue_destroy(struct packet_queue *q);
/* Appends and takes the packet (released by the queue, also when
 * refused). */
int packet_queue_put(struct packet_queue *q, RTMPPacket *packet);
/* 1 with a packet, 0 when empty and not blocking, -1 when aborted or ended
 * and empty. */
int packet_queue_get(struct packet_queue *q, RTMPPacket **packet, int block);
/* The count of packets left with a packet, 0 when empty and not blocking,
 * -1 when aborted or ended and empty; fills diff_ms and better. */
int packet_queue_get_synced(struct packet_queue *q, RTMPPacket **packet,
			    struct packet_sync *sync);
void packet_queue_abort(struct packet_queue *q);
/* As flv_queue_end. */
void packet_queue_end(struct packet_queue *q);

/* True when reads ended because the queue was aborted (not because its
 * input ended). */
int media_queue_aborted(struct media_queue_base *b);

/* A copy of a message with a body of its own; null when memory runs out. */
RTMPPacket *rtmp_packet_copy(const RTMPPacket *packet);
void rtmp_packet_free(RTMPPacket *packet);

/* ---- FLV framing ------------------------------------------------------ */

#define FLV_TAG_HEADER_SIZE 11
/* previous tag size + tag header */
#define FLV_TAG_OVERHEAD 15
#define FLV_FILE_HEADER_SIZE 9

/* Writes previous tag size, tag header and body: body size + 15 bytes, or
 * 0 when the buffer is smaller. */
size_t flv_tag_from_rtmp_packet(const RTMPPacket *packet, uint8_t *buffer,
				size_t buffer_size, uint32_t previous_tag_size);

/* The FLV file header with its type flags (4 audio, 1 video). */
void flv_file_header(uint8_t out[FLV_FILE_HEADER_SIZE], uint8_t flags);

#ifdef __cplusplus
}
#endif
