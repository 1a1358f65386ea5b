/*
 * The connection record, its socket buffer (reads and writes with their
 * time-outs, the deadline and the stop) and the message record. The chunk
 * stream is in chunk_read.c and chunk_write.c.
 */
#include "pavok/clock.h"
#include "rtmp.h"

#include <stream_client.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* While the low-water mark holds back the wake-up, bytes that arrived are
 * still looked for this often (ms), so that a peer trickling a message is
 * not taken for one that went silent. */
#define LOWAT_LOOK_MS 100

uint32_t RTMP_GetTime(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint32_t)((uint64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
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
	r->m_nRecvDeadlineMS = ms > 0 ? pavok_now_ms() + ms : 0;
}

int RTMP_RecvDeadlinePassed(RTMP *r)
{
	return r->m_nRecvDeadlineMS && pavok_now_ms() >= r->m_nRecvDeadlineMS;
}

int RTMP_RecvDeadlineLeft(RTMP *r, int otherwise)
{
	if (!r->m_nRecvDeadlineMS)
		return otherwise;
	int64_t left = r->m_nRecvDeadlineMS - pavok_now_ms();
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
		r->m_bHttpClosing = 1;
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
	r->m_bHttpClosing = 0;
	free(r->m_httpClientId);
	r->m_httpClientId = NULL;
	r->m_nMediaWaitLeftMS = 0;
	memset(&r->m_mediaState, 0, sizeof(r->m_mediaState));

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
	int64_t end = pavok_now_ms() + r->m_nRecvTimeoutMS;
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
		int64_t left = end - pavok_now_ms();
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
		int64_t left = deadline - pavok_now_ms();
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
		int64_t left = end - pavok_now_ms();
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
