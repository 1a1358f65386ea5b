/*
 * The HTTP tunnel of a client record: RTMP carried in HTTP/1.1 posts over
 * one kept-alive connection. Every write is a post ("open", "send", "idle",
 * "close") with the tunnel id and a sequence number; every answer starts
 * with a polling byte followed by RTMP data from the server.
 *
 * The answers are taken apart inside the socket buffer: the first
 * m_nHttpReady bytes at sb_start are RTMP data, the bytes after them are
 * still HTTP as it came. A post is only made with fewer than
 * RTMPT_MAX_UNANSWERED posts unanswered, so that a publisher that never
 * reads cannot make the server stall on answers nobody takes.
 */
#include "pavok/clock.h"
#include "rtmp.h"

#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

/* A request head is built in this much room. */
#define RTMPT_REQUEST_ROOM 512
/* The longest tunnel id a server may give us: it goes into every request
 * line. */
#define RTMPT_MAX_CLIENT_ID 64
/* The longest answer head we look for: it must fit the socket buffer with
 * room to spare for data. */
#define RTMPT_MAX_ANSWER_HEAD 4096
/* The largest answer body followed: bodies stream through the buffer, the
 * bound only keeps counts in range. */
#define RTMPT_MAX_ANSWER_BODY (64 * 1024 * 1024)
/* After an answer without data the next idle post waits the server's
 * polling byte times this, at most RTMPT_MAX_POLL_DELAY bytes' worth. */
#define RTMPT_POLL_STEP_MS 10
#define RTMPT_MAX_POLL_DELAY 0x21

static const char *const command_names[] = {"open", "send", "idle", "close"};

int RTMPT_Active(const RTMP *r)
{
	return (r->m_link.protocol & RTMP_FEATURE_HTTP) != 0;
}

static int write_all(RTMP *r, const char *data, int n)
{
	return RTMPSockBuf_WriteAll(r, data, n) > 0;
}

/* ---- answers ------------------------------------------------------------ */

enum head_result { HEAD_INVALID = -1, HEAD_INCOMPLETE = 0, HEAD_FOUND = 1 };

/* Looks for one whole answer head at p: its length and the body length
 * it announces. */
static enum head_result parse_head(const char *p, int len, int *head_len,
				   int *body_len)
{
	static const char status[] = "HTTP/1.1 200 ";
	const int status_len = (int)sizeof(status) - 1;
	if (memcmp(p, status, len < status_len ? len : status_len) != 0)
		return HEAD_INVALID;

	const char *end = NULL;
	for (int i = 0; i + 4 <= len; i++) {
		if (!memcmp(p + i, "\r\n\r\n", 4)) {
			end = p + i + 4;
			break;
		}
	}
	if (!end)
		return len >= RTMPT_MAX_ANSWER_HEAD ? HEAD_INVALID
						    : HEAD_INCOMPLETE;
	if (end - p < status_len)
		return HEAD_INVALID;

	long length = -1;
	for (const char *line = p; line < end - 2;) {
		const char *eol = line;
		while (eol < end - 2 && memcmp(eol, "\r\n", 2))
			eol++;
		static const char name[] = "content-length:";
		const int name_len = (int)sizeof(name) - 1;
		if (eol - line > name_len &&
		    !strncasecmp(line, name, name_len)) {
			const char *v = line + name_len;
			while (v < eol && (*v == ' ' || *v == '\t'))
				v++;
			long value = 0;
			const char *digits = v;
			while (v < eol && isdigit((unsigned char)*v) &&
			       value <= RTMPT_MAX_ANSWER_BODY)
				value = value * 10 + (*v++ - '0');
			while (v < eol && (*v == ' ' || *v == '\t'))
				v++;
			if (v == digits || v != eol ||
			    value > RTMPT_MAX_ANSWER_BODY)
				return HEAD_INVALID;
			length = value;
		}
		line = eol + 2;
	}
	if (length < 0)
		return HEAD_INVALID;
	*head_len = (int)(end - p);
	*body_len = (int)length;
	return HEAD_FOUND;
}

static void drop_bytes(RTMPSockBuf *sb, char *at, int count)
{
	char *buffer_end = sb->sb_start + sb->sb_size;
	memmove(at, at + count, (size_t)(buffer_end - at - count));
	sb->sb_size -= count;
}

/* Takes apart the answers that have arrived after the data already ready:
 * 0 when the buffer holds something that is not a valid answer. */
static int take_answers(RTMP *r)
{
	RTMPSockBuf *sb = &r->m_sockBuf;
	for (;;) {
		int raw_len = sb->sb_size - r->m_nHttpReady;
		/* Before the first answer sb_start is still null. */
		if (raw_len <= 0)
			return 1;
		char *raw = sb->sb_start + r->m_nHttpReady;
		if (r->m_bHttpPollPending) {
			if (r->m_nHttpBodyLeft > 0) {
				r->m_nHttpPollDelay = (uint8_t)raw[0];
				r->m_nHttpBodyLeft--;
				drop_bytes(sb, raw, 1);
			}
			r->m_bHttpPollPending = 0;
			continue;
		}
		if (r->m_nHttpBodyLeft > 0) {
			int k = raw_len < r->m_nHttpBodyLeft
					? raw_len
					: r->m_nHttpBodyLeft;
			r->m_nHttpReady += k;
			r->m_nHttpBodyLeft -= k;
			continue;
		}
		int head_len, body_len;
		enum head_result h =
			parse_head(raw, raw_len, &head_len, &body_len);
		if (h == HEAD_INCOMPLETE)
			return 1;
		if (h == HEAD_INVALID || r->m_nHttpUnacked <= 0)
			return 0;
		drop_bytes(sb, raw, head_len);
		r->m_nHttpUnacked--;
		r->m_nHttpBodyLeft = body_len;
		r->m_bHttpPollPending = 1;
	}
}

/* A stream that cannot be followed carries nothing more, not even the
 * commands a close sends. */
static void invalid_answer(RTMP *r, const char *func)
{
	RTMP_Log(RTMP_LOGERROR,
		 RTMP_LOG_PREFIX "%s, No valid HTTP response found",
		 RTMP_LogFileName(__FILE__), __LINE__, __func__, func);
	r->m_bFailed = 1;
	RTMPSockBuf_Shutdown(&r->m_sockBuf);
	RTMP_CloseConnection(r);
}

/* The server closed the connection: in order only between answers and
 * between messages. */
static int ended_in_order(const RTMP *r)
{
	return r->m_nInPartial == 0 && r->m_nHttpBodyLeft == 0 &&
	       !r->m_bHttpPollPending &&
	       r->m_sockBuf.sb_size == r->m_nHttpReady;
}

/* Reads from the socket once: 1 when bytes came, 0 at a time-out or the
 * deadline, -1 when the connection has ended (and is closed). */
static int fill(RTMP *r)
{
	RTMPSockBuf *sb = &r->m_sockBuf;
	if (sb->sb_size >= (int)sizeof(sb->sb_buf) - 1) {
		RTMP_LOG(
			RTMP_LOGERROR,
			"%s, %d bytes of tunnel data wait unread, closing the connection",
			__func__, r->m_nHttpReady);
		r->m_bFailed = 1;
		RTMP_CloseConnection(r);
		return -1;
	}
	if (RTMP_WaitRefused(r) && sb->sb_timedout)
		return 0;
	int got = RTMP_Interrupted(r) ? -1 : RTMPSockBuf_Fill(sb, r);
	if (got >= 1)
		return 1;
	if (sb->sb_timedout)
		return 0;
	if (got < 0 || !ended_in_order(r))
		r->m_bFailed = 1;
	RTMP_CloseConnection(r);
	return -1;
}

static int answers_readable(RTMP *r)
{
	/* a stream-client handle cannot be asked: its answers are taken
	 * once RTMPT_MAX_UNANSWERED posts wait */
	if (r->m_sockBuf.sb_useClient || r->m_sockBuf.sb_socket < 0)
		return 0;
	struct pollfd p = {.fd = r->m_sockBuf.sb_socket, .events = POLLIN};
	return poll(&p, 1, 0) > 0;
}

/* ---- posts -------------------------------------------------------------- */

static int post(RTMP *r, enum RTMPTCommand command, const char *id,
		const char *body, int len)
{
	/* Answers the server has written are taken in first, and with too
	 * many unanswered posts the next waits for answers; not so the posts
	 * of a close, which goes whether they are answered or not. */
	for (; command != RTMPT_CLOSE && !r->m_bHttpClosing;) {
		if (!take_answers(r)) {
			invalid_answer(r, __func__);
			return 0;
		}
		if (r->m_nHttpUnacked == 0 ||
		    (r->m_nHttpUnacked < RTMPT_MAX_UNANSWERED &&
		     !answers_readable(r)))
			break;
		int rc = fill(r);
		if (rc < 0)
			return 0;
		if (rc == 0) {
			RTMP_LOG(
				RTMP_LOGERROR,
				"%s, no answer to %d posts, closing the connection",
				__func__, r->m_nHttpUnacked);
			r->m_bFailed = 1;
			RTMP_CloseConnection(r);
			return 0;
		}
	}

	char head[RTMPT_REQUEST_ROOM];
	if (!id)
		id = "";
	int n = snprintf(
		head, sizeof(head),
		"POST /%s%s/%d HTTP/1.1\r\nHost: %.*s:%d\r\nAccept: */*\r\nUser-Agent: Shockwave Flash\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\nContent-type: application/x-fcs\r\nContent-length: %d\r\n\r\n",
		command_names[command], id, r->m_nHttpSeq + 1,
		r->m_link.hostname.length,
		r->m_link.hostname.value ? r->m_link.hostname.value : "",
		r->m_link.port, len);
	if (n < 0 || n >= (int)sizeof(head)) {
		RTMP_LOG(RTMP_LOGERROR, "%s, request head does not fit",
			 __func__);
		return 0;
	}
	r->m_nHttpSeq++;
	r->m_nHttpUnacked++;
	if (!write_all(r, head, n) || (len > 0 && !write_all(r, body, len))) {
		r->m_bFailed = 1;
		RTMP_CloseConnection(r);
		return 0;
	}
	return 1;
}

int RTMPT_Post(RTMP *r, enum RTMPTCommand command, const char *body, int len)
{
	static const char nothing[1] = {0};
	if (!body) {
		body = nothing;
		len = 1;
	}
	return post(r, command, r->m_httpClientId, body, len);
}

/* A tunnel id goes into every request line: printable, no blank, no
 * slash. */
static int valid_client_id(const char *id, int len)
{
	if (len < 1 || len > RTMPT_MAX_CLIENT_ID)
		return 0;
	for (int i = 0; i < len; i++) {
		unsigned char c = (unsigned char)id[i];
		if (!isgraph(c) || c == '/' || c == '%')
			return 0;
	}
	return 1;
}

int RTMPT_Open(RTMP *r)
{
	RTMPSockBuf *sb = &r->m_sockBuf;
	free(r->m_httpClientId);
	r->m_httpClientId = NULL;
	r->m_nHttpSeq = 0;
	r->m_nHttpUnacked = 0;
	r->m_nHttpBodyLeft = 0;
	r->m_nHttpReady = 0;
	r->m_bHttpPollPending = 0;
	if (!RTMPT_Post(r, RTMPT_OPEN, NULL, 0))
		return 0;

	int head_len = 0, body_len = 0;
	for (;;) {
		enum head_result h = HEAD_INCOMPLETE;
		if (sb->sb_size > 0)
			h = parse_head(sb->sb_start, sb->sb_size, &head_len,
				       &body_len);
		if (h == HEAD_INVALID) {
			invalid_answer(r, __func__);
			return 0;
		}
		if (h == HEAD_FOUND && (body_len > RTMPT_MAX_CLIENT_ID + 1 ||
					sb->sb_size >= head_len + body_len))
			break;
		if (fill(r) < 1) {
			if (RTMP_Connected(r))
				RTMP_CloseConnection(r);
			return 0;
		}
	}
	/* the id, without the line end that follows it */
	const char *id = sb->sb_start + head_len;
	if (!valid_client_id(id, body_len - 1)) {
		RTMP_LOG(RTMP_LOGERROR,
			 "%s, the server gave no usable tunnel id", __func__);
		RTMP_CloseConnection(r);
		return 0;
	}
	r->m_httpClientId = malloc((size_t)body_len + 1);
	if (!r->m_httpClientId) {
		RTMP_CloseConnection(r);
		return 0;
	}
	r->m_httpClientId[0] = '/';
	memcpy(r->m_httpClientId + 1, id, (size_t)body_len - 1);
	r->m_httpClientId[body_len] = '\0';
	sb->sb_start += head_len + body_len;
	sb->sb_size -= head_len + body_len;
	r->m_nHttpUnacked--;
	RTMP_LOG(RTMP_LOGDEBUG, "%s, tunnel %s open", __func__,
		 r->m_httpClientId);
	return 1;
}

/* The data still to come no longer matters, but the answers do: a socket
 * closed with answers unread is reset, and the server may then drop posts
 * it had not read yet (the last media of a publisher, its deleteStream).
 * 1 once every answer owed is in, 0 when the wait ended first. */
static int take_answers_owed(RTMP *r)
{
	RTMPSockBuf *sb = &r->m_sockBuf;
	for (;;) {
		if (r->m_nHttpReady > 0) {
			sb->sb_start += r->m_nHttpReady;
			sb->sb_size -= r->m_nHttpReady;
			r->m_nHttpReady = 0;
		}
		if (!take_answers(r))
			return 0;
		if (r->m_nHttpUnacked <= 0)
			return 1;
		if (r->m_nHttpReady > 0)
			continue;
		if (RTMPSockBuf_Fill(sb, r) < 1)
			return 0;
	}
}

/* The answers are waited for a short while only, whatever deadline the
 * record had: a server that answers late (a slow tunnel) would otherwise
 * hold the close for as many receive time-outs as answers are owed. The
 * close leaves the record's time-out state as it found it. */
static void take_last_answers(RTMP *r)
{
	const int64_t deadline = r->m_nRecvDeadlineMS;
	const int timed_out = r->m_sockBuf.sb_timedout;
	RTMP_SetRecvDeadline(r, RTMPT_CLOSE_ANSWER_WAIT_MS);
	if (!take_answers_owed(r) && r->m_nHttpUnacked > 0)
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s, closing without the answers to %d posts",
			 __func__, r->m_nHttpUnacked);
	r->m_nRecvDeadlineMS = deadline;
	r->m_sockBuf.sb_timedout = timed_out;
}

int RTMPT_Close(RTMP *r)
{
	/* taken first: a close that fails closes the record again */
	char *id = r->m_httpClientId;
	r->m_httpClientId = NULL;
	int ok = 1;
	if (id && RTMP_Connected(r)) {
		ok = post(r, RTMPT_CLOSE, id, "", 1);
		if (ok)
			take_last_answers(r);
	}
	free(id);
	return ok;
}

int RTMPT_Write(RTMP *r, const char *data, int n)
{
	return post(r, RTMPT_SEND, r->m_httpClientId, data, n);
}

int RTMPT_WaitForData(RTMP *r)
{
	const int64_t start = pavok_now_ms();
	int polled = 0;
	for (;;) {
		if (!take_answers(r)) {
			invalid_answer(r, __func__);
			return -1;
		}
		if (r->m_nHttpReady > 0)
			return 1;
		/* empty answers as fast as the server gives them do not hold
		 * up a stop or the deadline */
		if (RTMP_WaitRefused(r)) {
			if (r->m_sockBuf.sb_timedout)
				return 0;
			r->m_bFailed = 1;
			RTMP_CloseConnection(r);
			return -1;
		}
		/* an answer whose body is still coming is not over */
		if (r->m_nHttpUnacked == 0 && r->m_nHttpBodyLeft == 0 &&
		    !r->m_bHttpPollPending) {
			int64_t waited = pavok_now_ms() - start;
			if (waited >= r->m_nRecvTimeoutMS) {
				RTMP_LOG(
					RTMP_LOGDEBUG,
					"%s, no data through the tunnel for %d ms, timed out",
					__func__, (int)waited);
				r->m_sockBuf.sb_timedout = 1;
				return 0;
			}
			if (polled) {
				/* the last idle came back empty: the server
				 * asks us to wait before the next */
				int steps = r->m_nHttpPollDelay;
				if (steps > RTMPT_MAX_POLL_DELAY)
					steps = RTMPT_MAX_POLL_DELAY;
				int64_t wait =
					(int64_t)steps * RTMPT_POLL_STEP_MS;
				int64_t left = r->m_nRecvTimeoutMS - waited;
				if (r->m_nRecvDeadlineMS &&
				    r->m_nRecvDeadlineMS - pavok_now_ms() <
					    left)
					left = r->m_nRecvDeadlineMS -
					       pavok_now_ms();
				if (wait > left)
					wait = left;
				if (wait > 0) {
					struct timespec ts = {
						(time_t)(wait / 1000),
						(long)(wait % 1000) * 1000000};
					nanosleep(&ts, NULL);
				}
			}
			if (!post(r, RTMPT_IDLE, r->m_httpClientId, "", 1))
				return -1;
			polled = 1;
			continue;
		}
		int rc = fill(r);
		if (rc <= 0)
			return rc;
	}
}
