/*
 * The server's messages to a client: its commands, the results of our
 * calls and its status codes, each from a table, metadata, and the
 * message dispatch of connecting a stream and of reading media.
 */
#include "client_internal.h"
#include "pavok/clock.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Handles what the server sends a client record and drives the connect, createStream and
   play-or-publish sequence forward. RTMP_ClientPacket sorts each complete message by type: control
   messages go to the handlers in control.c, commands to HandleInvoke, and data messages to
   HandleMetadata. HandleInvoke picks a handler from invoke_handlers. A _result is matched to its
   pending call by transaction number and routed through result_handlers, and onStatus codes go
   through status_handlers, so each answer triggers the next command of the sequence.
   RTMP_ConnectStream reads until the stream is active. RTMP_NextMediaPacket then returns media
   under a receive time-out that carries over between calls in m_nMediaWaitLeftMS. m_nPauseState
   runs 0 (playing), 1 (pause sent), 2 (stream EOF while paused), 3 (unpause sent), and back to 0. */
SAVC(secureToken);
SAVC(releaseStream);
SAVC(FCPublish);
SAVC(FCSubscribe);
SAVC(publish);
SAVC(play);
SAVC(set_playlist);
SAVC(_checkbw);
SAVC(code);
SAVC(level);
SAVC(duration);
SAVC(onMetaData);
static const AMFText av_usher = AMF_TEXT("NetStream.Authenticate.UsherToken");
const AMFText av_setDataFrame = AMF_TEXT("@setDataFrame");

/* ---- results and status ----------------------------------------------- */

static int text_is(const AMFText *t, const char *s)
{
	/* The length comes from strlen, so s must be NUL-terminated. */
	AMFText o = {(char *)s, (int32_t)strlen(s)};
	return AMFText_Equal(t, &o);
}

static void connect_result(RTMP *r, AMFPropList *obj)
{
	const int publishing = r->m_link.protocol & RTMP_FEATURE_WRITE;
	/* The challenge is answered only when both the link has a token and the result carries
	   secureToken. It is deciphered in place in the decoded reply before being sent back. */
	if (r->m_link.token.length) {
		AMFProp p;
		if (AMF_FindFirstMatch(obj, &av_secureToken, &p)) {
			AMFText t;
			AMFProp_String(&p, &t);
			DecodeSecureToken(r, &t);
			SendSecureTokenResponse(r, &t);
		}
	}
	/* Publishing sends releaseStream, FCPublish, then createStream. Playing sends the window size
	   and a buffer length of 300 for stream 0, then createStream, then the usher token and
	   FCSubscribe. */
	if (publishing) {
		send_simple(r, &av_releaseStream, RTMP_PACKET_SIZE_MEDIUM, 0,
			    &r->m_link.playpath);
		send_simple(r, &av_FCPublish, RTMP_PACKET_SIZE_MEDIUM, 0,
			    &r->m_link.playpath);
	} else {
		RTMP_SendWindowAckSize(r);
		RTMP_SendCtrl(r, RTMP_CTRL_SET_BUFFER_LENGTH, 0, 300);
	}
	SendCreateStream(r);
	if (publishing)
		return;
	if (r->m_link.usherToken.length)
		send_simple(r, &av_usher, RTMP_PACKET_SIZE_MEDIUM, 0,
			    &r->m_link.usherToken);
	/* FCSubscribe uses the subscribe path when set; otherwise, for live links only, it uses the
	   play path. */
	if (r->m_link.subscribepath.length)
		send_simple(r, &av_FCSubscribe, RTMP_PACKET_SIZE_MEDIUM, 1,
			    &r->m_link.subscribepath);
	else if (r->m_link.lFlags & RTMP_LF_LIVE)
		send_simple(r, &av_FCSubscribe, RTMP_PACKET_SIZE_MEDIUM, 1,
			    &r->m_link.playpath);
}

static void create_stream_result(RTMP *r, AMFPropList *obj)
{
	/* The id is the fourth value of the reply (name, txn, null, id), converted with -1 given as
	   the fallback. */
	r->m_nStreamId = AMF_NumberToInt32(
		AMFProp_Number(AMF_FindProp(obj, NULL, 3)), -1);
	if (r->m_link.protocol & RTMP_FEATURE_WRITE) {
		SendPublish(r);
		return;
	}
	/* For playlists, set_playlist goes out before play; play then sets the buffer length for the
	   new stream. */
	if (r->m_link.lFlags & RTMP_LF_PLST)
		SendPlaylist(r);
	SendPlay(r);
	RTMP_SendCtrl(r, RTMP_CTRL_SET_BUFFER_LENGTH, (unsigned)r->m_nStreamId,
		      (unsigned)r->m_nBufferTimeMS);
}

static void stream_started_result(RTMP *r, AMFPropList *obj)
{
	(void)obj;
	r->m_bStreamActive = 1;
}

/* What a "_result" does depends on the call it answers. */
static const struct {
	const char *call;
	void (*handler)(RTMP *r, AMFPropList *obj);
} result_handlers[] = {
	{"connect", connect_result},
	{"createStream", create_stream_result},
	{"play", stream_started_result},
	{"publish", stream_started_result},
};

/* One command from the server, as its handler sees it. */
typedef struct Invoke {
	RTMP *r;
	AMFPropList *obj;
	const AMFText *method;
	/* The second value of the command, kept as a double. */
	double txn;
} Invoke;

/* Each handler of a command, and of a status code, returns 1 when it
 * ended the stream, 0 otherwise. */
static int on_result(const Invoke *call)
{
	/* The pending entry is removed without freeing its name, so the name can still choose the
	   handler; it is freed at the end. A result with no matching call is logged and ignored. */
	RTMP *r = call->r;
	char *method = NULL;
	for (int i = 0; i < r->m_nPendingCalls; i++) {
		/* compared as doubles: the peer's need not fit an int */
		if ((double)r->m_pPendingCalls[i].txn == call->txn) {
			method = r->m_pPendingCalls[i].name;
			RTMP_DropPendingCall(r, i, 0);
			break;
		}
	}
	if (!method) {
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s, received result id %f without matching request",
			 "handle_result", call->txn);
		return 0;
	}
	RTMP_LOG(RTMP_LOGDEBUG, "%s, received result for method call <%s>",
		 "handle_result", method);
	/* A call not in result_handlers, such as releaseStream, only loses its pending entry. */
	for (size_t i = 0;
	     i < sizeof(result_handlers) / sizeof(result_handlers[0]); i++) {
		if (!strcmp(method, result_handlers[i].call)) {
			result_handlers[i].handler(r, call->obj);
			break;
		}
	}
	free(method);
	return 0;
}

static int on_bandwidth_done(const Invoke *call)
{
	/* A _checkbw goes out only while no bandwidth check has been answered yet. */
	if (!call->r->m_nCheckBWCount)
		SendCheckBW(call->r);
	return 0;
}

static int on_bandwidth_check(const Invoke *call)
{
	SendCheckBWResult(call->r, call->txn);
	return 0;
}

static int on_bandwidth_check_done(const Invoke *call)
{
	drop_pending_named(call->r, &av__checkbw);
	return 0;
}

static int on_error(const Invoke *call)
{
	(void)call;
	RTMP_LOG(RTMP_LOGERROR, "rtmp server sent error");
	return 0;
}

static int on_close(const Invoke *call)
{
	/* The connection is closed but 0 is returned; only unsubscribe and the stream-end codes report
	   an ended stream. */
	RTMP_LOG(RTMP_LOGERROR, "rtmp server requested close");
	RTMP_CloseConnection(call->r);
	return 0;
}

static int on_ping(const Invoke *call)
{
	SendPong(call->r, call->txn);
	return 0;
}

static int on_unsubscribe(const Invoke *call)
{
	RTMP_CloseConnection(call->r);
	return 1;
}

static int on_playlist_ready(const Invoke *call)
{
	drop_pending_named(call->r, &av_set_playlist);
	return 0;
}

static int status_failed(RTMP *r, const AMFText *code)
{
	/* m_bFailed and stream id -1 let callers tell a failure from a normal end. Returning 0 rather
	   than 1 keeps it from being reported as a stream end. */
	r->m_nStreamId = -1;
	r->m_bFailed = 1;
	RTMP_CloseConnection(r);
	RTMP_LOG(RTMP_LOGERROR, "Closing connection: %.*s", code->length,
		 code->value);
	return 0;
}

static int status_play_started(RTMP *r, const AMFText *code)
{
	(void)code;
	/* PublishNotify counts as a start, just like Play.Start. */
	r->m_bStreamActive = 1;
	drop_pending_named(r, &av_play);
	return 0;
}

static int status_publish_started(RTMP *r, const AMFText *code)
{
	(void)code;
	r->m_bStreamActive = 1;
	drop_pending_named(r, &av_publish);
	return 0;
}

static int status_stream_ended(RTMP *r, const AMFText *code)
{
	(void)code;
	/* Complete, Stop and UnpublishNotify close the link and return 1, which RTMP_ClientPacket
	   reports as 2. */
	RTMP_CloseConnection(r);
	return 1;
}

static int status_seek_done(RTMP *r, const AMFText *code)
{
	(void)code;
	/* Clears the flag RTMP_SendSeekTo set. */
	r->m_flvRead.flags &= ~RTMP_READ_SEEKING;
	return 0;
}

static int status_paused(RTMP *r, const AMFText *code)
{
	(void)code;
	/* While a pause is still pending (state 1 or 2), the notify triggers an unpause at the saved
	   stamp and moves to state 3, where stale media is skipped. */
	if (r->m_nPauseState == 1 || r->m_nPauseState == 2) {
		RTMP_SendPause(r, 0, (int)r->m_nPauseStamp);
		r->m_nPauseState = 3;
	}
	return 0;
}

/* onStatus codes the client acts on; any other is only logged. */
static const struct {
	const char *code;
	int (*handler)(RTMP *r, const AMFText *code);
} status_handlers[] = {
	{"NetStream.Failed", status_failed},
	{"NetStream.Play.Failed", status_failed},
	{"NetStream.Play.StreamNotFound", status_failed},
	{"NetConnection.Connect.InvalidApp", status_failed},
	{"NetStream.Play.Start", status_play_started},
	{"NetStream.Play.PublishNotify", status_play_started},
	{"NetStream.Publish.Start", status_publish_started},
	{"NetStream.Play.Complete", status_stream_ended},
	{"NetStream.Play.Stop", status_stream_ended},
	{"NetStream.Play.UnpublishNotify", status_stream_ended},
	{"NetStream.Seek.Notify", status_seek_done},
	{"NetStream.Pause.Notify", status_paused},
};

static int on_status(const Invoke *call)
{
	AMFPropList status;
	/* The info object is the fourth value (name, txn, null, info); code and level are looked up by
	   name within it. */
	AMFProp_Object(AMF_FindProp(call->obj, NULL, 3), &status);
	AMFText code, level;
	AMFProp_String(AMF_FindProp(&status, &av_code, -1), &code);
	AMFProp_String(AMF_FindProp(&status, &av_level, -1), &level);
	RTMP_LOG(RTMP_LOGDEBUG, "%s, onStatus: %.*s", "HandleInvoke",
		 code.length, code.value ? code.value : "");
	for (size_t i = 0;
	     i < sizeof(status_handlers) / sizeof(status_handlers[0]); i++)
		if (text_is(&code, status_handlers[i].code))
			return status_handlers[i].handler(call->r, &code);
	return 0;
}

/* The server's commands the client answers; any other is ignored. */
static const struct {
	const char *method;
	int (*handler)(const Invoke *call);
} invoke_handlers[] = {
	{"_result", on_result},
	{"onBWDone", on_bandwidth_done},
	{"_onbwcheck", on_bandwidth_check},
	{"_onbwdone", on_bandwidth_check_done},
	{"_error", on_error},
	{"close", on_close},
	{"ping", on_ping},
	{"onFCUnsubscribe", on_unsubscribe},
	{"playlist_ready", on_playlist_ready},
	{"onStatus", on_status},
};

int HandleInvoke(RTMP *r, const char *body, unsigned int size)
{
	/* A body that does not start with a string marker, or fails to decode, returns 0 and reaches
	   no handler. */
	if (size == 0 || body[0] != AMF_STRING) {
		RTMP_LOG(RTMP_LOGWARNING,
			 "%s, Sanity failed. no string method in invoke packet",
			 __func__);
		return 0;
	}
	AMFPropList obj = {0};
	if (AMF_Decode(&obj, body, (int)size, 0) < 0) {
		RTMP_LOG(RTMP_LOGERROR, "%s, error decoding invoke packet",
			 __func__);
		AMF_Clear(&obj);
		return 0;
	}
	AMF_Dump(&obj);
	AMFText method;
	AMFProp_String(AMF_FindProp(&obj, NULL, 0), &method);
	RTMP_LOG(RTMP_LOGDEBUG, "%s, server invoking <%.*s>", __func__,
		 method.length, method.value ? method.value : "");
	const Invoke call = {r, &obj, &method,
			     AMFProp_Number(AMF_FindProp(&obj, NULL, 1))};
	int ended = 0;
	for (size_t i = 0;
	     i < sizeof(invoke_handlers) / sizeof(invoke_handlers[0]); i++) {
		if (text_is(&method, invoke_handlers[i].method)) {
			ended = invoke_handlers[i].handler(&call);
			break;
		}
	}
	/* The decoded list is cleared once the handler returns, so handlers must not keep pointers
	   into it. on_result's method name comes from the pending list for that reason. */
	AMF_Clear(&obj);
	return ended;
}

/* ---- metadata --------------------------------------------------------- */

static void dump_meta(const AMFPropList *list)
{
	for (int i = 0; i < list->count; i++) {
		const AMFProp *p = &list->props[i];
		char value[256];
		switch (p->type) {
		case AMF_OBJECT:
		case AMF_ECMA_ARRAY:
		case AMF_STRICT_ARRAY:
			/* Nested objects and arrays print their name, then their entries through recursion;
			   unnamed scalar values are not printed. */
			if (p->name.length)
				RTMP_LOG(RTMP_LOGINFO, "%.*s:", p->name.length,
					 p->name.value);
			dump_meta(&p->value.list);
			continue;
		case AMF_NUMBER:
			snprintf(value, sizeof(value), "%.2f", p->value.number);
			break;
		case AMF_BOOLEAN:
			snprintf(value, sizeof(value), "%s",
				 p->value.number != 0.0 ? "TRUE" : "FALSE");
			break;
		case AMF_STRING: {
			int n = p->value.text.length;
			/* A trailing newline is dropped from strings, and each value is cut to 255 characters. */
			if (n > 0 && p->value.text.value[n - 1] == '\n')
				n--;
			snprintf(value, sizeof(value), "%.*s", n,
				 p->value.text.value ? p->value.text.value
						     : "");
			break;
		}
		case AMF_DATE:
			snprintf(value, sizeof(value), "timestamp:%.2f",
				 p->value.number);
			break;
		default:
			snprintf(value, sizeof(value), "INVALID TYPE 0x%02x",
				 (unsigned)p->type);
		}
		if (p->name.length)
			RTMP_LOG(RTMP_LOGINFO, "  %-22.*s%s", p->name.length,
				 p->name.value, value);
	}
}

void DumpMetaData(const AMFPropList *list)
{
	dump_meta(list);
}

static void note_data_types(RTMP *r, const AMFPropList *list)
{
	for (int i = 0; i < list->count; i++) {
		const AMFProp *p = &list->props[i];
		/* Names beginning "video" set 0x01 and names beginning "audio" set 0x04, the FLV header's
		   video and audio flags. For example, "videocodecid" sets 0x01. The recursion follows
		   objects and ECMA arrays but not strict arrays. */
		if (p->name.length >= 5 && !strncmp(p->name.value, "video", 5))
			r->m_flvRead.dataType |= 0x01;
		if (p->name.length >= 5 && !strncmp(p->name.value, "audio", 5))
			r->m_flvRead.dataType |= 0x04;
		if (p->type == AMF_OBJECT || p->type == AMF_ECMA_ARRAY)
			note_data_types(r, &p->value.list);
	}
}

int HandleMetadata(RTMP *r, const char *body, unsigned int size)
{
	AMFPropList obj = {0};
	if (AMF_Decode(&obj, body, (int)size, 0) < 0) {
		RTMP_LOG(RTMP_LOGERROR, "%s, error decoding meta data packet",
			 __func__);
		AMF_Clear(&obj);
		return 0;
	}
	AMF_Dump(&obj);
	AMFText method;
	AMFProp_String(AMF_FindProp(&obj, NULL, 0), &method);
	/* a server relaying what its publisher wrote keeps the publisher's
	 * "@setDataFrame" in front */
	int first = 1;
	if (AMFText_Equal(&method, &av_setDataFrame)) {
		AMFProp_String(AMF_FindProp(&obj, NULL, 1), &method);
		first = 2;
	}
	int ret = 0;
	if (AMFText_Equal(&method, &av_onMetaData)) {
		RTMP_LOG(RTMP_LOGINFO, "Metadata:");
		/* Each value after the method name is dumped as its own one-entry list. */
		for (int i = first; i < obj.count; i++) {
			AMFPropList one = {1, &obj.props[i]};
			dump_meta(&one);
			if (obj.props[i].type == AMF_OBJECT ||
			    obj.props[i].type == AMF_ECMA_ARRAY)
				note_data_types(r, &obj.props[i].value.list);
		}
		AMFProp p;
		if (AMF_FindFirstMatch(&obj, &av_duration, &p))
			r->m_dDuration = p.value.number;
		/* Only onMetaData returns 1, so other data messages are not counted as media. */
		ret = 1;
	}
	AMF_Clear(&obj);
	return ret;
}

/* ---- message dispatch ------------------------------------------------- */

int RTMP_ClientPacket(RTMP *r, RTMPPacket *packet)
{
	/* Returns 0 for messages handled without media, 1 for media or metadata, and 2 for a command
	   that ended the stream. */
	int ret = 0;
	switch (packet->m_packetType) {
	case RTMP_PACKET_TYPE_CHUNK_SIZE:
		HandleChangeChunkSize(r, packet);
		break;
	case RTMP_PACKET_TYPE_BYTES_READ_REPORT:
		RTMP_LOG(RTMP_LOGDEBUG, "%s, received: bytes read report",
			 __func__);
		break;
	case RTMP_PACKET_TYPE_CONTROL:
		HandleCtrl(r, packet);
		break;
	case RTMP_PACKET_TYPE_SERVER_BW:
		HandleServerBW(r, packet);
		break;
	case RTMP_PACKET_TYPE_CLIENT_BW:
		HandleClientBW(r, packet);
		break;
	case RTMP_PACKET_TYPE_AUDIO:
	case RTMP_PACKET_TYPE_VIDEO:
		/* Channel 0 means unset, so the first audio or video message fixes the media channel. The
		   media stamp stays frozen while any pause state is set. */
		if (!r->m_nMediaChannel)
			r->m_nMediaChannel = packet->m_nChannel;
		if (!r->m_nPauseState)
			r->m_nMediaStamp = packet->m_nTimeStamp;
		ret = 1;
		break;
	case RTMP_PACKET_TYPE_FLEX_STREAM_SEND:
		RTMP_LOG(
			RTMP_LOGDEBUG,
			"%s, flex stream send, size %u bytes, not supported, ignoring",
			__func__, packet->m_nBodySize);
		break;
	case RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT:
		RTMP_LOG(
			RTMP_LOGDEBUG,
			"%s, flex shared object, size %u bytes, not supported, ignoring",
			__func__, packet->m_nBodySize);
		break;
	case RTMP_PACKET_TYPE_FLEX_MESSAGE:
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s, flex message, size %u bytes, not fully supported",
			 __func__, packet->m_nBodySize);
		/* The first byte is skipped so that what follows is read as an AMF0 command. */
		if (packet->m_nBodySize > 0 &&
		    HandleInvoke(r, packet->m_body + 1,
				 packet->m_nBodySize - 1))
			ret = 2;
		break;
	case RTMP_PACKET_TYPE_INFO:
		RTMP_LOG(RTMP_LOGDEBUG, "%s, received: notify %u bytes",
			 __func__, packet->m_nBodySize);
		if (HandleMetadata(r, packet->m_body, packet->m_nBodySize))
			ret = 1;
		break;
	case RTMP_PACKET_TYPE_SHARED_OBJECT:
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s, shared object, not supported, ignoring",
			 __func__);
		break;
	case RTMP_PACKET_TYPE_INVOKE:
		RTMP_LOG(RTMP_LOGDEBUG, "%s, received: invoke %u bytes",
			 __func__, packet->m_nBodySize);
		if (HandleInvoke(r, packet->m_body, packet->m_nBodySize))
			ret = 2;
		break;
	case RTMP_PACKET_TYPE_FLASH_VIDEO: {
		uint32_t pos = 0;
		uint32_t stamp = packet->m_nTimeStamp;
		/* Each FLV tag is an 11-byte header (type, 24-bit size, 24-bit timestamp plus an extension
		   byte, stream id), its data and a 4-byte previous size. A tag with 100 data bytes moves
		   pos by 115. The last audio or video tag's timestamp becomes the media stamp. */
		while (pos + 11 < packet->m_nBodySize) {
			const char *tag = packet->m_body + pos;
			uint32_t data_size = AMF_ReadU24(tag + 1);
			if (pos + 11 + data_size + 4 > packet->m_nBodySize) {
				RTMP_LOG(RTMP_LOGWARNING, "Stream corrupt?!");
				break;
			}
			if (tag[0] == RTMP_PACKET_TYPE_INFO)
				HandleMetadata(r, tag + 11, data_size);
			else if (tag[0] == RTMP_PACKET_TYPE_AUDIO ||
				 tag[0] == RTMP_PACKET_TYPE_VIDEO)
				stamp = AMF_ReadU24(tag + 4) |
					((uint32_t)(uint8_t)tag[7] << 24);
			pos += 11 + data_size + 4;
		}
		if (!r->m_nPauseState)
			r->m_nMediaStamp = stamp;
		ret = 1;
		break;
	}
	default:
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s, unknown packet type received: 0x%02x", __func__,
			 packet->m_packetType);
	}
	return ret;
}

int RTMP_ConnectStream(RTMP *r, int seek_ms)
{
	RTMPPacket packet = {0};
	/* A positive seek_ms replaces the link's seek time before play is sent. */
	if (seek_ms > 0)
		r->m_link.seekTime = seek_ms;
	/* Clearing the media channel lets the stream's first media message choose it again. */
	r->m_nMediaChannel = 0;
	/* a restarted stream gets a link time-out of its own */
	if (!r->m_nRecvDeadlineMS)
		arm_link_deadline(r);
	while (!r->m_bStreamActive && RTMP_Connected(r)) {
		/* a server may send control messages without end and never
		 * answer: each message counts against the deadline and the
		 * stop */
		if (RTMP_WaitRefused(r)) {
			RTMP_LOG(
				RTMP_LOGERROR,
				"%s, %s before the stream started, closing the connection",
				__func__,
				RTMP_Interrupted(r)
					? "stopped"
					: "the link time-out passed");
			r->m_bFailed = 1;
			RTMP_CloseConnection(r);
			break;
		}
		if (!RTMP_ReadPacket(r, &packet))
			break;
		/* Incomplete chunks are kept in the channel state and not released here. */
		if (!RTMPPacket_Complete(&packet))
			continue;
		/* Media or metadata arriving before the stream is active is dropped, not dispatched. */
		if (packet.m_packetType == RTMP_PACKET_TYPE_AUDIO ||
		    packet.m_packetType == RTMP_PACKET_TYPE_VIDEO ||
		    packet.m_packetType == RTMP_PACKET_TYPE_INFO) {
			RTMP_LOG(
				RTMP_LOGWARNING,
				"Received FLV packet before play()! Ignoring.");
		} else {
			RTMP_ClientPacket(r, &packet);
		}
		RTMPPacket_Release(&packet);
	}
	/* media reads have deadlines of their own, writes none */
	RTMP_SetRecvDeadline(r, 0);
	r->m_nMediaWaitLeftMS = 0;
	return r->m_bStreamActive;
}

int RTMP_CloseStream(RTMP *r)
{
	int ok = 1;
	/* deleteStream is sent only for an active stream with a positive id; the id becomes -1
	   regardless. */
	if (r->m_nStreamId > 0 && r->m_bStreamActive)
		ok = RTMP_SendDeleteStream(r, r->m_nStreamId);
	r->m_nStreamId = -1;
	r->m_bStreamActive = 0;
	return ok;
}

int RTMP_RestartStream(RTMP *r, int seek_ms)
{
	RTMP_CloseStream(r);
	/* The new stream's _result triggers play through create_stream_result while RTMP_ConnectStream
	   reads. */
	return SendCreateStream(r) && RTMP_ConnectStream(r, seek_ms);
}

/* Whether the message returned counts as media for the time-out: it
 * carries a coded unit (a tag header alone, a sequence header or metadata
 * bring nothing to play). */
static int brings_media(RTMP *r, const RTMPPacket *packet)
{
	return flv_media_carries_coded_unit(packet->m_packetType,
					    packet->m_body, packet->m_nBodySize,
					    &r->m_mediaState);
}

int RTMP_NextMediaPacket(RTMP *r, RTMPPacket *packet)
{
	int ret = 0;
	/* Pings, chunk-size changes, messages never completed and media
	 * messages without a coded unit keep the connection busy without
	 * media: while playing, a coded unit must come within the receive
	 * time-out, spent over as many calls as it takes (a paused stream
	 * sends none). */
	const int paused = r->m_nPauseState == 1 || r->m_nPauseState == 2;
	/* A paused stream waits without limit. Otherwise the call gets what the last call left over,
	   or a full m_nRecvTimeoutMS. For example, with a 10000 ms time-out and a sequence header
	   after 3000 ms, the next call gets 7000 ms. */
	const int allowed = paused                      ? 0
			    : r->m_nMediaWaitLeftMS > 0 ? r->m_nMediaWaitLeftMS
							: r->m_nRecvTimeoutMS;
	const int64_t began = pavok_now_ms();
	RTMP_SetRecvDeadline(r, allowed);
	/* the last call spent what was left: the deadline has passed, also
	 * for a message that is already here */
	if (!paused && r->m_nMediaWaitLeftMS < 0)
		r->m_nRecvDeadlineMS = began;
	while (!ret && RTMP_Connected(r)) {
		if (RTMP_WaitRefused(r)) {
			RTMP_LOG(
				RTMP_LOGERROR, "%s, %s", __func__,
				RTMP_Interrupted(r)
					? "stopped"
					: "no media within the receive time-out");
			break;
		}
		if (!RTMP_ReadPacket(r, packet))
			break;
		if (!RTMPPacket_Complete(packet))
			continue;
		ret = RTMP_ClientPacket(r, packet);
		/* Non-media messages are released and reading continues. */
		if (!ret) {
			RTMPPacket_Release(packet);
		} else if (r->m_nPauseState == 3) {
			if (packet->m_nTimeStamp <= r->m_nMediaStamp) {
				RTMPPacket_Release(packet);
				ret = 0;
				continue;
			}
			r->m_nPauseState = 0;
		}
	}
	RTMP_SetRecvDeadline(r, 0);
	/* asked of every message returned: a sequence header sets how the
	 * units after it are read */
	const int media = ret == 1 && brings_media(r, packet);
	r->m_nMediaWaitLeftMS = 0; /* the next call waits a whole time-out */
	/* Only a media message without a coded unit passes time on. If the allowance was used up, -1
	   makes the next call's deadline already passed. */
	if (ret == 1 && !media && allowed) {
		const int64_t spent = pavok_now_ms() - began;
		r->m_nMediaWaitLeftMS =
			spent < allowed ? (int32_t)(allowed - spent) : -1;
	}
	if (ret)
		r->m_bStreamActive = 1;
	else if (RTMP_TimedOut(r) && !r->m_nPauseState &&
		 r->m_nMediaChannel < r->m_nInChannels)
		r->m_nPauseStamp = r->m_pInTimestamps[r->m_nMediaChannel];
	return ret;
}

int RTMP_PauseStream(RTMP *r, int pause)
{
	if (pause) {
		/* Pausing saves the media channel's last timestamp, 0 if the channel is out of range, and
		   sends pause at it. */
		r->m_nPauseState = 1;
		r->m_nPauseStamp =
			r->m_nMediaChannel < r->m_nInChannels
				? r->m_pInTimestamps[r->m_nMediaChannel]
				: 0;
		return RTMP_SendPause(r, 1, (int)r->m_nPauseStamp);
	}
	/* Resuming sends unpause at the saved stamp. State 3 makes RTMP_NextMediaPacket skip the media
	   already seen. */
	r->m_nPauseState = 3;
	return RTMP_SendPause(r, 0, (int)r->m_nPauseStamp);
}

int RTMP_TogglePause(RTMP *r)
{
	/* An EOF read status is cleared so reading can continue after the resume, which is sent only
	   if the pause was sent. */
	if (r->m_flvRead.status == RTMP_READ_EOF)
		r->m_flvRead.status = 0;
	int ok = RTMP_PauseStream(r, 1);
	sleep(1);
	return ok && RTMP_PauseStream(r, 0);
}
