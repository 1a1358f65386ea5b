/*
 * RTMP_ReadFlv: the messages of a play as an FLV stream, held back until
 * the file header's flags are known, or as the continuation of a file
 * (RTMP_SetResume) that leaves out what the file already has.
 */
#include "client_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define FLV_READ_BUFFER_SIZE 131072
#define MAX_IGNORED_FRAMES 50

/* ---- FLV reader ------------------------------------------------------- */

/* "FLV", version 1, type flags, header size 9, previous tag size 0 */
static const uint8_t flv_header[13] = {'F', 'L', 'V', 1, 0, 0, 0,
				       0,   9,   0,   0, 0, 0};

static void put_be24(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 16);
	p[1] = (uint8_t)(v >> 8);
	p[2] = (uint8_t)v;
}

static void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	put_be24(p + 1, v);
}

/* ---- resuming ---------------------------------------------------------- */

int RTMP_SetResume(RTMP *r, uint32_t ts, uint8_t frame_type, const char *frame,
		   uint32_t frame_size, const char *meta, uint32_t meta_size)
{
	RTMPFlvReadState *f = &r->m_flvRead;
	if ((frame_type != RTMP_PACKET_TYPE_AUDIO &&
	     frame_type != RTMP_PACKET_TYPE_VIDEO) ||
	    !frame || !frame_size || (meta_size && !meta))
		return 0;
	char *frame_copy = malloc(frame_size);
	char *meta_copy = meta_size ? malloc(meta_size) : NULL;
	if (!frame_copy || (meta_size && !meta_copy)) {
		RTMP_LOG(RTMP_LOGERROR, "Couldn't allocate memory!");
		free(frame_copy);
		free(meta_copy);
		return 0;
	}
	memcpy(frame_copy, frame, frame_size);
	if (meta_size)
		memcpy(meta_copy, meta, meta_size);
	free(f->initialFrame);
	free(f->metaHeader);
	f->initialFrame = frame_copy;
	f->nInitialFrameSize = frame_size;
	f->initialFrameType = frame_type;
	f->metaHeader = meta_copy;
	f->nMetaHeaderSize = meta_size;
	f->nResumeTS = ts;
	f->nIgnoredFrameCounter = 0;
	f->nIgnoredFlvFrameCounter = 0;
	f->flags |= RTMP_READ_RESUME;
	f->flags &= (uint8_t) ~(RTMP_READ_NO_IGNORE | RTMP_READ_GOTKF |
				RTMP_READ_GOTFLVK);
	r->m_link.seekTime = (int32_t)ts;
	return 1;
}

enum resume_verdict { RESUME_ERROR = -1, RESUME_SKIP = 0, RESUME_PASS = 1 };

/* Whether one tag (a message, or a tag inside an aggregate) of a resumed
 * stream goes out. Everything up to and with the resume frame is in the
 * file already; the frame itself must be the file's last, or the two
 * would not join. */
static enum resume_verdict resume_tag(RTMP *r, uint8_t type, uint32_t ts,
				      const char *body, uint32_t size,
				      int in_aggregate)
{
	RTMPFlvReadState *f = &r->m_flvRead;
	if (!(f->flags & RTMP_READ_RESUME) || (f->flags & RTMP_READ_NO_IGNORE))
		return RESUME_PASS;

	if (type == RTMP_PACKET_TYPE_INFO) {
		/* the file has this metadata; one that changed is kept */
		if (f->nMetaHeaderSize == size &&
		    (!size || !memcmp(f->metaHeader, body, size)))
			return RESUME_SKIP;
		RTMP_LOG(
			RTMP_LOGWARNING,
			"metadata differs from the resumed file's, keeping it");
		return RESUME_PASS;
	}

	if (ts == f->nResumeTS && type == f->initialFrameType) {
		if (in_aggregate)
			RTMP_LOG(
				RTMP_LOGDEBUG,
				"Found keyframe with resume-keyframe timestamp!");
		if (size != f->nInitialFrameSize ||
		    memcmp(body, f->initialFrame, size) != 0) {
			RTMP_LOG(RTMP_LOGERROR,
				 "FLV Stream: Keyframe doesn't match!");
			return RESUME_ERROR;
		}
		RTMP_LOG(RTMP_LOGDEBUG, "Checked keyframe successfully!");
		f->flags |=
			RTMP_READ_NO_IGNORE |
			(in_aggregate ? RTMP_READ_GOTFLVK : RTMP_READ_GOTKF);
		return RESUME_SKIP;
	}

	if (ts > f->nResumeTS) {
		/* going on would leave a gap in the file */
		RTMP_LOG(
			RTMP_LOGERROR,
			"the resume frame at %u ms was not in the stream, which went on at %u ms",
			f->nResumeTS, ts);
		return RESUME_ERROR;
	}

	uint32_t *counter = in_aggregate ? &f->nIgnoredFlvFrameCounter
					 : &f->nIgnoredFrameCounter;
	if (++*counter > MAX_IGNORED_FRAMES) {
		RTMP_LOG(
			RTMP_LOGERROR,
			"more than %d frames before the resume frame, giving up",
			MAX_IGNORED_FRAMES);
		return RESUME_ERROR;
	}
	RTMP_LOG(
		RTMP_LOGDEBUG, "%s",
		in_aggregate
			? "Stream does not start with requested FLV frame, ignoring data... "
			: "Stream does not start with requested frame, ignoring data... ");
	return RESUME_SKIP;
}

/* One media message as FLV tags appended to the reader's pending output:
 * the bytes added, 0 for a message that gives none, -1 on a memory or
 * stream error. */
static int append_tags(RTMP *r, const RTMPPacket *p)
{
	RTMPFlvReadState *f = &r->m_flvRead;
	const uint8_t type = p->m_packetType;
	if (type == RTMP_PACKET_TYPE_VIDEO && p->m_nBodySize <= 5) {
		RTMP_LOG(RTMP_LOGDEBUG,
			 "ignoring too small video packet: size: %u",
			 p->m_nBodySize);
		return 0;
	}
	if (type == RTMP_PACKET_TYPE_AUDIO && p->m_nBodySize <= 1) {
		RTMP_LOG(RTMP_LOGDEBUG,
			 "ignoring too small audio packet: size: %u",
			 p->m_nBodySize);
		return 0;
	}
	/* An FLV file's script tag starts at "onMetaData": a relayed
	 * publisher's "@setDataFrame" (16 bytes, as RTMP_Write adds it) is
	 * left out. */
	const char *body = p->m_body;
	uint32_t body_size = p->m_nBodySize;
	if (type == RTMP_PACKET_TYPE_INFO && body_size > 16 &&
	    body[0] == AMF_STRING && AMF_ReadU16(body + 1) == 13 &&
	    !memcmp(body + 3, av_setDataFrame.value, 13)) {
		body += 16;
		body_size -= 16;
	}
	const int resuming = (f->flags & RTMP_READ_RESUME) &&
			     !(f->flags & RTMP_READ_NO_IGNORE);
	if (type != RTMP_PACKET_TYPE_FLASH_VIDEO) {
		enum resume_verdict v = resume_tag(r, type, p->m_nTimeStamp,
						   body, body_size, 0);
		if (v != RESUME_PASS)
			return v == RESUME_ERROR ? -1 : 0;
	}
	/* an aggregate whose last tag lacks its size gets one: 4 more */
	size_t need = type == RTMP_PACKET_TYPE_FLASH_VIDEO
			      ? (size_t)p->m_nBodySize + 4
			      : (size_t)body_size + 15;
	size_t used = f->buflen;
	size_t cap = f->bufcap;
	if (used + need > cap) {
		size_t grown = used + need > 2 * cap ? used + need : 2 * cap;
		if (grown < FLV_READ_BUFFER_SIZE)
			grown = FLV_READ_BUFFER_SIZE;
		size_t off = (size_t)(f->bufpos - f->buf);
		char *b = realloc(f->buf, grown);
		if (!b) {
			RTMP_LOG(RTMP_LOGERROR, "Couldn't allocate memory!");
			return -1;
		}
		f->buf = b;
		f->bufpos = b + off;
		f->bufcap = (uint32_t)grown;
	}
	uint8_t *out = (uint8_t *)f->bufpos + used;
	if (type != RTMP_PACKET_TYPE_FLASH_VIDEO) {
		out[0] = type;
		put_be24(out + 1, body_size);
		put_be24(out + 4, p->m_nTimeStamp & 0xffffff);
		out[7] = (uint8_t)(p->m_nTimeStamp >> 24);
		put_be24(out + 8, 0);
		memcpy(out + 11, body, body_size);
		put_be32(out + 11 + body_size, body_size + 11);
		f->timestamp = p->m_nTimeStamp;
		f->buflen += (uint32_t)need;
		return (int)need;
	}
	/* aggregate: its tags with their timestamps rebased on the message's */
	uint32_t pos = 0, first_ts = 0;
	int first = 1, all_before = 1;
	uint32_t ignored_before = f->nIgnoredFlvFrameCounter;
	while (pos + 11 <= p->m_nBodySize) {
		const uint8_t *tag = (const uint8_t *)p->m_body + pos;
		uint32_t size = AMF_ReadU24((const char *)tag + 1);
		uint32_t ts = AMF_ReadU24((const char *)tag + 4) |
			      ((uint32_t)tag[7] << 24);
		if (size > p->m_nBodySize - pos - 11) {
			RTMP_LOG(
				RTMP_LOGERROR,
				"Wrong data size (%u), stream corrupted, aborting!",
				size);
			return -1;
		}
		if (first) {
			first_ts = ts;
			first = 0;
		}
		uint32_t rebased = p->m_nTimeStamp + (ts - first_ts);
		uint32_t next = pos + 11 + size + 4;
		if (resuming && rebased >= f->nResumeTS)
			all_before = 0;
		enum resume_verdict v = resume_tag(
			r, tag[0], rebased, (const char *)tag + 11, size, 1);
		if (v == RESUME_ERROR)
			return -1;
		if (v == RESUME_SKIP) {
			pos = next;
			continue;
		}
		memcpy(out, tag, 11 + size);
		put_be24(out + 4, rebased & 0xffffff);
		out[7] = (uint8_t)(rebased >> 24);
		if (size + 15 <= p->m_nBodySize - pos) {
			memcpy(out + 11 + size, tag + 11 + size, 4);
		} else {
			RTMP_LOG(RTMP_LOGDEBUG, "No tagSize found, appending!");
			put_be32(out + 11 + size, size + 11);
		}
		f->timestamp = rebased;
		out += 11 + size + 4;
		pos = next;
	}
	if (resuming && !(f->flags & RTMP_READ_NO_IGNORE)) {
		if (all_before && !ignored_before && !f->nIgnoredFrameCounter)
			RTMP_LOG(
				RTMP_LOGWARNING,
				"First packet does not contain keyframe, all timestamps are smaller than the keyframe timestamp; probably the resume seek failed?");
		RTMP_LOG(RTMP_LOGDEBUG,
			 "Couldn't find the seeked keyframe in this chunk!");
	}
	int added = (int)(out - ((uint8_t *)f->bufpos + used));
	f->buflen += (uint32_t)added;
	return added;
}

/* How a stream that gave no more messages ended: cleanly (`clean`) only by
 * the server's end of the stream or its close between messages, and, when
 * resuming, past the resume frame: a file continued up to a frame that
 * never came would have a gap. */
static int read_end(RTMP *r, int clean)
{
	RTMPFlvReadState *f = &r->m_flvRead;
	if (RTMP_Interrupted(r)) {
		RTMP_LOG(RTMP_LOGERROR, "%s, stopped", __func__);
		return RTMP_READ_ERROR;
	}
	if (r->m_bFailed || RTMP_TimedOut(r)) {
		RTMP_LOG(RTMP_LOGERROR, "%s, the stream failed%s", __func__,
			 RTMP_TimedOut(r) ? ": timed out" : "");
		return RTMP_READ_ERROR;
	}
	if ((f->flags & RTMP_READ_RESUME) &&
	    !(f->flags & RTMP_READ_NO_IGNORE)) {
		RTMP_LOG(RTMP_LOGERROR,
			 "the stream ended before the resume frame at %u ms",
			 f->nResumeTS);
		return RTMP_READ_ERROR;
	}
	return clean;
}

/* Reads messages until one gives FLV data, the stream ends or fails. */
static int Read_1_Packet(RTMP *r)
{
	RTMPPacket packet = {0};
	for (;;) {
		int rc = RTMP_NextMediaPacket(r, &packet);
		if (rc <= 0)
			return read_end(r, RTMP_READ_EOF);
		if (rc == 2) {
			RTMP_LOG(
				RTMP_LOGDEBUG,
				"Got Play.Complete or Play.Stop from server. Assuming stream is complete");
			RTMPPacket_Release(&packet);
			return read_end(r, RTMP_READ_COMPLETE);
		}
		int added = 0;
		if (packet.m_packetType == RTMP_PACKET_TYPE_AUDIO ||
		    packet.m_packetType == RTMP_PACKET_TYPE_VIDEO ||
		    packet.m_packetType == RTMP_PACKET_TYPE_INFO ||
		    packet.m_packetType == RTMP_PACKET_TYPE_FLASH_VIDEO)
			added = append_tags(r, &packet);
		RTMPPacket_Release(&packet);
		if (added < 0)
			return RTMP_READ_ERROR;
		if (added > 0)
			return added;
	}
}

int RTMP_ReadFlv(RTMP *r, char *buf, int size)
{
	RTMPFlvReadState *f = &r->m_flvRead;
	/* what was converted before the stream ended is handed out first */
	if (f->status == RTMP_READ_ERROR && f->buflen == 0) {
		errno = EINVAL;
		return -1;
	}
	if ((f->status == RTMP_READ_EOF || f->status == RTMP_READ_COMPLETE) &&
	    f->buflen == 0)
		return 0;

	if (!(f->flags & RTMP_READ_HEADER) && (f->flags & RTMP_READ_RESUME))
		f->flags |= RTMP_READ_HEADER; /* the file continued has one */
	if (!(f->flags & RTMP_READ_HEADER)) {
		f->buf = malloc(FLV_READ_BUFFER_SIZE);
		if (!f->buf) {
			RTMP_LOG(RTMP_LOGERROR, "Couldn't allocate memory!");
			f->status = RTMP_READ_ERROR;
			errno = EINVAL;
			return -1;
		}
		f->bufcap = FLV_READ_BUFFER_SIZE;
		f->bufpos = f->buf;
		f->buflen = 0;
		f->flags |= RTMP_READ_HEADER;
		/* The first messages, up to and with the metadata, go out
		 * behind the file header, whose flags they tell. A stream
		 * without metadata tells them by its first sound and picture;
		 * no more than a buffer's worth is held back for it. */
		uint8_t seen = 0;
		for (;;) {
			uint32_t before = f->buflen;
			int rc = Read_1_Packet(r);
			if (rc < 0) {
				f->status = (int8_t)rc;
				break;
			}
			uint8_t t = (uint8_t)f->buf[before];
			if (t == RTMP_PACKET_TYPE_INFO)
				break;
			seen |= t == RTMP_PACKET_TYPE_AUDIO   ? 0x04
				: t == RTMP_PACKET_TYPE_VIDEO ? 0x01
							      : 0;
			if (seen == 0x05 || f->buflen >= FLV_READ_BUFFER_SIZE)
				break;
		}
		if (!f->dataType)
			f->dataType = seen ? seen : 0x05;
		char *joined = malloc(f->buflen + sizeof(flv_header) + 1);
		if (!joined) {
			RTMP_LOG(RTMP_LOGERROR, "Couldn't allocate memory!");
			f->status = RTMP_READ_ERROR;
			f->buflen = 0;
			errno = EINVAL;
			return -1;
		}
		memcpy(joined, flv_header, sizeof(flv_header));
		joined[4] = (char)f->dataType;
		memcpy(joined + sizeof(flv_header), f->bufpos, f->buflen);
		free(f->buf);
		f->buf = joined;
		f->bufpos = joined;
		f->buflen += sizeof(flv_header);
		f->bufcap = f->buflen;
	}

	int total = 0;
	while (total < size) {
		if (f->buflen == 0) {
			if (f->status < 0)
				break;
			f->bufpos = f->buf;
			int rc = Read_1_Packet(r);
			if (rc < 0) {
				f->status = (int8_t)rc;
				break;
			}
		}
		int n = (int)f->buflen < size - total ? (int)f->buflen
						      : size - total;
		memcpy(buf + total, f->bufpos, (size_t)n);
		f->bufpos += n;
		f->buflen -= (uint32_t)n;
		total += n;
		if (f->buflen == 0)
			f->bufpos = f->buf;
	}
	if (total == 0 && f->status == RTMP_READ_ERROR) {
		errno = EINVAL;
		return -1;
	}
	return total;
}
