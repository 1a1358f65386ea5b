/*
 * The commands a client sends: connect, createStream, publish, play and
 * the others of the play and publish sequences, the answers to the
 * server's checks and pings, the pending calls awaiting their results,
 * and the secure-token answer.
 */
#include "client_internal.h"

#include <stdlib.h>
#include <string.h>

/* Builds and sends the client's AMF0 command messages, keeps the list of pending calls, and
   deciphers the secure-token challenge. Most senders fill a struct command on the stack.
   command_begin writes the method name and transaction number, the command_* helpers append
   arguments, and command_send sets the body size and passes the packet to RTMP_SendPacket. Once
   the cursor out is NULL, command_null writes nothing more and command_send returns 0, so such a
   command is not sent. Pending calls are matched to replies by on_result in dispatch.c; the
   functions here only remove them. */
SAVC(app);
SAVC(connect);
SAVC(flashVer);
SAVC(swfUrl);
SAVC(pageUrl);
SAVC(tcUrl);
SAVC(fpad);
SAVC(capabilities);
SAVC(audioCodecs);
SAVC(videoCodecs);
SAVC(videoFunction);
SAVC(objectEncoding);
SAVC(secureTokenResponse);
SAVC(type);
SAVC(nonprivate);
SAVC(createStream);
SAVC(publish);
SAVC(live);
SAVC(play);
SAVC(set_playlist);
SAVC(seek);
SAVC(_checkbw);
SAVC(_result);
SAVC(pong);

/* ---- commands --------------------------------------------------------- */

#define COMMAND_ROOM 4096

/* One outgoing invoke: the packet, a buffer that keeps RTMP_MAX_HEADER_SIZE bytes ahead of the
   body plus COMMAND_ROOM bytes for the body, and the write cursor out with its limit end. */
struct command {
	RTMPPacket packet;
	char buf[RTMP_MAX_HEADER_SIZE + COMMAND_ROOM];
	char *out;
	char *end;
};

/* Zeroing the packet first leaves the timestamp, body size and other fields at 0. m_nInfoField2
   carries the message stream id: 0 for connection-level calls, m_nStreamId for publish and play. */
static void command_begin(struct command *c, int channel, int header,
			  int stream_id, const AMFText *name, double txn)
{
	memset(&c->packet, 0, sizeof(c->packet));
	c->packet.m_nChannel = channel;
	c->packet.m_headerType = (uint8_t)header;
	c->packet.m_packetType = RTMP_PACKET_TYPE_INVOKE;
	c->packet.m_nInfoField2 = stream_id;
	c->packet.m_body = c->buf + RTMP_MAX_HEADER_SIZE;
	c->end = c->buf + sizeof(c->buf);
	c->out = AMF_WriteString(c->packet.m_body, c->end, name);
	c->out = AMF_WriteNumber(c->out, c->end, txn);
}

/* Appends the AMF_NULL command object. It needs one free byte; with no room, or after an earlier
   failure, it sets out to NULL instead. */
static void command_null(struct command *c)
{
	if (c->out && c->out < c->end)
		*c->out++ = AMF_NULL;
	else
		c->out = NULL;
}

static void command_string(struct command *c, const AMFText *s)
{
	c->out = AMF_WriteString(c->out, c->end, s);
}

static void command_number(struct command *c, double v)
{
	c->out = AMF_WriteNumber(c->out, c->end, v);
}

/* The body size is the distance written. For "play" that is 7 bytes of name (marker, 2-byte
   length, 4 chars), 9 of number and 1 of null, so 17 bytes before the arguments. */
static int command_send(RTMP *r, struct command *c, int queue)
{
	if (!c->out)
		return 0;
	c->packet.m_nBodySize = (uint32_t)(c->out - c->packet.m_body);
	return RTMP_SendPacket(r, &c->packet, queue);
}

/* A packet passed in cp is sent unchanged in place of the one built here. */
int SendConnectPacket(RTMP *r, RTMPPacket *cp)
{
	if (cp)
		return RTMP_SendPacket(r, cp, 1);
	const int publishing = r->m_link.protocol & RTMP_FEATURE_WRITE;
	/* When publishing with m_bChunkSizeFirst, a 4-byte chunk-size message carrying m_nChunkSizeOut
	   goes out on chunk stream 2 ahead of connect. If that send fails, connect is not attempted. */
	if (publishing && r->m_bChunkSizeFirst) {
		char pbuf[RTMP_MAX_HEADER_SIZE + 4];
		RTMPPacket p = {.m_nChannel = 2,
				.m_headerType = RTMP_PACKET_SIZE_LARGE,
				.m_packetType = RTMP_PACKET_TYPE_CHUNK_SIZE,
				.m_nBodySize = 4,
				.m_body = pbuf + RTMP_MAX_HEADER_SIZE};
		AMF_WriteU32(p.m_body, pbuf + sizeof(pbuf),
			     (uint32_t)r->m_nChunkSizeOut);
		if (!RTMP_SendPacket(r, &p, 0))
			return 0;
	}

	struct command c;
	command_begin(&c, 3, RTMP_PACKET_SIZE_LARGE, 0, &av_connect,
		      ++r->m_nTxnCounter);
	if (c.out && c.out < c.end)
		*c.out++ = AMF_OBJECT;
	RTMPLink *l = &r->m_link;
	if (l->app.length)
		c.out = AMF_WriteNamedString(c.out, c.end, &av_app, &l->app);
	if (publishing)
		c.out = AMF_WriteNamedString(c.out, c.end, &av_type,
					     &av_nonprivate);
	if (l->flashVer.length)
		c.out = AMF_WriteNamedString(c.out, c.end, &av_flashVer,
					     &l->flashVer);
	if (l->swfUrl.length)
		c.out = AMF_WriteNamedString(c.out, c.end, &av_swfUrl,
					     &l->swfUrl);
	if (l->tcUrl.length)
		c.out = AMF_WriteNamedString(c.out, c.end, &av_tcUrl,
					     &l->tcUrl);
	/* These properties are added only when playing; a publishing connect carries type "nonprivate"
	   instead. */
	if (!publishing) {
		c.out = AMF_WriteNamedBoolean(c.out, c.end, &av_fpad, 0);
		c.out = AMF_WriteNamedNumber(c.out, c.end, &av_capabilities,
					     15.0);
		c.out = AMF_WriteNamedNumber(c.out, c.end, &av_audioCodecs,
					     r->m_dAudioCodecs);
		c.out = AMF_WriteNamedNumber(c.out, c.end, &av_videoCodecs,
					     r->m_dVideoCodecs);
		c.out = AMF_WriteNamedNumber(c.out, c.end, &av_videoFunction,
					     1.0);
		if (l->pageUrl.length)
			c.out = AMF_WriteNamedString(c.out, c.end, &av_pageUrl,
						     &l->pageUrl);
	}
	/* A forced encoding is written even when m_dObjectEncoding is 0. */
	if (r->m_dObjectEncoding != 0.0 || r->m_bForceEncoding)
		c.out = AMF_WriteNamedNumber(c.out, c.end, &av_objectEncoding,
					     r->m_dObjectEncoding);
	/* The object ends with an empty name (two zero bytes) and AMF_OBJECT_END, so 3 free bytes are
	   required or the connect is abandoned. */
	if (!c.out || c.end - c.out < 3)
		return 0;
	*c.out++ = 0;
	*c.out++ = 0;
	*c.out++ = AMF_OBJECT_END;
	/* Auth material follows the object as a boolean and a string, only when an auth string is set. */
	if (l->auth.length) {
		c.out = AMF_WriteBoolean(c.out, c.end,
					 l->lFlags & RTMP_LF_AUTH);
		c.out = AMF_WriteString(c.out, c.end, &l->auth);
	}
	/* The loop stops at the first extra that fails to encode, and command_send then refuses the
	   packet. */
	for (int i = 0; c.out && i < l->extras.count; i++)
		c.out = AMFProp_Encode(&l->extras.props[i], c.out, c.end);
	return command_send(r, &c, 1);
}

/* A command on chunk stream 3, message stream 0, with a null command object and at most one string
   argument. createStream, releaseStream, FCPublish, FCSubscribe and the usher token all use it. */
int send_simple(RTMP *r, const AMFText *name, int header, int queue,
		const AMFText *arg)
{
	struct command c;
	command_begin(&c, 3, header, 0, name, ++r->m_nTxnCounter);
	command_null(&c);
	if (arg)
		command_string(&c, arg);
	return command_send(r, &c, queue);
}

int SendCreateStream(RTMP *r)
{
	return send_simple(r, &av_createStream, RTMP_PACKET_SIZE_MEDIUM, 1,
			   NULL);
}

/* publish goes on chunk stream 4 to the stream id from createStream's _result, with the play path
   and "live" as arguments. */
int SendPublish(RTMP *r)
{
	struct command c;
	command_begin(&c, 4, RTMP_PACKET_SIZE_LARGE, r->m_nStreamId,
		      &av_publish, ++r->m_nTxnCounter);
	command_null(&c);
	command_string(&c, &r->m_link.playpath);
	command_string(&c, &av_live);
	return command_send(r, &c, 1);
}

/* set_playlist is sent with transaction 0. It writes an ECMA array holding one entry named "0"
   with the play path, then an object end. */
int SendPlaylist(RTMP *r)
{
	struct command c;
	command_begin(&c, 8, RTMP_PACKET_SIZE_LARGE, r->m_nStreamId,
		      &av_set_playlist, 0);
	command_null(&c);
	static const char ecma[] = {AMF_ECMA_ARRAY, 0, 0, 0, 3};
	/* The array header needs more than its own 5 bytes plus 2 free; otherwise out is set to NULL
	   and nothing is sent. */
	if (c.out && c.end - c.out > (long)sizeof(ecma) + 2) {
		memcpy(c.out, ecma, sizeof(ecma));
		c.out += sizeof(ecma);
		static const AMFText zero = AMF_TEXT("0");
		c.out = AMF_WriteNamedString(c.out, c.end, &zero,
					     &r->m_link.playpath);
		if (c.out && c.end - c.out >= 3) {
			*c.out++ = 0;
			*c.out++ = 0;
			*c.out++ = AMF_OBJECT_END;
		} else {
			c.out = NULL;
		}
	} else {
		c.out = NULL;
	}
	return command_send(r, &c, 1);
}

int SendPlay(RTMP *r)
{
	struct command c;
	command_begin(&c, 8, RTMP_PACKET_SIZE_LARGE, r->m_nStreamId, &av_play,
		      ++r->m_nTxnCounter);
	command_null(&c);
	RTMP_LOG(RTMP_LOGDEBUG,
		 "%s, seekTime=%d, stopTime=%d, sending play: %.*s", __func__,
		 r->m_link.seekTime, r->m_link.stopTime,
		 r->m_link.playpath.length,
		 r->m_link.playpath.value ? r->m_link.playpath.value : "");
	command_string(&c, &r->m_link.playpath);
	/* Start is -1000.0 for live links, else seekTime when positive, else 0. */
	double start = r->m_link.lFlags & RTMP_LF_LIVE ? -1000.0
		       : r->m_link.seekTime > 0        ? r->m_link.seekTime
						       : 0.0;
	command_number(&c, start);
	/* With stopTime set, a length argument follows. For example, seekTime 5000 and stopTime 8000
	   send start 5000 and length 3000. A stopTime of 0 omits the length. */
	if (r->m_link.stopTime)
		command_number(&c, r->m_link.stopTime - r->m_link.seekTime);
	return command_send(r, &c, 1);
}

int RTMP_SendSeekTo(RTMP *r, int ms)
{
	struct command c;
	command_begin(&c, 8, RTMP_PACKET_SIZE_MEDIUM, 0, &av_seek,
		      ++r->m_nTxnCounter);
	command_null(&c);
	command_number(&c, ms);
	/* The seeking flag stays set until status_seek_done clears it on NetStream.Seek.Notify. The
	   media stamp jumps to the target at once. */
	r->m_flvRead.flags |= RTMP_READ_SEEKING;
	r->m_flvRead.nResumeTS = 0;
	r->m_nMediaStamp = (uint32_t)ms;
	return command_send(r, &c, 1);
}

int SendCheckBW(RTMP *r)
{
	struct command c;
	command_begin(&c, 3, RTMP_PACKET_SIZE_LARGE, 0, &av__checkbw,
		      ++r->m_nTxnCounter);
	command_null(&c);
	return command_send(r, &c, 0);
}

/* Answers the server's _onbwcheck with its own transaction number. With m_nCheckBWCount at 2, the
   timestamp is 44, the argument is 2, and the count becomes 3. */
int SendCheckBWResult(RTMP *r, double txn)
{
	struct command c;
	command_begin(&c, 3, RTMP_PACKET_SIZE_MEDIUM, 0, &av__result, txn);
	c.packet.m_nTimeStamp = 0x16 * (uint32_t)r->m_nCheckBWCount;
	command_null(&c);
	command_number(&c, r->m_nCheckBWCount++);
	return command_send(r, &c, 0);
}

/* Uses the same timestamp rule as the bandwidth answer but leaves the count unchanged. */
int SendPong(RTMP *r, double txn)
{
	struct command c;
	command_begin(&c, 3, RTMP_PACKET_SIZE_MEDIUM, 0, &av_pong, txn);
	c.packet.m_nTimeStamp = 0x16 * (uint32_t)r->m_nCheckBWCount;
	command_null(&c);
	return command_send(r, &c, 0);
}

int SendSecureTokenResponse(RTMP *r, const AMFText *resp)
{
	struct command c;
	command_begin(&c, 3, RTMP_PACKET_SIZE_MEDIUM, 0,
		      &av_secureTokenResponse, 0.0);
	command_null(&c);
	command_string(&c, resp);
	return command_send(r, &c, 0);
}

/* An out-of-range index is ignored. Removal moves the last entry into the hole, so order is not
   kept: with 4 calls, dropping index 1 moves entry 3 into slot 1. Pass free_name 0 when the caller
   still needs the name. */
void RTMP_DropPendingCall(RTMP *r, int i, int free_name)
{
	if (i < 0 || i >= r->m_nPendingCalls)
		return;
	if (free_name)
		free(r->m_pPendingCalls[i].name);
	r->m_nPendingCalls--;
	if (i < r->m_nPendingCalls)
		r->m_pPendingCalls[i] = r->m_pPendingCalls[r->m_nPendingCalls];
}

/* Only the first pending call with that name is removed, and its name is freed. */
void drop_pending_named(RTMP *r, const AMFText *name)
{
	for (int i = 0; i < r->m_nPendingCalls; i++) {
		AMFText n = {r->m_pPendingCalls[i].name,
			     r->m_pPendingCalls[i].length};
		if (AMFText_Equal(&n, name)) {
			RTMP_DropPendingCall(r, i, 1);
			return;
		}
	}
}

/* Corrected block TEA over little-endian words. */
static void xxtea_decrypt(uint32_t *v, int n, const uint32_t *k)
{
	const uint32_t delta = 0x9E3779B9;
	uint32_t y = v[0], z, sum;
	/* The round count shrinks as the block grows: n = 4 gives 6 + 13 = 19 rounds. sum starts at
	   rounds times delta and drops by delta after each pass, and each pass walks the words from
	   last to first. */
	int rounds = 6 + 52 / n;
	sum = (uint32_t)rounds * delta;
	while (rounds--) {
		uint32_t e = (sum >> 2) & 3;
		int p;
		for (p = n - 1; p >= 0; p--) {
			z = v[p > 0 ? p - 1 : n - 1];
			y = v[p] -= (((z >> 5) ^ (y << 2)) +
				     ((y >> 3) ^ (z << 4))) ^
				    ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
		}
		sum -= delta;
	}
}

/* Decodes the reply's hex text in place with the configured token; the
 * text keeps half its length. */
void DecodeSecureToken(RTMP *r, AMFText *text)
{
	/* n bytes come from 2n hex digits, and at least 8 bytes are needed. A digit hex_value rejects
	   counts as 0. Writing byte i only after reading digits 2i and 2i+1 lets the decode run in
	   place without overwriting unread digits. */
	int n = text->length / 2;
	if (n < 8 || !text->value)
		return;
	uint8_t *bytes = (uint8_t *)text->value;
	for (int i = 0; i < n; i++) {
		int hi = hex_value(text->value[2 * i]);
		int lo = hex_value(text->value[2 * i + 1]);
		bytes[i] =
			(uint8_t)((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo));
	}
	/* Only whole 4-byte words are deciphered. With n = 10, two words are deciphered and bytes 8
	   and 9 stay as decoded from hex. */
	int words = n / 4;
	uint32_t *v = calloc((size_t)words, 4);
	if (!v)
		return;
	for (int i = 0; i < words; i++)
		v[i] = (uint32_t)bytes[4 * i] |
		       (uint32_t)bytes[4 * i + 1] << 8 |
		       (uint32_t)bytes[4 * i + 2] << 16 |
		       (uint32_t)bytes[4 * i + 3] << 24;
	/* The key is the first 16 bytes of the link token, zero-padded when shorter, read as four
	   little-endian words. */
	uint8_t key_bytes[16] = {0};
	int klen = r->m_link.token.length < 16 ? r->m_link.token.length : 16;
	if (klen > 0)
		memcpy(key_bytes, r->m_link.token.value, (size_t)klen);
	uint32_t key[4];
	for (int i = 0; i < 4; i++)
		key[i] = (uint32_t)key_bytes[4 * i] |
			 (uint32_t)key_bytes[4 * i + 1] << 8 |
			 (uint32_t)key_bytes[4 * i + 2] << 16 |
			 (uint32_t)key_bytes[4 * i + 3] << 24;
	if (words > 1)
		xxtea_decrypt(v, words, key);
	for (int i = 0; i < words; i++) {
		bytes[4 * i] = (uint8_t)v[i];
		bytes[4 * i + 1] = (uint8_t)(v[i] >> 8);
		bytes[4 * i + 2] = (uint8_t)(v[i] >> 16);
		bytes[4 * i + 3] = (uint8_t)(v[i] >> 24);
	}
	free(v);
	/* The text now holds the n deciphered bytes in place of its hex. */
	text->length = n;
}
