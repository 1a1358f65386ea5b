/*
 * Connection record, socket buffer and chunk stream.
 */
#include "rtmp.h"

#include <stream_client.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Message header sizes by header type, basic header byte included. */
static const int packet_size[] = {12, 8, 4, 1};

#define MAX_CHUNK_STREAM_ID 65599
/* While the low-water mark holds back the wake-up, bytes that arrived are
 * still looked for this often (ms), so that a peer trickling a message is
 * not taken for one that went silent. */
#define LOWAT_LOOK_MS 100

/* The record of an outgoing chunk stream: the last header sent, and the
 * timestamp field it carried, which a type-3 header repeats. */
typedef struct OutHeader {
	RTMPPacket header; /* first: the table holds pointers to it */
	uint32_t ts_field;
} OutHeader;

uint32_t RTMP_GetTime(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint32_t)((uint64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

static int64_t now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

uint32_t RTMP_ReadU32LE(const char *data)
{
	const uint8_t *c = (const uint8_t *)data;
	return ((uint32_t)c[3] << 24) | ((uint32_t)c[2] << 16) |
	       ((uint32_t)c[1] << 8) | c[0];
}

char *RTMP_WriteU32LE(char *out, char *end, uint32_t value)
{
	if (!out || end - out < 4)
		return NULL;
	out[0] = (char)value;
	out[1] = (char)(value >> 8);
	out[2] = (char)(value >> 16);
	out[3] = (char)(value >> 24);
	return out + 4;
}

/* ---- record ----------------------------------------------------------- */

RTMP *RTMP_Create(void)
{
	return calloc(1, sizeof(RTMP));
}

void RTMP_SetDefaults(RTMP *r)
{
	memset(r, 0, sizeof(*r));
	r->m_sockBuf.sb_client = NULL;
	r->m_sockBuf.sb_socket = -1;
	r->m_nChunkSizeIn = RTMP_DEFAULT_CHUNKSIZE;
	r->m_nChunkSizeOut = RTMP_DEFAULT_CHUNKSIZE;
	r->m_nBufferTimeMS = 30000;
	r->m_nServerWindow = 2500000;
	r->m_nClientBW = 2500000;
	r->m_nClientBWLimitType = 2;
	r->m_dAudioCodecs = 3191.0;
	r->m_dVideoCodecs = 252.0;
	r->m_link.swfAge = 30;
	r->m_link.timeout = 2;
	r->m_nRecvTimeoutMS = RTMP_DEFAULT_RECV_TIMEOUT_MS;
	r->m_nMaxBodySize = RTMP_MAX_BODY_SIZE;
}

void RTMP_AttachSocket(RTMP *r, int fd)
{
	r->m_bUseClientWrapper = 0;
	r->m_nClientWrapperKind = 0;
	r->m_sockBuf.sb_useClient = 0;
	r->m_sockBuf.sb_client = NULL;
	r->m_sockBuf.sb_socket = fd;
}

void RTMP_SetRecvTimeout(RTMP *r, int ms)
{
	r->m_nRecvTimeoutMS = ms < 1 ? 1 : ms;
}

void RTMP_SetRecvDeadline(RTMP *r, int ms)
{
	r->m_nRecvDeadlineMS = ms > 0 ? now_ms() + ms : 0;
}

int RTMP_RecvDeadlinePassed(RTMP *r)
{
	return r->m_nRecvDeadlineMS && now_ms() >= r->m_nRecvDeadlineMS;
}

int RTMP_RecvDeadlineLeft(RTMP *r, int otherwise)
{
	if (!r->m_nRecvDeadlineMS)
		return otherwise;
	int64_t left = r->m_nRecvDeadlineMS - now_ms();
	return left < 1 ? 1 : left < otherwise ? (int)left : otherwise;
}

int RTMP_WaitRefused(RTMP *r)
{
	if (RTMP_Interrupted(r))
		return 1;
	if (!RTMP_RecvDeadlinePassed(r))
		return 0;
	r->m_sockBuf.sb_timedout = 1;
	return 1;
}

int RTMP_Connected(RTMP *r)
{
	if (r->m_sockBuf.sb_useClient)
		return r->m_sockBuf.sb_client &&
		       StreamClient_IsConnected(
			       (StreamClientHandle *)r->m_sockBuf.sb_client);
	return r->m_sockBuf.sb_socket != -1;
}

int RTMP_TimedOut(RTMP *r)
{
	return r->m_sockBuf.sb_timedout;
}

/* The flag is the only field another thread touches: the waits look at it
 * at least every RTMP_STOP_LOOK_MS. */
void RTMP_Interrupt(RTMP *r)
{
	__atomic_store_n(&r->m_bInterrupted, 1, __ATOMIC_RELEASE);
}

int RTMP_Interrupted(RTMP *r)
{
	return __atomic_load_n(&r->m_bInterrupted, __ATOMIC_ACQUIRE);
}

static void free_in_headers(RTMP *r)
{
	for (int i = 0; i < r->m_nInChannels; i++) {
		RTMPPacket *h = r->m_ppInHeaders[i];
		if (h) {
			RTMPPacket_Release(h);
			free(h);
		}
	}
	free(r->m_ppInHeaders);
	free(r->m_pInTimestamps);
	r->m_ppInHeaders = NULL;
	r->m_pInTimestamps = NULL;
	r->m_nInChannels = 0;
	r->m_nInPartial = 0;
	r->m_nInMessageLeft = 0;
}

static void free_out_headers(RTMP *r)
{
	for (int i = 0; i < r->m_nOutChannels; i++)
		free(r->m_ppOutHeaders[i]);
	free(r->m_ppOutHeaders);
	r->m_ppOutHeaders = NULL;
	r->m_nOutChannels = 0;
}

static void free_pending_calls(RTMP *r)
{
	for (int i = 0; i < r->m_nPendingCalls; i++)
		free(r->m_pPendingCalls[i].name);
	free(r->m_pPendingCalls);
	r->m_pPendingCalls = NULL;
	r->m_nPendingCalls = 0;
	r->m_nTxnCounter = 0;
}

static void free_owned_text(AMFText *t)
{
	free(t->value);
	t->value = NULL;
	t->length = 0;
}

/* A reconnecting client keeps its link's texts; a connection that ends
 * inside the library keeps the FLV reader's pending output. */
static void close_record(RTMP *r, int reconnect, int keep_reader)
{
	if (RTMP_Connected(r)) {
		if (r->m_nStreamId > 0) {
			int id = r->m_nStreamId;
			r->m_nStreamId = 0;
			if (r->m_link.protocol & RTMP_FEATURE_WRITE)
				RTMP_SendFCUnpublish(r);
			RTMP_SendDeleteStream(r, id);
		}
		RTMPT_Close(r);
		RTMPSockBuf_Shutdown(&r->m_sockBuf);
	} else if (r->m_sockBuf.sb_useClient) {
		/* a handle that lost its link still has to go */
		RTMPSockBuf_Shutdown(&r->m_sockBuf);
	}

	r->m_nStreamId = -1;
	r->m_sockBuf.sb_socket = -1;
	r->m_sockBuf.sb_lowat_socket = -1;
	r->m_sockBuf.sb_client = NULL;
	r->m_nCheckBWCount = 0;
	r->m_nBytesIn = 0;
	r->m_nBytesInSent = 0;

	if (!keep_reader) {
		free(r->m_flvRead.buf);
		free(r->m_flvRead.metaHeader);
		free(r->m_flvRead.initialFrame);
		memset(&r->m_flvRead, 0, sizeof(r->m_flvRead));
	}
	RTMPPacket_Release(&r->m_writePacket);

	free_in_headers(r);
	free_out_headers(r);
	free_pending_calls(r);

	r->m_bStreamActive = 0;
	r->m_sockBuf.sb_size = 0;
	r->m_sockBuf.sb_start = r->m_sockBuf.sb_buf;
	r->m_sockBuf.sb_reback_buf_len = 0;
	r->m_nHttpSeq = 0;
	r->m_nHttpPollDelay = 0;
	r->m_nHttpBodyLeft = 0;
	r->m_nHttpUnacked = 0;
	r->m_nHttpReady = 0;
	r->m_bHttpPollPending = 0;
	free(r->m_httpClientId);
	r->m_httpClientId = NULL;

	if (!reconnect) {
		if (r->m_link.lFlags & RTMP_LF_FTCU) {
			free_owned_text(&r->m_link.tcUrl);
			r->m_link.lFlags &= ~RTMP_LF_FTCU;
		}
		if (r->m_link.lFlags & RTMP_LF_FAPU) {
			free_owned_text(&r->m_link.app);
			r->m_link.lFlags &= ~RTMP_LF_FAPU;
		}
		free_owned_text(&r->m_link.playpath0);
		free_owned_text(&r->m_link.sockshost);
		AMF_Clear(&r->m_link.extras);
		r->m_link.edepth = 0;
	}
}

void RTMP_Close(RTMP *r)
{
	close_record(r, 0, 0);
}

void RTMP_CloseConnection(RTMP *r)
{
	close_record(r, 0, 1);
}

/* ---- socket buffer ---------------------------------------------------- */

/* The end of a wait that began now: the receive time-out, or the deadline
 * when that comes first (*by_deadline says which). */
static int64_t wait_end(const RTMP *r, int *by_deadline)
{
	int64_t end = now_ms() + r->m_nRecvTimeoutMS;
	*by_deadline = r->m_nRecvDeadlineMS && r->m_nRecvDeadlineMS < end;
	return *by_deadline ? r->m_nRecvDeadlineMS : end;
}

static void log_wait_over(const RTMP *r, int by_deadline, const char *func)
{
	if (by_deadline)
		RTMP_LOG(RTMP_LOGDEBUG, "%s, the read deadline has passed",
			 func);
	else
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s, nothing received for %d ms, timed out", func,
			 r->m_nRecvTimeoutMS);
}

/* A stream-client handle cannot be woken: it is asked in steps of at most
 * RTMP_HANDLE_STEP_MS, so that a stop and the deadline are seen. */
static int fill_from_client(RTMPSockBuf *sb, RTMP *r)
{
	StreamClientHandle *h = (StreamClientHandle *)sb->sb_client;
	if (!h)
		return -1;
	if (sb->sb_start != sb->sb_buf) {
		memmove(sb->sb_buf, sb->sb_start, sb->sb_size);
		sb->sb_start = sb->sb_buf;
	}
	int room = (int)sizeof(sb->sb_buf) - sb->sb_size;
	int by_deadline;
	const int64_t end = wait_end(r, &by_deadline);
	for (;;) {
		if (RTMP_Interrupted(r))
			return -1;
		int64_t left = end - now_ms();
		if (left <= 0) {
			log_wait_over(r, by_deadline, __func__);
			sb->sb_timedout = 1;
			return 0;
		}
		StreamClient_SetRecvTimeout(h, left < RTMP_HANDLE_STEP_MS
						       ? (int)left
						       : RTMP_HANDLE_STEP_MS);
		int n = StreamClient_Recv(h, sb->sb_start + sb->sb_size, room,
					  0);
		if (n >= 0) {
			sb->sb_size += n;
			return n;
		}
		if (n != STREAM_CLIENT_AGAIN && n != STREAM_CLIENT_TIMEOUT)
			return n;
	}
}

/* A publisher writes each chunk (128 bytes unless it set a larger size) on
 * its own, so that waking for every one that arrives costs a wake-up, a
 * poll and a recv per chunk, hundreds a picture. A message is of no use
 * until its last byte is in, so the socket is told to wake the reader only
 * once the rest of the message being read (at most the buffer's room) is
 * there: no message completes later, and a picture takes a few wake-ups.
 * Publishers send a message's chunks one after the other; one that puts a
 * message of another chunk stream between them has that message read when
 * the room is filled or the picture's rest is in. */
static void set_low_water(RTMPSockBuf *sb, int wanted)
{
	if (sb->sb_lowat_socket != sb->sb_socket) {
		sb->sb_lowat_socket = sb->sb_socket;
		sb->sb_lowat = 1;
	}
	if (sb->sb_lowat == 0 || sb->sb_lowat == wanted)
		return;
	if (setsockopt(sb->sb_socket, SOL_SOCKET, SO_RCVLOWAT, &wanted,
		       sizeof(wanted)) == 0)
		sb->sb_lowat = wanted;
	else
		sb->sb_lowat = 0; /* not a socket that has one: wake for any */
}

static int fill_socket(RTMPSockBuf *sb, RTMP *r, int wanted);

int RTMPSockBuf_Fill(RTMPSockBuf *sb, RTMP *r)
{
	return fill_socket(sb, r, 1);
}

/* Reads what is there once at least `wanted` bytes (at most the room) are,
 * or the peer closed, or the wait is over. */
static int fill_socket(RTMPSockBuf *sb, RTMP *r, int wanted)
{
	if (sb->sb_size == 0)
		sb->sb_start = sb->sb_buf;

	if (sb->sb_useClient)
		return fill_from_client(sb, r);

	/* keep the unread bytes at the front so the room is never nil */
	if (sb->sb_start != sb->sb_buf) {
		memmove(sb->sb_buf, sb->sb_start, sb->sb_size);
		sb->sb_start = sb->sb_buf;
	}
	int room = (int)sizeof(sb->sb_buf) - sb->sb_size - 1;
	if (sb->sb_socket >= 0) {
		int mark = wanted < room ? wanted : room;
		set_low_water(sb, mark > 1 ? mark : 1);
	}

	/* Wait in steps, so that a stop and a socket closed meanwhile are
	 * noticed, and no longer than the receive time-out in all, nor past
	 * the deadline. A step that ends without a wake-up, and the end of the
	 * wait, first take what the low-water mark kept back. */
	int by_deadline;
	const int64_t deadline = wait_end(r, &by_deadline);
	for (;;) {
		int fd = sb->sb_socket;
		if (fd < 0) {
			sb->sb_timedout = 1;
			return 0;
		}
		if (RTMP_Interrupted(r)) {
			RTMP_LOG(RTMP_LOGDEBUG, "%s, stopped", __func__);
			return -1;
		}
		const int held_back = sb->sb_lowat > 1;
		int64_t left = deadline - now_ms();
		if (left <= 0 && !held_back) {
			log_wait_over(r, by_deadline, __func__);
			sb->sb_timedout = 1;
			return 0;
		}
		const int step = held_back ? LOWAT_LOOK_MS : RTMP_STOP_LOOK_MS;
		struct pollfd p = {.fd = fd, .events = POLLIN};
		int rc = left <= 0 ? 0
				   : poll(&p, 1,
					  (int)(left < step ? left : step));
		if (rc < 0 && errno != EINTR) {
			int err = errno;
			RTMP_LOG(
				RTMP_LOGDEBUG,
				"%s, select returned %d. GetSockError(): %d (%s)",
				__func__, rc, err, strerror(err));
			sb->sb_timedout = 1;
			return 0;
		}
		if (rc < 0)
			continue;
		if (rc == 0 && !held_back)
			continue;

		/* never waits here: what is there (fewer bytes than the mark
		 * after a step without a wake-up) */
		ssize_t n = recv(fd, sb->sb_start + sb->sb_size, (size_t)room,
				 MSG_DONTWAIT);
		if (n > 0) {
			sb->sb_size += (int)n;
			return (int)n;
		}
		if (n == 0) {
			RTMP_LOG(
				RTMP_LOGDEBUG,
				"recv 0: maybe the other side closed the connection");
			return 0;
		}
		int err = errno;
		if (err == EINTR)
			continue;
		if (err == EAGAIN || err == EWOULDBLOCK) {
			if (rc == 0 && left <= 0)
				set_low_water(sb, 1); /* nothing came at all */
			continue;
		}
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s, recv returned %d. GetSockError(): %d (%s)",
			 __func__, (int)n, err, strerror(err));
		if (err == ETIMEDOUT) {
			sb->sb_timedout = 1;
			return 0;
		}
		return -1;
	}
}

int RTMPSockBuf_Write(RTMPSockBuf *sb, const char *data, int n)
{
	if (sb->sb_useClient) {
		int sent = StreamClient_Send(
			(StreamClientHandle *)sb->sb_client, data, n, 0);
		if (sent < 0)
			errno = sent == STREAM_CLIENT_AGAIN ? EINTR
							    : ECONNRESET;
		return sent;
	}
	/* A peer that went away must not end the process with SIGPIPE; one
	 * that stops reading must not hold the writer past a stop: the wait
	 * for room is the caller's (wait_for_room). */
	return (int)send(sb->sb_socket, data, (size_t)n,
			 MSG_NOSIGNAL | MSG_DONTWAIT);
}

/* Waits until the socket takes bytes again: 1 when it does, 0 after a
 * stop, at the receive time-out or the deadline. */
static int wait_for_room(RTMP *r)
{
	int by_deadline;
	const int64_t end = wait_end(r, &by_deadline);
	for (;;) {
		if (RTMP_Interrupted(r))
			return 0;
		int64_t left = end - now_ms();
		if (left <= 0) {
			RTMP_LOG(RTMP_LOGERROR,
				 "%s, the peer took nothing for %d ms",
				 __func__, r->m_nRecvTimeoutMS);
			return 0;
		}
		struct pollfd p = {.fd = r->m_sockBuf.sb_socket,
				   .events = POLLOUT};
		int rc = poll(&p, 1,
			      (int)(left < RTMP_STOP_LOOK_MS
					    ? left
					    : RTMP_STOP_LOOK_MS));
		/* an error or hang-up shows in the next send */
		if (rc > 0)
			return 1;
	}
}

int RTMPSockBuf_Shutdown(RTMPSockBuf *sb)
{
	int rc = 0;
	if (sb->sb_useClient) {
		StreamClientHandle *h = (StreamClientHandle *)sb->sb_client;
		if (h) {
			rc = StreamClient_Close(h);
			StreamClient_Destroy(&h);
			sb->sb_client = NULL;
		}
		return rc;
	}
	if (sb->sb_socket != -1) {
		/* wakes a reader of this socket in another thread */
		shutdown(sb->sb_socket, SHUT_RDWR);
		rc = close(sb->sb_socket);
		sb->sb_socket = -1;
	}
	return rc;
}

static int send_bytes_received(RTMP *r)
{
	char pbuf[RTMP_MAX_HEADER_SIZE + 4];
	RTMPPacket packet = {
		.m_nChannel = 0x02,
		.m_headerType = RTMP_PACKET_SIZE_MEDIUM,
		.m_packetType = RTMP_PACKET_TYPE_BYTES_READ_REPORT,
		.m_nBodySize = 4,
		.m_body = pbuf + RTMP_MAX_HEADER_SIZE,
	};
	AMF_WriteU32(packet.m_body, pbuf + sizeof(pbuf),
		     (uint32_t)r->m_nBytesIn);
	r->m_nBytesInSent = r->m_nBytesIn;
	return RTMP_SendPacket(r, &packet, 0);
}

int ReadN(RTMP *r, char *buffer, int n)
{
	RTMPSockBuf *sb = &r->m_sockBuf;
	const int original = n;
	char *ptr = buffer;

	sb->sb_timedout = 0;
	const int tunnel = RTMPT_Active(r);
	while (n > 0) {
		/* through the tunnel only the RTMP data taken out of its
		 * answers is there to read */
		int buffered = tunnel ? r->m_nHttpReady : sb->sb_size;
		int avail = sb->sb_reback_buf_len + buffered;
		if (avail == 0) {
			/* A peer that trickles its bytes keeps every single
			 * wait short: the stop and the deadline are asked
			 * before each one. */
			if (RTMP_WaitRefused(r)) {
				if (!sb->sb_timedout) {
					r->m_bFailed = 1;
					RTMP_CloseConnection(r);
				}
				return 0;
			}
			/* in a message: at least its rest */
			int wanted = (int)r->m_nInMessageLeft > n
					     ? (int)r->m_nInMessageLeft
					     : 1;
			int filled = tunnel ? RTMPT_WaitForData(r)
					    : fill_socket(sb, r, wanted);
			if (filled < 1) {
				RTMP_LOG(
					RTMP_LOGDEBUG,
					"RTMPSockBuf_Fill < 1 ,will close socket ,sb_timedout: %d",
					sb->sb_timedout);
				if (sb->sb_timedout)
					return 0;
				/* the tunnel judges its own end; a socket's is
				 * clean only between messages */
				if (!tunnel &&
				    (filled < 0 || r->m_nInPartial > 0))
					r->m_bFailed = 1;
				RTMP_CloseConnection(r);
				return 0;
			}
			buffered = tunnel ? r->m_nHttpReady : sb->sb_size;
			avail = sb->sb_reback_buf_len + buffered;
		}

		int take = n < avail ? n : avail;
		if (take <= 0) {
			RTMP_LOG(RTMP_LOGDEBUG,
				 "%s, RTMP socket closed by peer", __func__);
			RTMP_CloseConnection(r);
			break;
		}

		int from_reback = sb->sb_reback_buf_len < take
					  ? sb->sb_reback_buf_len
					  : take;
		if (from_reback) {
			memcpy(ptr, sb->sb_reback_start, from_reback);
			sb->sb_reback_start += from_reback;
			sb->sb_reback_buf_len -= from_reback;
			ptr += from_reback;
		}
		int from_buf = take - from_reback;
		if (from_buf) {
			memcpy(ptr, sb->sb_start, from_buf);
			sb->sb_start += from_buf;
			sb->sb_size -= from_buf;
			if (tunnel)
				r->m_nHttpReady -= from_buf;
			ptr += from_buf;
			/* pushed-back bytes were counted when first read */
			r->m_nBytesIn =
				(int32_t)((uint32_t)r->m_nBytesIn + from_buf);
		}
		n -= take;

		uint32_t unacked =
			(uint32_t)r->m_nBytesIn - (uint32_t)r->m_nBytesInSent;
		if (r->m_bSendCounter &&
		    unacked > (uint32_t)r->m_nClientBW / 10) {
			if (!send_bytes_received(r)) {
				RTMP_LOG(
					RTMP_LOGDEBUG,
					"SendBytesReceived  false , m_bSendCounter: %d ,m_nBytesIn: %d ,m_nBytesInSent: %d ,m_nClientBW: %d ",
					r->m_bSendCounter, r->m_nBytesIn,
					r->m_nBytesInSent, r->m_nClientBW);
				return 0;
			}
		}
	}

	if (n == original)
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s, RTMP socket mabe error nOriginalSize == n == %d",
			 __func__, n);
	return original - n;
}

int RebackN(RTMP *r, const char *data, int n)
{
	RTMPSockBuf *sb = &r->m_sockBuf;
	if (sb->sb_reback_buf_len != 0) {
		RTMP_LOG(RTMP_LOGERROR, "%s, sb_reback_buf_len is not 0",
			 __func__);
		return 0;
	}
	if (n < 0 || n > (int)sizeof(sb->sb_reback_buf))
		return 0;
	memset(sb->sb_reback_buf, 0, sizeof(sb->sb_reback_buf));
	memcpy(sb->sb_reback_buf, data, n);
	sb->sb_reback_start = sb->sb_reback_buf;
	sb->sb_reback_buf_len = n;
	return n;
}

int RTMPSockBuf_WriteAll(RTMP *r, const char *data, int n)
{
	while (n > 0) {
		int sent = RTMPSockBuf_Write(&r->m_sockBuf, data, n);
		if (sent < 0) {
			int err = errno;
			if (!r->m_sockBuf.sb_useClient &&
			    (err == EAGAIN || err == EWOULDBLOCK)) {
				if (wait_for_room(r))
					continue;
				return -1;
			}
			RTMP_LOG(RTMP_LOGERROR,
				 "%s, RTMP send error %d (%d bytes)", __func__,
				 err, n);
			if (err == EINTR && !RTMP_Interrupted(r))
				continue;
			return -1;
		}
		if (sent == 0)
			return 0;
		data += sent;
		n -= sent;
	}
	return 1;
}

int WriteN(RTMP *r, const char *data, int n)
{
	if (RTMPT_Active(r))
		return RTMPT_Write(r, data, n);
	int written = RTMPSockBuf_WriteAll(r, data, n);
	if (written < 0) {
		r->m_bFailed = 1;
		RTMP_CloseConnection(r);
		return 0;
	}
	return written;
}

/* ---- packets ---------------------------------------------------------- */

int RTMPPacket_Alloc(RTMPPacket *p, uint32_t size)
{
	if (size > 1024 * 1024)
		RTMP_LOG(
			RTMP_LOGERROR,
			"corvane cloud packet size error! size: %u > 1024*1024",
			size);
	if (size > UINT32_MAX - RTMP_MAX_HEADER_SIZE)
		return 0;
	char *ptr = calloc(1, (size_t)size + RTMP_MAX_HEADER_SIZE);
	if (!ptr)
		return 0;
	p->m_body = ptr + RTMP_MAX_HEADER_SIZE;
	p->m_nBytesRead = 0;
	return 1;
}

void RTMPPacket_Release(RTMPPacket *p)
{
	if (p->m_body) {
		free(p->m_body - RTMP_MAX_HEADER_SIZE);
		p->m_body = NULL;
	}
}

void RTMPPacket_Clear(RTMPPacket *p)
{
	p->m_headerType = 0;
	p->m_packetType = 0;
	p->m_nChannel = 0;
	p->m_nTimeStamp = 0;
	p->m_nInfoField2 = 0;
	p->m_hasAbsTimestamp = 0;
	p->m_nBodySize = 0;
	p->m_nBytesRead = 0;
}

int RTMPPacket_Complete(const RTMPPacket *p)
{
	return p->m_nBytesRead == p->m_nBodySize;
}

void RTMPPacket_Dump(const RTMPPacket *p)
{
	RTMP_LOG(
		RTMP_LOGDEBUG,
		"RTMP PACKET: packet type: 0x%02x. channel: 0x%02x. info 1: %d info 2: %d. Body size: %u. body: 0x%02x",
		p->m_packetType, (unsigned)p->m_nChannel, (int)p->m_nTimeStamp,
		p->m_nInfoField2, p->m_nBodySize,
		p->m_body ? (uint8_t)p->m_body[0] : 0);
}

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
	int hsize = packet_size[packet->m_headerType] - 1;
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
	const int nsize = packet_size[packet->m_headerType];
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
