#include "media_queue.h"

#include <stdlib.h>
#include <string.h>

/* ---- FLV byte queue --------------------------------------------------- */

void flv_queue_init(struct flv_queue *q, size_t max_bytes, int max_count)
{
	memset(q, 0, sizeof(*q));
	pthread_mutex_init(&q->mutex, NULL);
	pthread_cond_init(&q->cond, NULL);
	q->max_bytes = max_bytes;
	q->max_count = max_count;
	atomic_init(&q->reader_gone, 0);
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
	q->count = 0;
	q->bytes = 0;
	pthread_mutex_destroy(&q->mutex);
	pthread_cond_destroy(&q->cond);
}

int flv_queue_put(struct flv_queue *q, uint8_t *data, size_t size)
{
	struct flv_queue_node *n = malloc(sizeof(*n));
	if (!n) {
		free(data);
		return MEDIA_QUEUE_ABORTED;
	}
	n->data = data;
	n->size = size;
	n->consumed = 0;
	n->next = NULL;

	pthread_mutex_lock(&q->mutex);
	int rc = 0;
	if (q->aborted)
		rc = MEDIA_QUEUE_ABORTED;
	else if (q->count >= q->max_count || q->bytes + size > q->max_bytes)
		rc = MEDIA_QUEUE_FULL;
	if (rc == 0) {
		if (q->last)
			q->last->next = n;
		else
			q->first = n;
		q->last = n;
		q->count++;
		q->bytes += size;
		pthread_cond_signal(&q->cond);
	}
	pthread_mutex_unlock(&q->mutex);

	if (rc != 0) {
		free(data);
		free(n);
	}
	return rc;
}

static void flv_queue_unlink_first(struct flv_queue *q)
{
	struct flv_queue_node *n = q->first;
	q->first = n->next;
	if (!q->first)
		q->last = NULL;
	q->count--;
	q->bytes -= n->size;
	free(n->data);
	free(n);
}

int flv_queue_read(struct flv_queue *q, uint8_t *dest, int want, int block)
{
	int rc;
	pthread_mutex_lock(&q->mutex);
	for (;;) {
		if (q->aborted) {
			rc = -1;
			break;
		}
		struct flv_queue_node *n = q->first;
		if (n) {
			if (!n->data) {
				flv_queue_unlink_first(q);
				rc = 0;
				break;
			}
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
		if (!block) {
			rc = 0;
			break;
		}
		pthread_cond_wait(&q->cond, &q->mutex);
	}
	pthread_mutex_unlock(&q->mutex);
	return rc;
}

void flv_queue_abort(struct flv_queue *q)
{
	pthread_mutex_lock(&q->mutex);
	q->aborted = 1;
	pthread_cond_broadcast(&q->cond);
	pthread_mutex_unlock(&q->mutex);
}

/* ---- packet queue ----------------------------------------------------- */

RTMPPacket *rtmp_packet_copy(const RTMPPacket *packet)
{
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
	copy->m_nBytesRead = packet->m_nBodySize;
	return copy;
}

void rtmp_packet_free(RTMPPacket *packet)
{
	if (packet) {
		RTMPPacket_Release(packet);
		free(packet);
	}
}

void packet_queue_init(struct packet_queue *q, size_t max_bytes, int max_count)
{
	memset(q, 0, sizeof(*q));
	pthread_mutex_init(&q->mutex, NULL);
	pthread_cond_init(&q->cond, NULL);
	q->max_bytes = max_bytes;
	q->max_count = max_count;
	atomic_init(&q->reader_gone, 0);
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
	q->count = 0;
	q->bytes = 0;
	pthread_mutex_destroy(&q->mutex);
	pthread_cond_destroy(&q->cond);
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

	pthread_mutex_lock(&q->mutex);
	int rc = 0;
	if (q->aborted)
		rc = MEDIA_QUEUE_ABORTED;
	else if (q->count >= q->max_count ||
		 q->bytes + packet->m_nBodySize > q->max_bytes)
		rc = MEDIA_QUEUE_FULL;
	if (rc == 0) {
		if (q->last)
			q->last->next = n;
		else
			q->first = n;
		q->last = n;
		q->count++;
		q->bytes += packet->m_nBodySize;
		pthread_cond_signal(&q->cond);
	}
	pthread_mutex_unlock(&q->mutex);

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
	q->count--;
	q->bytes -= p->m_nBodySize;
	free(n);
	return p;
}

int packet_queue_get(struct packet_queue *q, RTMPPacket **packet, int block)
{
	int rc;
	pthread_mutex_lock(&q->mutex);
	for (;;) {
		if (q->aborted) {
			rc = -1;
			break;
		}
		if (q->first) {
			*packet = packet_queue_unlink_first(q);
			rc = 1;
			break;
		}
		if (!block) {
			rc = 0;
			break;
		}
		pthread_cond_wait(&q->cond, &q->mutex);
	}
	pthread_mutex_unlock(&q->mutex);
	return rc;
}

static int64_t distance(int64_t a, int64_t b)
{
	return a > b ? a - b : b - a;
}

int packet_queue_get_synced(struct packet_queue *q, RTMPPacket **packet,
			    struct packet_sync *sync)
{
	int rc;
	pthread_mutex_lock(&q->mutex);
	for (;;) {
		if (q->aborted) {
			rc = -1;
			break;
		}
		if (q->first) {
			RTMPPacket *p = packet_queue_unlink_first(q);
			*packet = p;
			const int64_t ref = sync->reference_ms;
			sync->diff_ms =
				(int32_t)((int64_t)p->m_nTimeStamp - ref);
			if (q->first) {
				int64_t taken = distance(ref, p->m_nTimeStamp);
				int64_t next = distance(
					ref, q->first->packet->m_nTimeStamp);
				if (taken - next > PACKET_SYNC_BETTER_MS)
					sync->better = 1;
			}
			rc = q->count;
			break;
		}
		if (!sync->block) {
			rc = 0;
			break;
		}
		pthread_cond_wait(&q->cond, &q->mutex);
	}
	pthread_mutex_unlock(&q->mutex);
	return rc;
}

void packet_queue_abort(struct packet_queue *q)
{
	pthread_mutex_lock(&q->mutex);
	q->aborted = 1;
	pthread_cond_broadcast(&q->cond);
	pthread_mutex_unlock(&q->mutex);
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
	const size_t size = (size_t)packet->m_nBodySize + FLV_TAG_OVERHEAD;
	if (buffer_size < size || packet->m_nBodySize > 0xffffff)
		return 0;
	put_u32(buffer, previous_tag_size);
	buffer[4] = packet->m_packetType;
	put_u24(buffer + 5, packet->m_nBodySize);
	put_u24(buffer + 8, packet->m_nTimeStamp & 0xffffff);
	buffer[11] = (uint8_t)(packet->m_nTimeStamp >> 24);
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
	put_u32(out + 5, FLV_FILE_HEADER_SIZE);
}
