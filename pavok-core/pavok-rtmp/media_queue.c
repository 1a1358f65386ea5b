/*
 * Implements two bounded queues, one of raw FLV tag bytes and one of whole RTMP packets, plus
 * helpers that copy packets and frame them as FLV. Both queues embed media_queue_base. Its mutex
 * guards the linked list, the counts and the flags. Its condition variable wakes a blocked reader
 * when put admits an element, or when abort or end is called. put takes ownership of its input and
 * frees it when refused, and read or get drains from the front. After end the backlog still drains
 * before reads return -1, while abort makes reads return -1 at once.
 */
#include "media_queue.h"

#include <stdlib.h>
#include <string.h>

/* ---- what both queues share ------------------------------------------ */

static void base_init(struct media_queue_base *b, size_t max_bytes,
		      int max_count)
{
	/* Zeroes count, bytes, aborted and ended before the lock, the condition and the caps are set. */
	memset(b, 0, sizeof(*b));
	pthread_mutex_init(&b->mutex, NULL);
	pthread_cond_init(&b->cond, NULL);
	b->max_bytes = max_bytes;
	b->max_count = max_count;
	atomic_init(&b->reader_gone, 0);
}

static void base_destroy(struct media_queue_base *b)
{
	/* Only the counters are reset here; the queue-specific destroy has already freed the nodes. */
	b->count = 0;
	b->bytes = 0;
	pthread_mutex_destroy(&b->mutex);
	pthread_cond_destroy(&b->cond);
}

/* With the lock held: 0 when an element of this size may be appended (it
 * is then counted and a reader woken). */
static int base_admit(struct media_queue_base *b, size_t size)
{
	/* ended refuses new input just as aborted does, so nothing can be appended after end. Neither
	   case touches the counters. */
	if (b->aborted || b->ended)
		return MEDIA_QUEUE_ABORTED;
	/* Example: max_bytes 1000, bytes 900, size 150 gives 1050 > 1000, so the result is FULL even
	   when count is far below max_count. An element larger than max_bytes is never admitted, even
	   into an empty queue. */
	if (b->count >= b->max_count || b->bytes + size > b->max_bytes)
		return MEDIA_QUEUE_FULL;
	/* Counting happens here, under the caller's lock, so the caller must link the node before
	   unlocking. Otherwise a reader could see a count with no node behind it. */
	b->count++;
	b->bytes += size;
	pthread_cond_signal(&b->cond);
	return 0;
}

static void base_abort(struct media_queue_base *b)
{
	pthread_mutex_lock(&b->mutex);
	/* Broadcast rather than signal, so every waiter wakes and re-checks the flags. */
	b->aborted = 1;
	pthread_cond_broadcast(&b->cond);
	pthread_mutex_unlock(&b->mutex);
}

static void base_end(struct media_queue_base *b)
{
	pthread_mutex_lock(&b->mutex);
	b->ended = 1;
	pthread_cond_broadcast(&b->cond);
	pthread_mutex_unlock(&b->mutex);
}

int media_queue_aborted(struct media_queue_base *b)
{
	pthread_mutex_lock(&b->mutex);
	/* Read under the lock so the value agrees with what base_abort wrote while holding it. */
	int aborted = b->aborted;
	pthread_mutex_unlock(&b->mutex);
	return aborted;
}

/* ---- FLV byte queue --------------------------------------------------- */

void flv_queue_init(struct flv_queue *q, size_t max_bytes, int max_count)
{
	q->first = q->last = NULL;
	base_init(&q->base, max_bytes, max_count);
}

void flv_queue_destroy(struct flv_queue *q)
{
	struct flv_queue_node *n = q->first;
	while (n) {
		struct flv_queue_node *next = n->next;
		free(n->data);
		free(n);
		n = next;
	}
	q->first = q->last = NULL;
	base_destroy(&q->base);
}

int flv_queue_put(struct flv_queue *q, uint8_t *data, size_t size)
{
	/* The node is allocated before the lock is taken. When malloc fails the data is freed and
	   MEDIA_QUEUE_ABORTED is returned, the same code as for a closed queue. */
	struct flv_queue_node *n = malloc(sizeof(*n));
	if (!n) {
		free(data);
		return MEDIA_QUEUE_ABORTED;
	}
	n->data = data;
	n->size = size;
	n->consumed = 0;
	n->next = NULL;

	pthread_mutex_lock(&q->base.mutex);
	int rc = base_admit(&q->base, size);
	if (rc == 0) {
		if (q->last)
			q->last->next = n;
		else
			q->first = n;
		q->last = n;
	}
	pthread_mutex_unlock(&q->base.mutex);

	/* A refused element is freed after the lock is released, so no free runs while the reader is
	   blocked out. */
	if (rc != 0) {
		free(data);
		free(n);
	}
	return rc;
}

/* The caller holds the lock and guarantees first is non-null. bytes drops by the full size even
   when the node was partly consumed, which matches what base_admit added. */
static void flv_queue_unlink_first(struct flv_queue *q)
{
	struct flv_queue_node *n = q->first;
	q->first = n->next;
	if (!q->first)
		q->last = NULL;
	q->base.count--;
	q->base.bytes -= n->size;
	free(n->data);
	free(n);
}

int flv_queue_read(struct flv_queue *q, uint8_t *dest, int want, int block)
{
	int rc;
	pthread_mutex_lock(&q->base.mutex);
	for (;;) {
		if (q->base.aborted) {
			rc = -1;
			break;
		}
		struct flv_queue_node *n = q->first;
		if (n) {
			/* A node with null data acts as a marker. It is removed and the read returns 0, so a 0
			   from a blocking read means a marker was passed, not that the queue is empty. */
			if (!n->data) {
				flv_queue_unlink_first(q);
				rc = 0;
				break;
			}
			/* Example: size 100, consumed 30 gives left 70. want 50 copies 50, leaves consumed at
			   80 and returns 50. The next call with want 50 has left 20, copies 20, frees the node
			   and returns 20. With want <= 0 the whole remainder is copied, so dest must hold it. */
			size_t left = n->size - n->consumed;
			if (want > 0 && left > (size_t)want) {
				memcpy(dest, n->data + n->consumed, want);
				n->consumed += (size_t)want;
				rc = want;
			} else {
				memcpy(dest, n->data + n->consumed, left);
				flv_queue_unlink_first(q);
				rc = (int)left;
			}
			break;
		}
		/* ended is checked only once the list is empty, so everything queued is still delivered
		   before -1. */
		if (q->base.ended) {
			rc = -1;
			break;
		}
		if (!block) {
			rc = 0;
			break;
		}
		/* pthread_cond_wait drops the lock while waiting, and the loop re-checks every condition
		   after any wakeup. */
		pthread_cond_wait(&q->base.cond, &q->base.mutex);
	}
	pthread_mutex_unlock(&q->base.mutex);
	return rc;
}

void flv_queue_abort(struct flv_queue *q)
{
	base_abort(&q->base);
}

void flv_queue_end(struct flv_queue *q)
{
	base_end(&q->base);
}

/* ---- packet queue ----------------------------------------------------- */

RTMPPacket *rtmp_packet_copy(const RTMPPacket *packet)
{
	/* The struct is copied, then the chunk and body pointers are cleared. This way the copy shares
	   neither with the source, and RTMPPacket_Alloc gives it a fresh body of m_nBodySize bytes. */
	RTMPPacket *copy = malloc(sizeof(*copy));
	if (!copy)
		return NULL;
	*copy = *packet;
	copy->m_chunk = NULL;
	copy->m_body = NULL;
	if (!RTMPPacket_Alloc(copy, packet->m_nBodySize)) {
		free(copy);
		return NULL;
	}
	if (packet->m_nBodySize)
		memcpy(copy->m_body, packet->m_body, packet->m_nBodySize);
	/* Marks the copied body as completely read. */
	copy->m_nBytesRead = packet->m_nBodySize;
	return copy;
}

void rtmp_packet_free(RTMPPacket *packet)
{
	/* Null is accepted and ignored. */
	if (packet) {
		RTMPPacket_Release(packet);
		free(packet);
	}
}

void packet_queue_init(struct packet_queue *q, size_t max_bytes, int max_count)
{
	q->first = q->last = NULL;
	base_init(&q->base, max_bytes, max_count);
}

void packet_queue_destroy(struct packet_queue *q)
{
	struct packet_queue_node *n = q->first;
	while (n) {
		struct packet_queue_node *next = n->next;
		rtmp_packet_free(n->packet);
		free(n);
		n = next;
	}
	q->first = q->last = NULL;
	base_destroy(&q->base);
}

int packet_queue_put(struct packet_queue *q, RTMPPacket *packet)
{
	struct packet_queue_node *n = malloc(sizeof(*n));
	if (!n) {
		rtmp_packet_free(packet);
		return MEDIA_QUEUE_ABORTED;
	}
	n->packet = packet;
	n->next = NULL;

	pthread_mutex_lock(&q->base.mutex);
	/* The caps count body bytes only; the RTMPPacket struct itself is not counted. */
	int rc = base_admit(&q->base, packet->m_nBodySize);
	if (rc == 0) {
		if (q->last)
			q->last->next = n;
		else
			q->first = n;
		q->last = n;
	}
	pthread_mutex_unlock(&q->base.mutex);

	if (rc != 0) {
		rtmp_packet_free(packet);
		free(n);
	}
	return rc;
}

static RTMPPacket *packet_queue_unlink_first(struct packet_queue *q)
{
	struct packet_queue_node *n = q->first;
	RTMPPacket *p = n->packet;
	q->first = n->next;
	if (!q->first)
		q->last = NULL;
	q->base.count--;
	/* Subtracts the same m_nBodySize that was admitted, so a queued packet's body size must not
	   change while it waits. */
	q->base.bytes -= p->m_nBodySize;
	free(n);
	return p;
}

static int64_t distance(int64_t a, int64_t b)
{
	/* Absolute difference; for example distance(1000, 940) is 60. */
	return a > b ? a - b : b - a;
}

/* The get of both kinds: with sync, the taken packet is compared with the
 * next one and the count left is returned. */
static int packet_queue_take(struct packet_queue *q, RTMPPacket **packet,
			     int block, struct packet_sync *sync)
{
	int rc;
	pthread_mutex_lock(&q->base.mutex);
	for (;;) {
		if (q->base.aborted) {
			rc = -1;
			break;
		}
		if (q->first) {
			RTMPPacket *p = packet_queue_unlink_first(q);
			*packet = p;
			rc = 1;
			if (sync) {
				const int64_t ref = sync->reference_ms;
				/* Example: reference 1000, taken timestamp 940, next timestamp 990. diff_ms is
				   -60, and 60 - 10 = 50 > 36, so better is set. better is only ever set to 1 here,
				   so the caller must clear it between calls. */
				sync->diff_ms =
					(int32_t)((int64_t)p->m_nTimeStamp -
						  ref);
				if (q->first &&
				    distance(ref, p->m_nTimeStamp) -
						    distance(
							    ref,
							    q->first->packet
								    ->m_nTimeStamp) >
					    PACKET_SYNC_BETTER_MS)
					sync->better = 1;
				/* The count left after the unlink is returned. Taking the last queued packet
				   therefore returns 0, the same value as an empty non-blocking call. */
				rc = q->base.count;
			}
			break;
		}
		if (q->base.ended) {
			rc = -1;
			break;
		}
		if (!block) {
			rc = 0;
			break;
		}
		pthread_cond_wait(&q->base.cond, &q->base.mutex);
	}
	pthread_mutex_unlock(&q->base.mutex);
	return rc;
}

int packet_queue_get(struct packet_queue *q, RTMPPacket **packet, int block)
{
	return packet_queue_take(q, packet, block, NULL);
}

int packet_queue_get_synced(struct packet_queue *q, RTMPPacket **packet,
			    struct packet_sync *sync)
{
	/* Whether to wait comes from sync->block rather than from an argument. */
	return packet_queue_take(q, packet, sync->block, sync);
}

void packet_queue_abort(struct packet_queue *q)
{
	base_abort(&q->base);
}

void packet_queue_end(struct packet_queue *q)
{
	base_end(&q->base);
}

/* ---- FLV framing ------------------------------------------------------ */

static void put_u24(uint8_t *out, uint32_t v)
{
	out[0] = (uint8_t)(v >> 16);
	out[1] = (uint8_t)(v >> 8);
	out[2] = (uint8_t)v;
}

static void put_u32(uint8_t *out, uint32_t v)
{
	out[0] = (uint8_t)(v >> 24);
	put_u24(out + 1, v);
}

size_t flv_tag_from_rtmp_packet(const RTMPPacket *packet, uint8_t *buffer,
				size_t buffer_size, uint32_t previous_tag_size)
{
	/* Example: a 100-byte body needs 115 bytes, which is 4 for the previous tag size plus 11 for
	   the tag header plus the body. */
	const size_t size = (size_t)packet->m_nBodySize + FLV_TAG_OVERHEAD;
	/* The tag's data size field is 24 bits wide, so a larger body cannot be framed. */
	if (buffer_size < size || packet->m_nBodySize > 0xffffff)
		return 0;
	put_u32(buffer, previous_tag_size);
	buffer[4] = packet->m_packetType;
	put_u24(buffer + 5, packet->m_nBodySize);
	/* FLV splits the timestamp: the low 24 bits come first, then the high byte. 0x01020304 is
	   written as 02 03 04 followed by 01. */
	put_u24(buffer + 8, packet->m_nTimeStamp & 0xffffff);
	buffer[11] = (uint8_t)(packet->m_nTimeStamp >> 24);
	/* Stream id, always zero. */
	put_u24(buffer + 12, 0);
	if (packet->m_nBodySize)
		memcpy(buffer + FLV_TAG_OVERHEAD, packet->m_body,
		       packet->m_nBodySize);
	return size;
}

void flv_file_header(uint8_t out[FLV_FILE_HEADER_SIZE], uint8_t flags)
{
	out[0] = 'F';
	out[1] = 'L';
	out[2] = 'V';
	out[3] = 1;
	out[4] = flags;
	/* Data offset field: the header's own length, 9, so tags follow immediately. */
	put_u32(out + 5, FLV_FILE_HEADER_SIZE);
}
