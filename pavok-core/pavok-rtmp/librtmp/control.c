/*
 * The plain handshake (server and client forms), protocol and user control
 * messages, and the few commands the record sends by itself.
 */
#include "rtmp.h"

#include <stdlib.h>
#include <string.h>

/* Runs the plain RTMP handshake from either side and handles the protocol and user control
   messages on chunk stream 2. HandShake and SHandShake each send the version byte with a 1536-byte
   signature and then share exchange_signatures for the echo in both directions. Incoming control
   messages update the record's chunk size, window and peer bandwidth, answer pings, and drive the
   buffer-empty pause cycle. Outgoing control messages build their bodies in stack buffers through
   control_packet. pause, deleteStream and FCUnpublish use a local command_start and command_send
   pair, each taking the next m_nTxnCounter value. The TLS entry points return no context and
   refuse every accept. */
#define RTMP_SIG_SIZE 1536
#define RTMP_HANDSHAKE_VERSION 0x03

/* Our signature: uptime, four zero bytes, random filler. The plain
 * handshake gives the filler no meaning beyond being echoed. */
static void make_signature(char *sig)
{
	AMF_WriteU32(sig, sig + 4, RTMP_GetTime());
	memset(sig + 4, 0, 4);
	for (int i = 8; i < RTMP_SIG_SIZE; i++)
		sig[i] = (char)(rand() & 0xff);
}

/* Once our signature is out: read the peer's, send it back, and check that
 * the peer sent ours back. Only a mismatch of the echo is tolerated. */
static int exchange_signatures(RTMP *r, const char *caller, const char *ours,
			       const char *uptime_label,
			       const char *version_label)
{
	char theirs[RTMP_SIG_SIZE];

	/* A short read or failed write at any of the three steps makes the whole handshake fail. */
	if (ReadN(r, theirs, RTMP_SIG_SIZE) != RTMP_SIG_SIZE)
		return 0;
	RTMP_LOG(RTMP_LOGDEBUG, "%s: %s: %d", caller, uptime_label,
		 (int)AMF_ReadU32(theirs));
	RTMP_LOG(RTMP_LOGDEBUG, "%s: %s: %d.%d.%d.%d", caller, version_label,
		 (int8_t)theirs[4], (int8_t)theirs[5], (int8_t)theirs[6],
		 (int8_t)theirs[7]);

	if (!WriteN(r, theirs, RTMP_SIG_SIZE))
		return 0;

	if (ReadN(r, theirs, RTMP_SIG_SIZE) != RTMP_SIG_SIZE)
		return 0;
	/* A mismatched echo only logs a warning; the handshake still returns 1. */
	if (memcmp(ours, theirs, RTMP_SIG_SIZE) != 0)
		RTMP_LOG(RTMP_LOGWARNING,
			 "%s, client signature does not match!", caller);
	return 1;
}

static int SHandShake(RTMP *r)
{
	char type;
	char serverbuf[RTMP_SIG_SIZE + 1];

	if (ReadN(r, &type, 1) != 1)
		return 0;
	RTMP_LOG(RTMP_LOGDEBUG, "%s: Type Request  : %02X", __func__,
		 (uint8_t)type);
	/* The server side accepts only version 3, while the client side only warns on a different
	   version. */
	if (type != RTMP_HANDSHAKE_VERSION) {
		RTMP_LOG(RTMP_LOGERROR, "%s: Type unknown: client sent %02X",
			 __func__, (uint8_t)type);
		return 0;
	}

	serverbuf[0] = RTMP_HANDSHAKE_VERSION;
	make_signature(serverbuf + 1);
	/* The version byte and the signature go out together as one 1537-byte write. */
	if (!WriteN(r, serverbuf, RTMP_SIG_SIZE + 1))
		return 0;
	return exchange_signatures(r, __func__, serverbuf + 1, "Client Uptime ",
				   "Player Version");
}

int RTMP_ServerHandshake(RTMP *r)
{
	return SHandShake(r);
}

int HandShake(RTMP *r)
{
	char clientbuf[RTMP_SIG_SIZE + 1];
	char type;

	clientbuf[0] = RTMP_HANDSHAKE_VERSION;
	make_signature(clientbuf + 1);
	/* The client sends its version byte and signature together, before reading anything from the
	   server. */
	if (!WriteN(r, clientbuf, RTMP_SIG_SIZE + 1))
		return 0;

	if (ReadN(r, &type, 1) != 1)
		return 0;
	RTMP_LOG(RTMP_LOGDEBUG, "%s: Type Answer   : %02X", __func__,
		 (uint8_t)type);
	if (type != clientbuf[0])
		RTMP_LOG(
			RTMP_LOGWARNING,
			"%s: Type mismatch: client sent %d, server answered %d",
			__func__, clientbuf[0], type);
	return exchange_signatures(r, __func__, clientbuf + 1, "Server Uptime ",
				   "FMS Version   ");
}

/* ---- protocol control messages ---------------------------------------- */

void HandleChangeChunkSize(RTMP *r, const RTMPPacket *packet)
{
	if (packet->m_nBodySize < 4 || !packet->m_body)
		return;
	/* A size below 1 would make every chunk empty and the stream
	 * impossible to follow; the top bit is reserved. */
	int32_t size = (int32_t)AMF_ReadU32(packet->m_body);
	/* Read as signed, a value with the top bit set comes out negative and is refused like 0. A
	   body of 00 00 10 00 sets 4096. */
	if (size < 1) {
		RTMP_LOG(RTMP_LOGWARNING, "%s, ignored chunk size change to %d",
			 __func__, size);
		return;
	}
	r->m_nChunkSizeIn = size;
	RTMP_LOG(RTMP_LOGDEBUG, "%s, received: chunk size change to %d",
		 __func__, r->m_nChunkSizeIn);
}

void HandleServerBW(RTMP *r, const RTMPPacket *packet)
{
	if (packet->m_nBodySize < 4 || !packet->m_body)
		return;
	/* The value stored here is what RTMP_SendWindowAckSize later sends back. */
	r->m_nServerWindow = (int32_t)AMF_ReadU32(packet->m_body);
	RTMP_LOG(RTMP_LOGDEBUG, "%s: server BW = %d", __func__,
		 r->m_nServerWindow);
}

void HandleClientBW(RTMP *r, const RTMPPacket *packet)
{
	if (packet->m_nBodySize < 4 || !packet->m_body)
		return;
	r->m_nClientBW = (int32_t)AMF_ReadU32(packet->m_body);
	/* The limit type is the fifth byte when present, else 0xff. */
	r->m_nClientBWLimitType =
		packet->m_nBodySize > 4 ? (uint8_t)packet->m_body[4] : 0xff;
	RTMP_LOG(RTMP_LOGDEBUG, "%s: client BW = %d %d", __func__,
		 r->m_nClientBW, r->m_nClientBWLimitType);
}

static void toggle_pause_on_buffer_empty(RTMP *r)
{
	/* Runs only for links with RTMP_LF_BUFX set. State 0 (playing) sends a pause at the media
	   channel's last timestamp and moves to 1. Stream EOF moves 1 to 2, and the next buffer-empty
	   sends unpause and moves to 3. A media channel out of range gives stamp 0. */
	if (!(r->m_link.lFlags & RTMP_LF_BUFX))
		return;
	if (r->m_nPauseState == 0) {
		int ch = r->m_nMediaChannel;
		r->m_nPauseStamp = ch >= 0 && ch < r->m_nInChannels
					   ? r->m_pInTimestamps[ch]
					   : 0;
		RTMP_SendPause(r, 1, (int)r->m_nPauseStamp);
		r->m_nPauseState = 1;
	} else if (r->m_nPauseState == 2) {
		RTMP_SendPause(r, 0, (int)r->m_nPauseStamp);
		r->m_nPauseState = 3;
	}
}

void HandleCtrl(RTMP *r, const RTMPPacket *packet)
{
	const char *body = packet->m_body;
	int type = -1;

	/* The type needs 2 bytes, otherwise it stays -1. The 4-byte value after it is read only when 6
	   bytes are present. */
	if (body && packet->m_nBodySize >= 2)
		type = AMF_ReadU16(body);
	RTMP_LOG(RTMP_LOGDEBUG, "%s, received ctrl. type: %d, len: %d",
		 __func__, type, (int)packet->m_nBodySize);

	if (body && packet->m_nBodySize >= 6) {
		unsigned int value = AMF_ReadU32(body + 2);
		switch (type) {
		case RTMP_CTRL_STREAM_BEGIN:
			RTMP_LOG(RTMP_LOGDEBUG, "%s, Stream Begin %d", __func__,
				 value);
			break;
		case RTMP_CTRL_STREAM_EOF:
			RTMP_LOG(RTMP_LOGDEBUG, "%s, Stream EOF %d", __func__,
				 value);
			if (r->m_nPauseState == 1)
				r->m_nPauseState = 2;
			break;
		case RTMP_CTRL_STREAM_DRY:
			RTMP_LOG(RTMP_LOGDEBUG, "%s, Stream Dry %d", __func__,
				 value);
			break;
		case RTMP_CTRL_STREAM_IS_RECORDED:
			RTMP_LOG(RTMP_LOGDEBUG, "%s, Stream IsRecorded %d",
				 __func__, value);
			break;
		case RTMP_CTRL_PING_REQUEST:
			RTMP_LOG(RTMP_LOGDEBUG, "%s, Ping %d", __func__, value);
			/* A ping is answered with a ping response carrying the same value. */
			RTMP_SendCtrl(r, RTMP_CTRL_PING_RESPONSE, value, 0);
			break;
		case RTMP_CTRL_BUFFER_EMPTY:
			RTMP_LOG(RTMP_LOGDEBUG, "%s, Stream BufferEmpty %d",
				 __func__, value);
			toggle_pause_on_buffer_empty(r);
			break;
		case RTMP_CTRL_BUFFER_READY:
			RTMP_LOG(RTMP_LOGDEBUG, "%s, Stream BufferReady %d",
				 __func__, value);
			break;
		default:
			RTMP_LOG(RTMP_LOGDEBUG, "%s, Stream xx %d", __func__,
				 value);
			break;
		}
	}

	/* The SWF check is tested outside the switch because its body may be shorter than 6 bytes. It
	   is only logged, never answered. */
	if (type == RTMP_CTRL_SWF_VERIFY_REQUEST) {
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s, SWFVerification ping received: ", __func__);
		if (packet->m_nBodySize > 2 && (uint8_t)body[2] > 1)
			RTMP_LOG(
				RTMP_LOGERROR,
				"%s: SWFVerification Type %d request not supported! Patches welcome...",
				__func__, (uint8_t)body[2]);
		RTMP_LOG(
			RTMP_LOGERROR,
			"%s: Ignoring SWFVerification request, no CRYPTO support!",
			__func__);
	}
}

/* A control message on chunk stream 2, message stream 0, timestamp 0. */
static RTMPPacket control_packet(char *pbuf, int header_type, int type,
				 uint32_t size)
{
	RTMPPacket p = {
		.m_nChannel = 0x02,
		.m_headerType = (uint8_t)header_type,
		.m_packetType = (uint8_t)type,
		.m_nBodySize = size,
		.m_body = pbuf + RTMP_MAX_HEADER_SIZE,
	};
	return p;
}

int RTMP_SendCtrl(RTMP *r, short type, unsigned int value, unsigned int value2)
{
	char pbuf[RTMP_MAX_HEADER_SIZE + 10];
	char *end = pbuf + sizeof(pbuf);

	RTMP_LOG(RTMP_LOGDEBUG, "sending ctrl. type: 0x%04x",
		 (unsigned short)type);

	/* Body sizes: set buffer length takes 10 bytes (type, stream id, milliseconds), the SWF verify
	   request 3 (type and one byte), and every other type 6 (type and one value). */
	uint32_t size = type == RTMP_CTRL_SET_BUFFER_LENGTH    ? 10
			: type == RTMP_CTRL_SWF_VERIFY_REQUEST ? 3
							       : 6;
	RTMPPacket packet = control_packet(pbuf, RTMP_PACKET_SIZE_MEDIUM,
					   RTMP_PACKET_TYPE_CONTROL, size);
	char *out = AMF_WriteU16(packet.m_body, end, (unsigned short)type);
	if (type == RTMP_CTRL_SWF_VERIFY_REQUEST) {
		*out = (char)(value & 0xff);
	} else {
		out = AMF_WriteU32(out, end, value);
		if (type == RTMP_CTRL_SET_BUFFER_LENGTH)
			AMF_WriteU32(out, end, value2);
	}
	return RTMP_SendPacket(r, &packet, 0);
}

int RTMP_SendWindowAckSize(RTMP *r)
{
	char pbuf[RTMP_MAX_HEADER_SIZE + 4];
	RTMPPacket packet = control_packet(pbuf, RTMP_PACKET_SIZE_LARGE,
					   RTMP_PACKET_TYPE_SERVER_BW, 4);
	/* The window size echoes m_nServerWindow, the value last taken from the server's own message. */
	AMF_WriteU32(packet.m_body, pbuf + sizeof(pbuf),
		     (uint32_t)r->m_nServerWindow);
	return RTMP_SendPacket(r, &packet, 0);
}

int RTMP_SendPeerBandwidth(RTMP *r)
{
	char pbuf[RTMP_MAX_HEADER_SIZE + 5];
	RTMPPacket packet = control_packet(pbuf, RTMP_PACKET_SIZE_LARGE,
					   RTMP_PACKET_TYPE_CLIENT_BW, 5);
	/* The peer bandwidth message is the 4-byte bandwidth followed by the 1-byte limit type, 5
	   bytes in all. */
	char *out = AMF_WriteU32(packet.m_body, pbuf + sizeof(pbuf),
				 (uint32_t)r->m_nClientBW);
	*out = (char)r->m_nClientBWLimitType;
	return RTMP_SendPacket(r, &packet, 0);
}

/* ---- commands the record sends by itself ------------------------------ */

/* A command on the given chunk stream with a medium header: method name,
 * next transaction number and a null command object; the caller appends
 * the arguments between out and end. */
static char *command_start(RTMP *r, RTMPPacket *packet, int channel,
			   const AMFText *method, char *end)
{
	packet->m_nChannel = channel;
	packet->m_headerType = RTMP_PACKET_SIZE_MEDIUM;
	packet->m_packetType = RTMP_PACKET_TYPE_INVOKE;
	packet->m_nTimeStamp = 0;
	packet->m_nInfoField2 = 0;
	packet->m_hasAbsTimestamp = 0;

	char *out = AMF_WriteString(packet->m_body, end, method);
	out = AMF_WriteNumber(out, end, ++r->m_nTxnCounter);
	/* After the name and transaction number there must be a byte left for the null. Otherwise NULL
	   is returned, and the AMF writes after it and command_send pass it on as a failed send. */
	if (!out || out >= end)
		return NULL;
	*out++ = AMF_NULL;
	return out;
}

static int command_send(RTMP *r, RTMPPacket *packet, char *out, int queue)
{
	if (!out)
		return 0;
	/* For pause, the body is 8 (name) + 9 (txn) + 1 (null) + 2 (boolean) + 9 (ms) = 29 bytes. */
	packet->m_nBodySize = (uint32_t)(out - packet->m_body);
	return RTMP_SendPacket(r, packet, queue);
}

int RTMP_SendPause(RTMP *r, int pause, int ms)
{
	static const AMFText method = AMF_TEXT("pause");
	char pbuf[256];
	char *end = pbuf + sizeof(pbuf);
	RTMPPacket packet = {.m_body = pbuf + RTMP_MAX_HEADER_SIZE};

	/* pause goes on chunk stream 8 and is the only one of these three commands queued with 1. */
	char *out = command_start(r, &packet, 0x08, &method, end);
	out = AMF_WriteBoolean(out, end, pause);
	out = AMF_WriteNumber(out, end, (double)ms);
	RTMP_LOG(RTMP_LOGDEBUG, "%s, %d, pauseTime=%d", __func__, pause, ms);
	return command_send(r, &packet, out, 1);
}

int RTMP_SendDeleteStream(RTMP *r, double stream_id)
{
	static const AMFText method = AMF_TEXT("deleteStream");
	char pbuf[256];
	char *end = pbuf + sizeof(pbuf);
	RTMPPacket packet = {.m_body = pbuf + RTMP_MAX_HEADER_SIZE};

	/* deleteStream goes on chunk stream 3 at message stream 0; the stream being deleted travels
	   only as the number argument. */
	char *out = command_start(r, &packet, 0x03, &method, end);
	out = AMF_WriteNumber(out, end, stream_id);
	return command_send(r, &packet, out, 0);
}

int RTMP_SendFCUnpublish(RTMP *r)
{
	static const AMFText method = AMF_TEXT("FCUnpublish");
	RTMPPacket packet = {0};
	/* The buffer grows with the play path. A 100-byte path gives 164 bytes, while the command
	   needs 14 + 9 + 1 + 3 + 100 = 127. */
	uint32_t room = 64 + (uint32_t)r->m_link.playpath.length;
	if (!RTMPPacket_Alloc(&packet, room))
		return 0;
	char *end = packet.m_body + room;

	char *out = command_start(r, &packet, 0x03, &method, end);
	out = AMF_WriteString(out, end, &r->m_link.playpath);
	int rc = command_send(r, &packet, out, 0);
	/* The heap body is released whatever the send returned. */
	RTMPPacket_Release(&packet);
	return rc;
}

/* ---- TLS: not offered ------------------------------------------------- */

void RTMP_TlsInit(void) {}

/* No server context is ever made; NULL is returned. */
void *RTMP_TlsNewServerContext(const char *cert, const char *key)
{
	(void)cert;
	(void)key;
	return NULL;
}

void RTMP_TlsFreeServerContext(void *ctx)
{
	(void)ctx;
}

/* Every TLS accept fails with 0. */
int RTMP_TlsAccept(RTMP *r, void *ctx)
{
	(void)r;
	(void)ctx;
	return 0;
}
