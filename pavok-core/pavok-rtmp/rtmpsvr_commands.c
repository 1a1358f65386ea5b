/*
 * A client's commands, each from a table: "connect" (its link's texts),
 * "createStream", "getStreamLength", "publish" (which takes the publishing
 * turn and starts the decode threads) and "play", which this server
 * refuses. Any other command is ignored.
 */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "rtmpsvr_server.h"

#define STREAM_LENGTH_ANSWER 10

/* One command from the client, as its handler sees it. */
struct command {
	struct served_connection *c;
	RTMPPacket *packet;
	AMFPropList *values;
	double txn;
};

static bool text_is(const AMFText *t, const char *s)
{
	size_t n = strlen(s);
	return t->length == (int32_t)n && (n == 0 || !memcmp(t->value, s, n));
}

void rtmpsvr_free_connect_body(struct served_connection *c)
{
	if (c->connect_body) {
		free(c->connect_body - RTMP_MAX_HEADER_SIZE);
		c->connect_body = NULL;
	}
}

/* Each handler returns 1 when the connection is to be closed. */

static int on_connect(const struct command *cmd)
{
	struct served_connection *c = cmd->c;
	RTMP *rtmp = c->rtmp;
	RTMPLink *link = &rtmp->m_link;
	/* a connect sent again moves nothing on: its time stays the first */
	if (c->next_command == NEXT_CONNECT) {
		c->next_command = NEXT_CREATE_STREAM;
		rtmpsvr_note_progress(c, STAGE_CONNECTED);
	}

	/* The link's texts will point into this body: keep it, and drop the
	 * texts of an earlier connect along with its body. */
	AMFText none = {0};
	link->app = link->flashVer = link->swfUrl = link->tcUrl =
		link->pageUrl = none;
	rtmpsvr_free_connect_body(c);
	c->connect_body = cmd->packet->m_body;
	cmd->packet->m_body = NULL;

	AMFPropList object;
	AMFProp_Object(AMF_FindProp(cmd->values, NULL, 2), &object);
	static const struct {
		const char *name;
		size_t offset;
	} texts[] = {
		{"app", offsetof(RTMPLink, app)},
		{"flashVer", offsetof(RTMPLink, flashVer)},
		{"swfUrl", offsetof(RTMPLink, swfUrl)},
		{"tcUrl", offsetof(RTMPLink, tcUrl)},
		{"pageUrl", offsetof(RTMPLink, pageUrl)},
	};
	for (int i = 0; i < object.count; i++) {
		AMFProp *p = &object.props[i];
		for (size_t k = 0; k < sizeof(texts) / sizeof(texts[0]); k++) {
			if (!text_is(&p->name, texts[k].name))
				continue;
			AMFText *field =
				(AMFText *)((char *)link + texts[k].offset);
			AMFProp_String(p, field);
			RTMP_LOG(RTMP_LOGDEBUG2, "%s=%.*s", texts[k].name,
				 field->length,
				 field->value ? field->value : "");
		}
		if (text_is(&p->name, "audioCodecs"))
			rtmp->m_dAudioCodecs = AMFProp_Number(p);
		else if (text_is(&p->name, "videoCodecs"))
			rtmp->m_dVideoCodecs = AMFProp_Number(p);
		else if (text_is(&p->name, "objectEncoding"))
			rtmp->m_dObjectEncoding = AMFProp_Number(p);
	}
	rtmpsvr_send_connect_result(rtmp, cmd->txn);
	return 0;
}

static int on_create_stream(const struct command *cmd)
{
	if (cmd->c->next_command == NEXT_CREATE_STREAM) {
		cmd->c->next_command = NEXT_PUBLISH;
		rtmpsvr_note_progress(cmd->c, STAGE_CONNECTED);
	}
	int id = atomic_fetch_add(&cmd->c->server->stream_id, 1) + 1;
	rtmpsvr_send_result_number(cmd->c->rtmp, cmd->txn, id);
	return 0;
}

static int on_get_stream_length(const struct command *cmd)
{
	rtmpsvr_send_result_number(cmd->c->rtmp, cmd->txn,
				   STREAM_LENGTH_ANSWER);
	return 0;
}

static int on_publish(const struct command *cmd)
{
	struct served_connection *c = cmd->c;
	rtmpsvr_note_progress(c, STAGE_PUBLISH_ASKED);
	if (c->decode_threads) {
		RTMP_LOG(RTMP_LOGWARNING,
			 "publish while the decode threads run, ignored");
		return 0;
	}
	if (!rtmpsvr_become_publisher(c))
		return 1;
	rtmpsvr_send_publish_start(c->rtmp, cmd->packet->m_nInfoField2);
	rtmpsvr_start_decode_threads(c);
	return 0;
}

static int on_play(const struct command *cmd)
{
	AMFText path;
	AMFProp_String(AMF_FindProp(cmd->values, NULL, 3), &path);
	RTMP_LOG(RTMP_LOGWARNING, "play of <%.*s> refused", path.length,
		 path.value ? path.value : "");
	rtmpsvr_send_play_refused(cmd->c->rtmp, cmd->packet->m_nInfoField2,
				  &path);
	return 1;
}

static const struct {
	const char *name;
	int (*handler)(const struct command *cmd);
} commands[] = {
	{"connect", on_connect},
	{"createStream", on_create_stream},
	{"getStreamLength", on_get_stream_length},
	{"publish", on_publish},
	{"play", on_play},
};

/* 1 when the connection is to be closed. */
int rtmpsvr_serve_invoke(struct served_connection *c, RTMPPacket *packet,
			 uint32_t offset)
{
	const char *body = packet->m_body + offset;
	const uint32_t size = packet->m_nBodySize - offset;

	if (packet->m_nBodySize <= offset || body[0] != AMF_STRING) {
		RTMP_LOG(RTMP_LOGERROR,
			 "Sanity failed. no string method in invoke packet");
		return 0;
	}
	AMFPropList values = {0};
	if (AMF_Decode(&values, body, (int)size, 0) < 0) {
		RTMP_LOG(RTMP_LOGERROR, "error decoding invoke packet");
		AMF_Clear(&values);
		return 0;
	}
	AMF_Dump(&values);
	AMFText method;
	AMFProp_String(AMF_FindProp(&values, NULL, 0), &method);
	const struct command cmd = {
		.c = c,
		.packet = packet,
		.values = &values,
		.txn = AMFProp_Number(AMF_FindProp(&values, NULL, 1)),
	};
	RTMP_LOG(RTMP_LOGDEBUG2, "client invoking <%.*s>", method.length,
		 method.value ? method.value : "");

	int close = 0;
	for (size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); i++) {
		if (text_is(&method, commands[i].name)) {
			close = commands[i].handler(&cmd);
			break;
		}
	}
	AMF_Clear(&values);
	return close;
}
