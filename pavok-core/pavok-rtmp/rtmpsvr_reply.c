/*
 * The server's replies to a client's commands: results and statuses
 * written in AMF into one fixed buffer (a reply that would not fit is not
 * sent), each on the message stream of the command it answers.
 */
#include <string.h>

#include "rtmpsvr_server.h"

#define REPLY_BUFFER_SIZE 1024

struct reply {
	char buf[REPLY_BUFFER_SIZE];
	char *out;
	char *end;
};

static void reply_begin(struct reply *r)
{
	r->out = r->buf + RTMP_MAX_HEADER_SIZE;
	r->end = r->buf + sizeof(r->buf);
}

static AMFText text_of(const char *s)
{
	AMFText t = {(char *)s, (int32_t)strlen(s)};
	return t;
}

static void put_string(struct reply *r, const char *s)
{
	AMFText t = text_of(s);
	r->out = AMF_WriteString(r->out, r->end, &t);
}

static void put_number(struct reply *r, double v)
{
	r->out = AMF_WriteNumber(r->out, r->end, v);
}

static void put_byte(struct reply *r, char byte)
{
	if (r->out && r->out < r->end)
		*r->out++ = byte;
	else
		r->out = NULL;
}

static void put_named_string(struct reply *r, const char *name,
			     const char *value)
{
	AMFText n = text_of(name), v = text_of(value);
	r->out = AMF_WriteNamedString(r->out, r->end, &n, &v);
}

static void put_named_text(struct reply *r, const char *name,
			   const AMFText *value)
{
	AMFText n = text_of(name);
	r->out = AMF_WriteNamedString(r->out, r->end, &n, value);
}

static void put_named_number(struct reply *r, const char *name, double v)
{
	AMFText n = text_of(name);
	r->out = AMF_WriteNamedNumber(r->out, r->end, &n, v);
}

/* A nested object: its name, then the object marker. */
static void put_named_object(struct reply *r, const char *name)
{
	AMFText n = text_of(name);
	r->out = AMF_WriteU16(r->out, r->end, (unsigned short)n.length);
	if (r->out && r->end - r->out >= n.length) {
		memcpy(r->out, n.value, n.length);
		r->out += n.length;
	} else {
		r->out = NULL;
	}
	put_byte(r, AMF_OBJECT);
}

static void put_object_end(struct reply *r)
{
	put_byte(r, 0);
	put_byte(r, 0);
	put_byte(r, AMF_OBJECT_END);
}

/* Replies travel on chunk stream 3. */
#define REPLY_CHUNK_STREAM 0x03

/* Whether the last message sent on the chunk stream was on another message
 * stream (or there was none): only a type-0 header carries the message
 * stream id, a compressed one makes the peer keep the previous one. */
static bool stream_changes(const RTMP *rtmp, int chunk_stream,
			   int32_t message_stream)
{
	if (chunk_stream >= rtmp->m_nOutChannels ||
	    !rtmp->m_ppOutHeaders[chunk_stream])
		return true;
	return rtmp->m_ppOutHeaders[chunk_stream]->m_nInfoField2 !=
	       message_stream;
}

/* Sends the reply on the message stream of the command it answers:
 * NetConnection results on 0, NetStream statuses on the stream that was
 * published or played (strict publishers wait for them there). */
static int reply_send(RTMP *rtmp, struct reply *r, int32_t message_stream)
{
	if (!r->out)
		return 0;
	char *body = r->buf + RTMP_MAX_HEADER_SIZE;
	RTMPPacket packet = {
		.m_nChannel = REPLY_CHUNK_STREAM,
		.m_headerType =
			stream_changes(rtmp, REPLY_CHUNK_STREAM, message_stream)
				? RTMP_PACKET_SIZE_LARGE
				: RTMP_PACKET_SIZE_MEDIUM,
		.m_packetType = RTMP_PACKET_TYPE_INVOKE,
		.m_nInfoField2 = message_stream,
		.m_body = body,
		.m_nBodySize = (uint32_t)(r->out - body),
	};
	return RTMP_SendPacket(rtmp, &packet, 0);
}

int rtmpsvr_send_connect_result(RTMP *rtmp, double txn)
{
	struct reply r;
	reply_begin(&r);
	put_string(&r, "_result");
	put_number(&r, txn);
	put_byte(&r, AMF_OBJECT);
	put_named_string(&r, "fmsVer", "FMS/3,5,1,525");
	put_named_number(&r, "capabilities", 31.0);
	put_named_number(&r, "mode", 1.0);
	put_object_end(&r);
	put_byte(&r, AMF_OBJECT);
	put_named_string(&r, "level", "status");
	put_named_string(&r, "code", "NetConnection.Connect.Success");
	put_named_string(&r, "description", "Connection succeeded.");
	put_named_number(&r, "objectEncoding", rtmp->m_dObjectEncoding);
	put_named_object(&r, "data");
	put_named_string(&r, "version", "3,5,1,525");
	put_object_end(&r);
	put_object_end(&r);
	return reply_send(rtmp, &r, 0);
}

int rtmpsvr_send_result_number(RTMP *rtmp, double txn, double n)
{
	struct reply r;
	reply_begin(&r);
	put_string(&r, "_result");
	put_number(&r, txn);
	put_byte(&r, AMF_NULL);
	put_number(&r, n);
	return reply_send(rtmp, &r, 0);
}

static int send_status(RTMP *rtmp, int32_t message_stream, const char *level,
		       const char *code, const char *description,
		       const AMFText *details)
{
	struct reply r;
	reply_begin(&r);
	put_string(&r, "onStatus");
	put_number(&r, 0);
	put_byte(&r, AMF_NULL);
	put_byte(&r, AMF_OBJECT);
	put_named_string(&r, "level", level);
	put_named_string(&r, "code", code);
	put_named_string(&r, "description", description);
	if (details) {
		put_named_text(&r, "details", details);
		put_named_string(&r, "clientid", "clientid");
	}
	put_object_end(&r);
	return reply_send(rtmp, &r, message_stream);
}

int rtmpsvr_send_publish_start(RTMP *rtmp, int32_t message_stream)
{
	return send_status(rtmp, message_stream, "status",
			   "NetStream.Publish.Start", "Start publishing", NULL);
}

/* This server takes streams; it plays none. */
int rtmpsvr_send_play_refused(RTMP *rtmp, int32_t message_stream,
			      const AMFText *path)
{
	return send_status(rtmp, message_stream, "error",
			   "NetStream.Play.Failed",
			   "Playing is not offered by this server.", path);
}
