/*
 * Chunk reader: the input is what a peer sends after the handshake. The
 * reader must stay within its limits and hand out only complete messages
 * whose bodies it owns; control messages are handled as a server would,
 * and a command is answered with its own transaction number, as the
 * server answers connect, createStream and getStreamLength.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <librtmp/rtmp.h>

#include "quiet_log.h"

/* "_result" with the command's transaction number, whatever double the
 * peer chose: sending it looks the number up again. */
static void answer(RTMP *r, const AMFPropList *command)
{
	static const AMFText result = AMF_TEXT("_result");
	char buf[RTMP_MAX_HEADER_SIZE + 32];
	RTMPPacket reply = {
		.m_nChannel = 3,
		.m_headerType = RTMP_PACKET_SIZE_MEDIUM,
		.m_packetType = RTMP_PACKET_TYPE_INVOKE,
		.m_body = buf + RTMP_MAX_HEADER_SIZE,
	};
	char *end = buf + sizeof(buf);
	char *out = AMF_WriteString(reply.m_body, end, &result);
	out = AMF_WriteNumber(out, end,
			      AMFProp_Number(AMF_FindProp(command, NULL, 1)));
	if (!out)
		abort();
	reply.m_nBodySize = (uint32_t)(out - reply.m_body);
	RTMP_SendPacket(r, &reply, 0);
}

static void handle(RTMP *r, RTMPPacket *p)
{
	AMFPropList list;
	switch (p->m_packetType) {
	case RTMP_PACKET_TYPE_CHUNK_SIZE:
		HandleChangeChunkSize(r, p);
		break;
	case RTMP_PACKET_TYPE_CONTROL:
		HandleCtrl(r, p);
		break;
	case RTMP_PACKET_TYPE_SERVER_BW:
		HandleServerBW(r, p);
		break;
	case RTMP_PACKET_TYPE_CLIENT_BW:
		HandleClientBW(r, p);
		break;
	case RTMP_PACKET_TYPE_INVOKE:
		if (AMF_Decode(&list, p->m_body, (int)p->m_nBodySize, 0) >= 0) {
			AMF_Dump(&list);
			answer(r, &list);
		}
		AMF_Clear(&list);
		break;
	default:
		break;
	}
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_quiet_log_init();
	if (size > 64 * 1024)
		return 0;

	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
		abort();
	int bufsize = 256 * 1024;
	setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
	for (size_t off = 0; off < size;) {
		ssize_t w = write(sv[1], data + off, size - off);
		if (w <= 0)
			abort();
		off += (size_t)w;
	}
	shutdown(sv[1], SHUT_WR);
	/* replies nobody reads must fail rather than block */
	fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);

	RTMP *r = RTMP_Create();
	RTMP_SetDefaults(r);
	RTMP_AttachSocket(r, sv[0]);
	RTMP_SetRecvTimeout(r, 2000);
	/* no input is larger: bigger messages could never complete, and
	 * allocating them would only slow the search down */
	r->m_nMaxBodySize = 64 * 1024;

	RTMPPacket packet = {0};
	while (RTMP_ReadPacket(r, &packet)) {
		if (packet.m_nBodySize > r->m_nMaxBodySize ||
		    r->m_nInPartial > RTMP_MAX_PARTIAL_STREAMS)
			abort();
		if (RTMPPacket_Complete(&packet)) {
			if (packet.m_nBodySize && !packet.m_body)
				abort();
			handle(r, &packet);
			RTMPPacket_Release(&packet);
		} else if (packet.m_body) {
			abort(); /* a partial body stays with the reader */
		}
		if (!RTMP_Connected(r))
			break;
	}
	if (packet.m_body)
		abort();
	RTMP_Close(r);
	free(r);
	close(sv[1]);
	return 0;
}
