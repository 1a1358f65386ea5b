/*
 * Serving one connection: its handshake, within its deadline, then its
 * messages until it ends, is idle too long or the server stops. Protocol
 * messages are handled here, commands and media passed on. The publisher's
 * stream is taken to its end when its connection closes.
 */
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pavok/clock.h"
#include "rtmpsvr_server.h"

#define FIRST_DATA_WAIT_MS 5000

/* 1 when the connection is to be closed. */
static int ServePacket(struct served_connection *c, RTMPPacket *packet)
{
	RTMP *rtmp = c->rtmp;
	const uint8_t type = packet->m_packetType;
	if (type != RTMP_PACKET_TYPE_AUDIO && type != RTMP_PACKET_TYPE_VIDEO)
		RTMP_LOG(RTMP_LOGDEBUG2,
			 "received packet type %02X, size %u bytes", type,
			 packet->m_nBodySize);

	switch (type) {
	case RTMP_PACKET_TYPE_CHUNK_SIZE:
		HandleChangeChunkSize(rtmp, packet);
		return 0;
	case RTMP_PACKET_TYPE_BYTES_READ_REPORT:
	case RTMP_PACKET_TYPE_FLEX_STREAM_SEND:
	case RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT:
	case RTMP_PACKET_TYPE_SHARED_OBJECT:
	case RTMP_PACKET_TYPE_FLASH_VIDEO:
		return 0;
	case RTMP_PACKET_TYPE_CONTROL:
		HandleCtrl(rtmp, packet);
		return 0;
	case RTMP_PACKET_TYPE_SERVER_BW:
		HandleServerBW(rtmp, packet);
		return 0;
	case RTMP_PACKET_TYPE_CLIENT_BW:
		HandleClientBW(rtmp, packet);
		return 0;
	case RTMP_PACKET_TYPE_AUDIO:
		return rtmpsvr_queue_audio_message(c, packet);
	case RTMP_PACKET_TYPE_VIDEO:
	case RTMP_PACKET_TYPE_INFO:
		return rtmpsvr_queue_video_message(c, packet);
	case RTMP_PACKET_TYPE_FLEX_MESSAGE:
		RTMP_LOG(RTMP_LOGDEBUG2,
			 "flex message, size %u bytes, not fully supported",
			 packet->m_nBodySize);
		return rtmpsvr_serve_invoke(c, packet, 1);
	case RTMP_PACKET_TYPE_INVOKE:
		RTMP_LOG(RTMP_LOGDEBUG2, "received: invoke %u bytes",
			 packet->m_nBodySize);
		return rtmpsvr_serve_invoke(c, packet, 0);
	default:
		RTMP_LOG(RTMP_LOGDEBUG2, "unknown packet type received: 0x%02x",
			 type);
		return 0;
	}
}

static bool is_command(uint8_t type)
{
	return type == RTMP_PACKET_TYPE_INVOKE ||
	       type == RTMP_PACKET_TYPE_FLEX_MESSAGE;
}

static void serve_messages(struct served_connection *c)
{
	RTMP *rtmp = c->rtmp;
	RTMPPacket packet = {0};
	bool commanded = false;
	RTMP_SetRecvDeadline(rtmp, c->settings.first_command_timeout_ms);
	while (RTMP_Connected(rtmp) && !rtmpsvr_stop_requested(c->server)) {
		if (!RTMP_ReadPacket(rtmp, &packet)) {
			if (!RTMP_TimedOut(rtmp) ||
			    rtmpsvr_stop_requested(c->server))
				break;
			if (!commanded && RTMP_RecvDeadlinePassed(rtmp))
				RTMP_LOG(
					RTMP_LOGERROR,
					"no command within %d ms of the handshake, closing the connection",
					c->settings.first_command_timeout_ms);
			else
				RTMP_LOG(
					RTMP_LOGERROR,
					"nothing received for %d ms, closing the connection",
					c->settings.idle_timeout_ms);
			break;
		}
		/* only its next command moves a pending connection on
		 * (rtmpsvr_commands.c): a client that talks without getting
		 * anywhere stays where it was */
		if (!RTMPPacket_Complete(&packet))
			continue;
		if (!commanded && is_command(packet.m_packetType)) {
			commanded = true;
			RTMP_SetRecvDeadline(rtmp, 0);
		}
		int close = ServePacket(c, &packet);
		RTMPPacket_Release(&packet);
		if (close)
			RTMP_Close(rtmp);
	}
}

/* Waits, reading nothing, until the client's hello (C0 and C1) is here
 * whole, so that how far it got shows in the socket (rtmpsvr_make_room
 * looks) and a client that trickles it wakes this thread once rather than
 * per byte. False when it did not come by the deadline, or the peer closed
 * first: the handshake then fails and says why. */
static bool wait_for_hello(struct rtmp_server *server, int fd, int64_t deadline)
{
	int lowat = HELLO_SIZE;
	setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof(lowat));
	int64_t left = deadline - pavok_now_ms();
	if (left > 0)
		rtmpsvr_wait_socket(server, fd, POLLIN, (int)left);
	/* the record's reads expect the socket's own mark */
	lowat = 1;
	setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof(lowat));
	return rtmpsvr_unread_bytes(fd) >= HELLO_SIZE;
}

/* The handshake, within what is left of its deadline. */
static bool handshake(struct served_connection *c, int64_t deadline)
{
	int64_t left = deadline - pavok_now_ms();
	RTMP_SetRecvDeadline(c->rtmp, left > 0 ? (int)left : 1);
	if (RTMP_ServerHandshake(c->rtmp))
		return true;
	if (RTMP_TimedOut(c->rtmp) && RTMP_RecvDeadlinePassed(c->rtmp))
		RTMP_LOG(
			RTMP_LOGERROR,
			"handshake not done within %d ms, closing the connection",
			c->settings.handshake_timeout_ms);
	else
		RTMP_LOG(RTMP_LOGERROR, "Handshake failed");
	return false;
}

/* The publisher's stream ends: the decode threads take it to its end, or
 * drop it when the server stops. */
static void end_stream(struct served_connection *c)
{
	if (rtmpsvr_stop_requested(c->server))
		rtmpsvr_abort_queues();
	else
		rtmpsvr_end_queues();
}

/* Once its connection is closed: the decode threads are joined, the picture
 * stream is told to have ended and the turn goes back. */
static void finish_stream(struct served_connection *c)
{
	if (c->decode_threads) {
		pthread_join(c->audio_thread, NULL);
		pthread_join(c->video_thread, NULL);
	}
	rtmpsvr_destroy_queues();
	RTMP_LOG(RTMP_LOGDEBUG, "done!");
	rtmpsvr_deliver_video(NULL, 0);
	rtmpsvr_end_publishing(c);
}

/* Serves one connection on fd, which stays the caller's to close (and to
 * shut down when the server stops or drops it). The media queues and the
 * end of the picture stream belong to the connection that publishes: one
 * that ends before that touches neither. */
void rtmpsvr_serve_connection(struct rtmp_server *server, int fd,
			      enum served_by by, struct connection_slot *slot)
{
	struct served_connection c = {.server = server, .slot = slot, .by = by};
	rtmp_server_get_settings(&c.settings);

	RTMP *rtmp = RTMP_Create();
	/* The record closes its own descriptor whenever the stream ends;
	 * fd stays open for the stop path to shut down until we are done. */
	int record_fd = rtmp ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
	if (!rtmp || record_fd < 0) {
		RTMP_LOG(RTMP_LOGERROR, "server alloc failed");
		free(rtmp);
		return;
	}
	c.rtmp = rtmp;

	/* The handshake's time counts from here, the wait for its first
	 * byte included. */
	const int64_t handshake_deadline =
		pavok_now_ms() + c.settings.handshake_timeout_ms;
	int waited = rtmpsvr_wait_socket(
		server, fd, POLLIN,
		c.settings.handshake_timeout_ms < FIRST_DATA_WAIT_MS
			? c.settings.handshake_timeout_ms
			: FIRST_DATA_WAIT_MS);
	if (waited <= 0) {
		RTMP_LOG(RTMP_LOGERROR,
			 "Request timeout/select failed, ignoring request");
		close(record_fd);
		free(rtmp);
		return;
	}
	rtmpsvr_note_progress(&c, STAGE_OPENING);
	if (wait_for_hello(server, fd, handshake_deadline))
		rtmpsvr_note_progress(&c, STAGE_HANDSHAKE);
	rtmpsvr_note_hello_taken(&c);

	RTMP_SetDefaults(rtmp);
	RTMP_AttachSocket(rtmp, record_fd);
	RTMP_SetRecvTimeout(rtmp, c.settings.idle_timeout_ms);
	/* a peer that reads nothing must not hold a reply for ever */
	struct timeval tv = {c.settings.idle_timeout_ms / 1000,
			     (c.settings.idle_timeout_ms % 1000) * 1000};
	setsockopt(record_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

	if (handshake(&c, handshake_deadline)) {
		rtmpsvr_note_progress(&c, STAGE_HANDSHAKEN);
		serve_messages(&c);
	}

	RTMP_LOG(RTMP_LOGDEBUG, "Closing connection... ");
	if (c.publishing)
		end_stream(&c);
	RTMP_Close(rtmp);
	memset(&rtmp->m_link, 0, sizeof(rtmp->m_link));
	free(rtmp);
	rtmpsvr_free_connect_body(&c);
	if (c.publishing)
		finish_stream(&c);
}
