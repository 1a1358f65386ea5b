/*
 * RTMP_Write: an FLV stream (the file header and whole or split tags) sent
 * as messages of the published stream.
 */
#include "client_internal.h"

#include <string.h>

/* ---- FLV writer ------------------------------------------------------- */

int RTMP_Write(RTMP *r, const char *buf, int size)
{
	RTMPPacket *pkt = &r->m_writePacket;
	const char *p = buf, *end = buf + size;

	if (size < 11)
		return 0;
	if (p[0] == 'F' && p[1] == 'L' && p[2] == 'V') {
		if (size < 13)
			return 0;
		p += 13;
	}
	while (p < end) {
		/* a stopped publisher sends no more media */
		if (RTMP_Interrupted(r))
			return -1;
		if (!pkt->m_body && !pkt->m_nBytesRead) {
			if (end - p < 11)
				break; /* a tag header across calls is not
					* gathered: ask for the rest again */
			uint8_t type = (uint8_t)p[0];
			uint32_t body = AMF_ReadU24(p + 1);
			uint32_t ts = AMF_ReadU24(p + 4) |
				      ((uint32_t)(uint8_t)p[7] << 24);
			p += 11;
			uint32_t extra = type == RTMP_PACKET_TYPE_INFO ? 16 : 0;
			memset(pkt, 0, sizeof(*pkt));
			if (!RTMPPacket_Alloc(pkt, body + extra)) {
				RTMP_LOG(RTMP_LOGDEBUG,
					 "%s, failed to allocate packet",
					 __func__);
				return 0;
			}
			pkt->m_packetType = type;
			pkt->m_nBodySize = body + extra;
			pkt->m_nTimeStamp = ts;
			pkt->m_nChannel = 4;
			pkt->m_nInfoField2 = r->m_nStreamId;
			pkt->m_headerType =
				((type == RTMP_PACKET_TYPE_AUDIO ||
				  type == RTMP_PACKET_TYPE_VIDEO) &&
				 ts == 0) || type == RTMP_PACKET_TYPE_INFO
					? RTMP_PACKET_SIZE_LARGE
					: RTMP_PACKET_SIZE_MEDIUM;
			if (extra) {
				char *o = AMF_WriteString(pkt->m_body,
							  pkt->m_body + extra,
							  &av_setDataFrame);
				(void)o;
				pkt->m_nBytesRead = extra;
			}
		}
		uint32_t want = pkt->m_nBodySize - pkt->m_nBytesRead;
		uint32_t take = (uint32_t)(end - p) < want ? (uint32_t)(end - p)
							   : want;
		memcpy(pkt->m_body + pkt->m_nBytesRead, p, take);
		pkt->m_nBytesRead += take;
		p += take;
		if (pkt->m_nBytesRead == pkt->m_nBodySize) {
			int ok = RTMP_SendPacket(r, pkt, 0);
			RTMPPacket_Release(pkt);
			pkt->m_nBytesRead = 0;
			if (!ok)
				return -1;
			p += 4; /* the previous tag size */
			if (p > end)
				p = end;
		}
	}
	return (int)(p - buf);
}
