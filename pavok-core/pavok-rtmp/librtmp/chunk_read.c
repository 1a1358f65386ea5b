/*
 * The chunk stream in: RTMP_ReadPacket reads one chunk at a time and puts
 * the messages of the chunk streams together, within the record's limits
 * (the body size, the chunk streams holding a partial message); a read
 * cut short inside a chunk closes the connection.
 */
#include "chunk_internal.h"

#include <stdlib.h>
#include <string.h>

const int rtmp_header_sizes[4] = {12, 8, 4, 1};

/* ---- reading chunks --------------------------------------------------- */

/* A read failed after part of a chunk was consumed: the stream can no
 * longer be followed, whatever the reason (a time-out included). */
static int fail_mid_chunk(RTMP *r)
{
	r->m_bFailed = 1;
	if (RTMP_Connected(r)) {
		RTMP_LOG(RTMP_LOGERROR,
			 "%s, chunk cut short, closing the connection",
			 __func__);
		RTMP_CloseConnection(r);
	}
	return 0;
}

/* As fail_mid_chunk, for a message whose body the packet may hold: a new
 * message's body goes with it, a continued one stays with the stream's
 * stored header, which the close releases. */
static int fail_message(RTMP *r, RTMPPacket *packet, int continuation)
{
	if (continuation)
		packet->m_body = NULL;
	else
		RTMPPacket_Release(packet);
	return fail_mid_chunk(r);
}

static int grow_in_channels(RTMP *r, int channel)
{
	int n = channel + 10;
	uint32_t *ts = realloc(r->m_pInTimestamps, n * sizeof(*ts));
	if (!ts)
		return 0;
	r->m_pInTimestamps = ts;
	RTMPPacket **headers = realloc(r->m_ppInHeaders, n * sizeof(*headers));
	if (!headers)
		return 0;
	r->m_ppInHeaders = headers;
	for (int i = r->m_nInChannels; i < n; i++) {
		r->m_pInTimestamps[i] = 0;
		r->m_ppInHeaders[i] = NULL;
	}
	r->m_nInChannels = n;
	return 1;
}

/* Extended timestamps in type-3 chunks: the first such chunk of a connection
 * tells whether the peer repeats them. */
static int read_type3_extended(RTMP *r, RTMPPacket *packet, int *chunk)
{
	char ext[4];

	switch (r->m_nType3ExtTsMode) {
	case RTMP_TYPE3_EXTTS_UNKNOWN:
		if (*chunk < 4)
			RTMP_LOG(RTMP_LOGINFO, "nChunk < 4, %d", *chunk);
		if (ReadN(r, ext, 4) != 4)
			return 0;
		if (AMF_ReadU32(ext) == packet->m_nTimeStamp) {
			r->m_nType3ExtTsMode = RTMP_TYPE3_EXTTS_REPEATED;
			RTMP_LOG(RTMP_LOGWARNING,
				 "this rtmp chun#3 has extTime");
			return 1;
		}
		r->m_nType3ExtTsMode = RTMP_TYPE3_EXTTS_ABSENT;
		RTMP_LOG(RTMP_LOGWARNING, "this rtmp chun#3 no extTime");
		/* Those were body bytes, and maybe the next chunk's. */
		int k = *chunk < 4 ? *chunk : 4;
		if (k) {
			memcpy(packet->m_body + packet->m_nBytesRead, ext, k);
			packet->m_nBytesRead += k;
			*chunk -= k;
		}
		if (k < 4 && RebackN(r, ext + k, 4 - k) != 4 - k)
			return 0;
		return 1;
	case RTMP_TYPE3_EXTTS_REPEATED:
		return ReadN(r, ext, 4) == 4;
	default:
		return 1;
	}
}

static const char read_step[] = "RTMP_ReadPacket";

/* The basic header into hbuf: the format and a chunk stream id of one to
 * three bytes. Returns its length, or 0 when it could not be read. */
static int read_basic_header(RTMP *r, uint8_t *hbuf, int *header_type,
			     int *channel)
{
	if (ReadN(r, (char *)hbuf, 1) == 0) {
		RTMP_LOG(RTMP_LOGERROR,
			 "%s, failed to read RTMP packet header 1", read_step);
		return 0;
	}
	*header_type = (hbuf[0] & 0xc0) >> 6;
	*channel = hbuf[0] & 0x3f;
	if (*channel == 0) {
		if (ReadN(r, (char *)hbuf + 1, 1) != 1) {
			RTMP_LOG(
				RTMP_LOGERROR,
				"%s, failed to read RTMP packet header 2nd byte",
				read_step);
			return fail_mid_chunk(r);
		}
		*channel = hbuf[1] + 64;
		return 2;
	}
	if (*channel == 1) {
		if (ReadN(r, (char *)hbuf + 1, 2) != 2) {
			RTMP_LOG(
				RTMP_LOGERROR,
				"%s, failed to read RTMP packet header 3nd byte",
				read_step);
			return fail_mid_chunk(r);
		}
		*channel = hbuf[2] * 256 + hbuf[1] + 64;
		RTMP_LOG(RTMP_LOGDEBUG, "%s, m_nChannel: %0x", read_step,
			 *channel);
		return 3;
	}
	return 1;
}

/* The packet starts from the stream's last header, unless the header is
 * the largest or the stream new; a chunk that does not continue the
 * stream's partial message drops it. Returns whether the chunk continues
 * one. */
static int begin_chunk(RTMP *r, RTMPPacket *packet, int channel,
		       int header_type)
{
	RTMPPacket *stored = r->m_ppInHeaders[channel];
	RTMPRawChunk *raw = packet->m_chunk;
	const int continuation = header_type == RTMP_PACKET_SIZE_MINIMUM &&
				 stored && stored->m_body;

	if (header_type != RTMP_PACKET_SIZE_LARGE && stored) {
		*packet = *stored;
	} else {
		/* A stream never seen has no header to continue from. */
		RTMPPacket_Clear(packet);
		packet->m_body = NULL;
	}
	packet->m_chunk = raw;
	packet->m_nChannel = channel;
	packet->m_headerType = (uint8_t)header_type;
	if (continuation)
		return 1;
	/* A new message drops what the stream had not finished. */
	if (stored && stored->m_body) {
		RTMPPacket_Release(stored);
		stored->m_nBytesRead = 0;
		r->m_nInPartial--;
	}
	packet->m_body = NULL;
	packet->m_nBytesRead = 0;
	packet->m_hasAbsTimestamp = header_type == RTMP_PACKET_SIZE_LARGE;
	return 0;
}

/* The message header after the basic one (at hbuf + basic), with its
 * extended time. Returns the length of the whole chunk header, or -1. */
static int read_message_header(RTMP *r, RTMPPacket *packet, uint8_t *hbuf,
			       int basic)
{
	char *header = (char *)hbuf + basic;
	int hsize = rtmp_header_sizes[packet->m_headerType] - 1;
	if (hsize > 0 && ReadN(r, header, hsize) != hsize) {
		RTMP_LOG(RTMP_LOGERROR,
			 "%s, failed to read RTMP packet header. type: %x",
			 read_step, hbuf[0]);
		return -1;
	}
	if (hsize >= 3) {
		packet->m_nTimeStamp = AMF_ReadU24(header);
		if (hsize >= 6) {
			packet->m_nBodySize = AMF_ReadU24(header + 3);
			packet->m_nBytesRead = 0;
			if (hsize > 6) {
				packet->m_packetType = (uint8_t)header[6];
				if (hsize == 11)
					packet->m_nInfoField2 =
						(int32_t)RTMP_ReadU32LE(header +
									7);
			}
		}
		if (packet->m_nTimeStamp == 0xffffff) {
			if (ReadN(r, header + hsize, 4) != 4) {
				RTMP_LOG(
					RTMP_LOGERROR,
					"%s, failed to read extended timestamp",
					read_step);
				return -1;
			}
			packet->m_nTimeStamp = AMF_ReadU32(header + hsize);
			hsize += 4;
		}
	}
	return hsize + basic;
}

/* Reads this chunk's part of the body; raw (when the caller wants raw
 * chunks) gets the header and where the part lands. */
static int read_chunk_body(RTMP *r, RTMPPacket *packet, const uint8_t *hbuf,
			   int hsize)
{
	uint32_t missing = packet->m_nBodySize - packet->m_nBytesRead;
	int chunk = r->m_nChunkSizeIn;
	if ((uint32_t)chunk > missing)
		chunk = (int)missing;

	RTMPRawChunk *raw = packet->m_chunk;
	if (raw) {
		raw->c_headerSize = hsize;
		memcpy(raw->c_header, hbuf, hsize);
		raw->c_chunk = packet->m_body
				       ? packet->m_body + packet->m_nBytesRead
				       : NULL;
		raw->c_chunkSize = chunk;
	}

	/* the stored timestamp is at or above 0xffffff exactly when the
	 * message's header carried the extended field */
	if (packet->m_headerType == RTMP_PACKET_SIZE_MINIMUM &&
	    packet->m_nTimeStamp >= 0xffffff &&
	    !read_type3_extended(r, packet, &chunk))
		return 0;

	if (chunk > 0 &&
	    ReadN(r, packet->m_body + packet->m_nBytesRead, chunk) != chunk) {
		RTMP_LOG(RTMP_LOGERROR,
			 "%s, failed to read RTMP packet body. len: %u",
			 read_step, packet->m_nBodySize);
		return 0;
	}
	if (chunk > 0) {
		RTMP_LogHexString(RTMP_LOGDEBUG2,
				  (const uint8_t *)packet->m_body +
					  packet->m_nBytesRead,
				  (unsigned long)chunk);
		packet->m_nBytesRead += chunk;
	}
	return 1;
}

/* The stream keeps the header for its next chunk, and the body until the
 * message is complete, which gets its absolute time. A partial message on
 * more than RTMP_MAX_PARTIAL_STREAMS streams closes the connection. */
static int keep_stream_state(RTMP *r, RTMPPacket *packet, int continuation)
{
	const int channel = packet->m_nChannel;
	RTMPPacket *stored = r->m_ppInHeaders[channel];
	*stored = *packet;
	stored->m_chunk = NULL;
	r->m_nInMessageLeft = 0;

	if (RTMPPacket_Complete(packet)) {
		if (continuation)
			r->m_nInPartial--;
		if (!packet->m_hasAbsTimestamp)
			packet->m_nTimeStamp += r->m_pInTimestamps[channel];
		r->m_pInTimestamps[channel] = packet->m_nTimeStamp;
		stored->m_body = NULL;
		stored->m_nBytesRead = 0;
		stored->m_hasAbsTimestamp = 0;
		return 1;
	}
	if (!continuation) {
		if (r->m_nInPartial >= RTMP_MAX_PARTIAL_STREAMS) {
			RTMP_LOG(
				RTMP_LOGERROR,
				"%s, more than %d chunk streams with a partial message, closing the connection",
				read_step, RTMP_MAX_PARTIAL_STREAMS);
			RTMPPacket_Release(stored);
			packet->m_body = NULL;
			r->m_bFailed = 1;
			RTMP_CloseConnection(r);
			return 0;
		}
		r->m_nInPartial++;
	}
	if (r->m_nInPartial == 1)
		r->m_nInMessageLeft =
			packet->m_nBodySize - packet->m_nBytesRead;
	packet->m_body = NULL;
	return 1;
}

int RTMP_ReadPacket(RTMP *r, RTMPPacket *packet)
{
	uint8_t hbuf[RTMP_MAX_HEADER_SIZE] = {0};
	int header_type = 0;
	int channel = 0;
	const int basic = read_basic_header(r, hbuf, &header_type, &channel);
	if (!basic)
		return 0;
	if (channel >= r->m_nInChannels && !grow_in_channels(r, channel)) {
		RTMP_LOG(RTMP_LOGERROR, "%s, failed to allocate channel tables",
			 read_step);
		return fail_mid_chunk(r);
	}

	const int continuation = begin_chunk(r, packet, channel, header_type);
	const int hsize = read_message_header(r, packet, hbuf, basic);
	if (hsize < 0)
		return fail_message(r, packet, continuation);
	if (packet->m_nBodySize > r->m_nMaxBodySize) {
		RTMP_LOG(
			RTMP_LOGERROR,
			"%s, message of %u bytes on chunk stream %d is above the limit of %u bytes, closing the connection",
			read_step, packet->m_nBodySize, channel,
			r->m_nMaxBodySize);
		return fail_message(r, packet, continuation);
	}
	RTMP_LogHexString(RTMP_LOGDEBUG2, hbuf, (unsigned long)hsize);

	if (packet->m_nBodySize > 0 && !packet->m_body &&
	    !RTMPPacket_Alloc(packet, packet->m_nBodySize)) {
		RTMP_LOG(RTMP_LOGERROR, "%s, failed to allocate packet",
			 read_step);
		return fail_mid_chunk(r);
	}
	if (!read_chunk_body(r, packet, hbuf, hsize))
		return fail_message(r, packet, continuation);

	if (!r->m_ppInHeaders[channel]) {
		RTMPPacket *stored = malloc(sizeof(*stored));
		if (!stored) {
			RTMP_LOG(RTMP_LOGERROR, "%s, failed to allocate packet",
				 read_step);
			return fail_message(r, packet, continuation);
		}
		r->m_ppInHeaders[channel] = stored;
	}
	return keep_stream_state(r, packet, continuation);
}
