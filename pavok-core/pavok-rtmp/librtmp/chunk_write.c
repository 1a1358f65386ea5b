/*
 * The chunk stream out: RTMP_SendPacket cuts a message into chunks behind
 * headers compressed against the last message of its chunk stream (through
 * the tunnel the chunks of a message go in one post), and remembers the
 * commands that wait for a result.
 */
#include "chunk_internal.h"

#include <stdlib.h>
#include <string.h>

#define MAX_CHUNK_STREAM_ID 65599

/* The record of an outgoing chunk stream: the last header sent, and the
 * timestamp field it carried, which a type-3 header repeats. */
typedef struct OutHeader {
	RTMPPacket header; /* first: the table holds pointers to it */
	uint32_t ts_field;
} OutHeader;

/* ---- sending ---------------------------------------------------------- */

static int grow_out_channels(RTMP *r, int channel)
{
	int n = channel + 10;
	RTMPPacket **headers = realloc(r->m_ppOutHeaders, n * sizeof(*headers));
	if (!headers)
		return 0;
	for (int i = r->m_nOutChannels; i < n; i++)
		headers[i] = NULL;
	r->m_ppOutHeaders = headers;
	r->m_nOutChannels = n;
	return 1;
}

/* Takes the name. */
static void queue_pending_call(RTMP *r, char *name, int32_t length, int txn)
{
	if (r->m_nPendingCalls % 16 == 0) {
		size_t n = (size_t)r->m_nPendingCalls + 16;
		RTMPPendingCall *grown =
			realloc(r->m_pPendingCalls, n * sizeof(*grown));
		if (!grown) {
			free(name);
			return;
		}
		r->m_pPendingCalls = grown;
	}
	RTMPPendingCall *call = &r->m_pPendingCalls[r->m_nPendingCalls++];
	call->name = name;
	call->length = length;
	call->txn = txn;
}

/* A copy of the method name of a command body and its transaction, when
 * the body has them. Taken before sending, which alters the body. */
static char *read_command_head(const RTMPPacket *packet, int32_t *length,
			       int *txn)
{
	const char *body = packet->m_body;
	uint32_t size = packet->m_nBodySize;
	AMFText method;
	if (!body || size < 3 || body[0] != AMF_STRING)
		return NULL;
	AMF_ReadString(body + 1, &method);
	uint32_t at = 3 + (uint32_t)method.length;
	if (at > size)
		return NULL;
	*txn = 0;
	if (size - at >= 9 && body[at] == AMF_NUMBER)
		*txn = AMF_NumberToInt32(AMF_ReadNumber(body + at + 1), 0);
	char *name = malloc((size_t)method.length + 1);
	if (!name)
		return NULL;
	if (method.length)
		memcpy(name, method.value, method.length);
	name[method.length] = '\0';
	*length = method.length;
	return name;
}

static const char send_step[] = "RTMP_SendPacket";

/* Where a message's chunk headers go and what they hold. */
typedef struct ChunkLayout {
	int channel;
	int csize;    /* bytes of chunk stream id after the first: 0, 1, 2 */
	int extended; /* the time field overflowed: 4 more bytes a header */
	uint32_t t;   /* the time field: absolute, or the delta */
} ChunkLayout;

static int check_sendable(RTMP *r, const RTMPPacket *packet)
{
	const int ch = packet->m_nChannel;
	if (ch < 2 || ch > MAX_CHUNK_STREAM_ID) {
		RTMP_LOG(RTMP_LOGERROR, "%s, no chunk stream %d", send_step,
			 ch);
		return 0;
	}
	if (packet->m_nBodySize > 0xffffff ||
	    (packet->m_nBodySize && !packet->m_body)) {
		RTMP_LOG(RTMP_LOGERROR,
			 "%s, message of %u bytes cannot be sent", send_step,
			 packet->m_nBodySize);
		return 0;
	}
	if (ch >= r->m_nOutChannels && !grow_out_channels(r, ch)) {
		RTMP_LOG(RTMP_LOGERROR, "%s, failed to allocate channel table",
			 send_step);
		return 0;
	}
	return 1;
}

/* A header shrinks against the last message sent on its stream. Returns
 * the time stamp the header's time field is relative to. */
static uint32_t shrink_header(RTMP *r, RTMPPacket *packet)
{
	const OutHeader *prev =
		(const OutHeader *)r->m_ppOutHeaders[packet->m_nChannel];
	if (!prev || packet->m_headerType == RTMP_PACKET_SIZE_LARGE)
		return 0;
	const RTMPPacket *ph = &prev->header;
	if (ph->m_nBodySize == packet->m_nBodySize &&
	    ph->m_packetType == packet->m_packetType &&
	    packet->m_headerType == RTMP_PACKET_SIZE_MEDIUM)
		packet->m_headerType = RTMP_PACKET_SIZE_SMALL;
	/* A type-3 header makes the peer add the last timestamp field
	 * again: only when that is the delta we mean. */
	if (packet->m_headerType == RTMP_PACKET_SIZE_SMALL &&
	    packet->m_nTimeStamp - ph->m_nTimeStamp == prev->ts_field)
		packet->m_headerType = RTMP_PACKET_SIZE_MINIMUM;
	return ph->m_nTimeStamp;
}

/* The first byte (format and short id) and the longer id forms. */
static char *write_basic_header(char *hp, int format, const ChunkLayout *l)
{
	uint8_t first = (uint8_t)(format << 6);
	first |= l->csize == 0 ? l->channel : l->csize == 1 ? 0 : 1;
	*hp++ = (char)first;
	if (l->csize) {
		int rest = l->channel - 64;
		*hp++ = (char)(rest & 0xff);
		if (l->csize == 2)
			*hp++ = (char)(rest >> 8);
	}
	return hp;
}

/* The first chunk's header, ending at body_at; returns where it begins. */
static char *write_first_header(const RTMPPacket *packet, const ChunkLayout *l,
				char *body_at)
{
	const int nsize = rtmp_header_sizes[packet->m_headerType];
	char *header = body_at - nsize - l->csize - (l->extended ? 4 : 0);
	char *hp = write_basic_header(header, packet->m_headerType, l);
	if (nsize > 1)
		hp = AMF_WriteU24(hp, body_at, l->extended ? 0xffffff : l->t);
	if (nsize > 4) {
		hp = AMF_WriteU24(hp, body_at, packet->m_nBodySize);
		*hp++ = (char)packet->m_packetType;
	}
	if (nsize > 8)
		hp = RTMP_WriteU32LE(hp, body_at,
				     (uint32_t)packet->m_nInfoField2);
	if (l->extended)
		AMF_WriteU32(hp, body_at, l->t);
	return header;
}

/* The continuation header goes over body bytes already sent, so that
 * header and chunk leave in one write. Returns where it begins. */
static char *write_continuation_header(const ChunkLayout *l, char *buffer)
{
	char *header = buffer - (1 + l->csize + (l->extended ? 4 : 0));
	char *hp = write_basic_header(header, RTMP_PACKET_SIZE_MINIMUM, l);
	if (l->extended)
		AMF_WriteU32(hp, buffer, l->t);
	return header;
}

/* Through the tunnel every write is a post: the chunks of a message go
 * together in one buffer, returned in *gathered (NULL when not needed).
 * Returns 0 when it cannot be allocated. */
static int gather_buffer(RTMP *r, const ChunkLayout *l, int hsize,
			 uint32_t left, int chunk_size, char **gathered)
{
	*gathered = NULL;
	if (!RTMPT_Active(r) || left <= (uint32_t)chunk_size)
		return 1;
	size_t chunks =
		(left + (uint32_t)chunk_size - 1) / (uint32_t)chunk_size;
	size_t cont = 1 + (size_t)l->csize + (l->extended ? 4 : 0);
	*gathered = malloc((size_t)hsize + left + (chunks - 1) * cont);
	if (*gathered)
		return 1;
	RTMP_LOG(RTMP_LOGERROR, "%s, failed to allocate the gathered chunks",
		 send_step);
	return 0;
}

/* Cuts the body into chunks behind their headers and writes them. */
static int write_chunks(RTMP *r, const RTMPPacket *packet, const ChunkLayout *l,
			char *header, char *body_at)
{
	int chunk_size = r->m_nChunkSizeOut > 0 ? r->m_nChunkSizeOut
						: RTMP_DEFAULT_CHUNKSIZE;
	uint32_t left = packet->m_nBodySize;
	char *buffer = packet->m_body;
	int hsize = (int)(body_at - header);
	char *gathered = NULL;
	size_t gathered_len = 0;
	if (!gather_buffer(r, l, hsize, left, chunk_size, &gathered))
		return 0;
	for (;;) {
		int n = left < (uint32_t)chunk_size ? (int)left : chunk_size;
		RTMP_LogHexString(RTMP_LOGDEBUG2, (uint8_t *)header,
				  (unsigned long)hsize);
		if (n)
			RTMP_LogHexString(RTMP_LOGDEBUG2, (uint8_t *)buffer,
					  (unsigned long)n);
		if (gathered) {
			memcpy(gathered + gathered_len, header,
			       (size_t)hsize + n);
			gathered_len += (size_t)hsize + n;
		} else if (!WriteN(r, header, hsize + n)) {
			return 0;
		}
		left -= (uint32_t)n;
		if (left == 0)
			break;
		buffer += n;
		header = write_continuation_header(l, buffer);
		hsize = (int)(buffer - header);
	}
	if (!gathered)
		return 1;
	int ok = WriteN(r, gathered, (int)gathered_len);
	free(gathered);
	return ok;
}

/* The header the stream's next message shrinks against. */
static void remember_out_header(RTMP *r, const RTMPPacket *packet, uint32_t t)
{
	const int ch = packet->m_nChannel;
	if (!r->m_ppOutHeaders[ch]) {
		OutHeader *fresh = malloc(sizeof(*fresh));
		if (!fresh)
			return; /* sent; the next one goes uncompressed */
		r->m_ppOutHeaders[ch] = &fresh->header;
	}
	OutHeader *prev = (OutHeader *)r->m_ppOutHeaders[ch];
	prev->header = *packet;
	prev->header.m_body = NULL;
	prev->header.m_chunk = NULL;
	prev->ts_field = t;
}

int RTMP_SendPacket(RTMP *r, RTMPPacket *packet, int queue)
{
	if (!check_sendable(r, packet))
		return 0;
	const uint32_t base = shrink_header(r, packet);
	if (packet->m_headerType > RTMP_PACKET_SIZE_MINIMUM) {
		RTMP_LOG(
			RTMP_LOGERROR,
			"sanity failed!! trying to send header of type: 0x%02x.",
			(unsigned)packet->m_headerType);
		return 0;
	}

	int32_t method_len = 0;
	int txn = 0;
	char *method = packet->m_packetType == RTMP_PACKET_TYPE_INVOKE
			       ? read_command_head(packet, &method_len, &txn)
			       : NULL;

	ChunkLayout layout;
	layout.channel = packet->m_nChannel;
	layout.t = packet->m_nTimeStamp - base;
	layout.extended = layout.t >= 0xffffff;
	layout.csize = layout.channel > 319 ? 2 : layout.channel > 63 ? 1 : 0;
	if (layout.extended)
		RTMP_LOG(RTMP_LOGWARNING, "Larger timestamp than 24-bit: 0x%x",
			 layout.t);

	char hbuf[RTMP_MAX_HEADER_SIZE];
	char *body_at = packet->m_body ? packet->m_body
				       : hbuf + RTMP_MAX_HEADER_SIZE;
	char *header = write_first_header(packet, &layout, body_at);
	if (!write_chunks(r, packet, &layout, header, body_at)) {
		free(method);
		return 0;
	}

	if (method) {
		RTMP_LOG(RTMP_LOGDEBUG2, "Invoking %s", method);
		if (queue)
			queue_pending_call(r, method, method_len, txn);
		else
			free(method);
	}
	remember_out_header(r, packet, layout.t);
	return 1;
}

int RTMP_SendRawChunk(RTMP *r, RTMPRawChunk *chunk)
{
	int hsize = chunk->c_headerSize;
	if (hsize < 1 || hsize > RTMP_MAX_HEADER_SIZE)
		return 0;
	RTMP_LogHexString(RTMP_LOGDEBUG2, (uint8_t *)chunk->c_header,
			  (unsigned long)hsize);
	if (!chunk->c_chunk)
		return WriteN(r, chunk->c_header, hsize);

	RTMP_LogHexString(RTMP_LOGDEBUG2, (uint8_t *)chunk->c_chunk,
			  (unsigned long)chunk->c_chunkSize);
	char saved[RTMP_MAX_HEADER_SIZE];
	char *at = chunk->c_chunk - hsize;
	memcpy(saved, at, hsize);
	memcpy(at, chunk->c_header, hsize);
	int rc = WriteN(r, at, hsize + chunk->c_chunkSize);
	memcpy(at, saved, hsize);
	return rc;
}
