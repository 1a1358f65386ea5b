/*
 * RTMP server and reverse connection. Two threads find connections: one
 * accepts on the listening socket and hands each connection to a thread of
 * its own, the other keeps connecting to the phone's address, greets the
 * phone application there and serves that connection itself. Connections
 * go through their handshake and commands side by side; the first to
 * publish (or to send media) takes the one publishing turn, and its media
 * messages go into the queues of the decode threads. While a connection
 * publishes, no other is accepted or connected, and one that wants to
 * publish waits for the turn.
 *
 * The rule it keeps: a client that dawdles before publishing holds its own
 * thread and descriptor, never the phone's way in, and how many of those
 * it may hold is capped.
 */
#include "rtmpsvr.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "pavok/clock.h"
#include "rtmpsvr_internal.h"
#include "stream_client.h"

#define DEFAULT_LISTEN_PORT 1935
#define DEFAULT_REVERSE_PORT 1937
/* A crowd may open hundreds of connections a second: a connect that finds
 * the backlog full is dropped by the kernel and tried again only a second
 * later (then three, then seven), which a phone must not pay for a pause
 * of the accepting thread. */
#define LISTEN_BACKLOG 128
#define ACCEPT_POLL_MS 400
#define BUSY_WAIT_MS 2000
#define TRANSIENT_ERROR_PAUSE_MS 100
#define FIRST_DATA_WAIT_MS 5000
/* C0 and C1: what a client sends before the server answers its handshake */
#define HELLO_SIZE (1 + 1536)
/* A client sends its hello as soon as it has connected; one that has not
 * within this time of being taken up has had its turn (a busy machine may
 * take this long to run a publisher that has just connected). */
#define HELLO_GRACE_MS 1000
#define REVERSE_CONNECT_WAIT_MS 2000
#define REVERSE_RETRY_MS 200
#define REVERSE_SOCKET_RETRY_MS 100
#define GREETING_READ_SIZE 25
#define GREETING_MAX_READS 3
/* Waits are cut into slices so that a stop is noticed within one. */
#define STOP_SLICE_MS 100
#define REVERSE_ADDRESS_SIZE 50
#define STREAM_LENGTH_ANSWER 10
#define DROP_WARNING_EVERY_MS 1000
#define CONNECTION_THREAD_NAME "rtmp_conn"
#define VIDEO_THREAD_NAME "rtmp_video"
#define AUDIO_THREAD_NAME "rtmp_audio"

enum server_state {
	SERVER_ACCEPTING = 0,
	SERVER_SERVING = 1,
	SERVER_STOPPING = 2,
	SERVER_STOPPED = 3,
};

enum served_by {
	SERVED_NONE = 0,
	SERVED_ACCEPTED = 1,
	SERVED_REVERSE = 2,
};

/* How far an accepted connection got before publishing (see make_room). */
enum connection_stage {
	/* taken up, its hello (C0 and C1) not all here */
	STAGE_OPENING,
	/* its hello came whole: in its handshake */
	STAGE_HANDSHAKE,
	/* handshake done, no command yet */
	STAGE_HANDSHAKEN,
	/* it sent "connect" or "publish": never dropped for a newcomer */
	STAGE_COMMANDED,
};

enum slot_state {
	SLOT_FREE,
	/* taken up, not publishing: counted by the caps, may be dropped */
	SLOT_PENDING,
	SLOT_PUBLISHING,
	/* its thread has ended and waits to be joined */
	SLOT_ENDED,
};

/* An accepted connection and the thread that serves it. */
struct connection_slot {
	struct rtmp_server *server;
	/* set by the accepting thread before the thread starts */
	pthread_t thread;
	struct in_addr peer;
	/* guarded by the server's slots_mutex */
	enum slot_state state;
	int fd; /* -1 once closed */
	enum connection_stage stage;
	/* its thread has taken its hello up to answer it: until then the
	 * server owes it the next step */
	bool hello_taken;
	int64_t taken_up_ms;
	/* when it last moved on (taken up, its first byte, its hello, its
	 * handshake, a whole message), on the server's progress_clock */
	uint64_t progress;
	/* set under slots_mutex, read without it by a wait for the turn */
	atomic_bool dropped;
};

struct rtmp_server {
	int listen_socket;
	atomic_int state;
	/* Only stopStreaming writes it; every thread of the server ends once
	 * it is set, whatever the state says. */
	atomic_bool stop;
	/* never reset: stream ids go on across connections */
	atomic_int stream_id;
	/* guarded by connect_mutex: who has the publishing turn */
	int connected;
	pthread_t accept_thread;
	pthread_t reverse_thread;

	/* The accepted connections: caps from the settings at start; a slot
	 * each for the pending ones, one for the publisher and as many again
	 * for dropped connections still winding down. slots_cond tells of a
	 * thread that ended. */
	int max_pending;
	int max_pending_per_address;
	int slot_count;
	struct connection_slot *slots;
	/* counts every step any accepted connection makes: an order without
	 * ties, which a clock in milliseconds would not give; slots_mutex */
	uint64_t progress_clock;
	/* a crowd is dropped (or refused) one by one: a warning a second,
	 * the rest at DEBUG; slots_mutex */
	int64_t drop_warned_ms;
	pthread_mutex_t slots_mutex;
	pthread_cond_t slots_cond;
};

/* What one served connection holds; lives on the serving thread. */
struct served_connection {
	struct rtmp_server *server;
	/* null for the reverse connection, which no cap counts */
	struct connection_slot *slot;
	enum served_by by;
	/* has the publishing turn: the media queues are its own */
	bool publishing;
	RTMP *rtmp;
	struct rtmp_server_settings settings;
	char *connect_body; /* the link's texts point into it */
	uint32_t audio_prev_tag_size;
	uint32_t video_prev_tag_size;
	bool decode_threads;
	pthread_t audio_thread;
	pthread_t video_thread;
	/* one log line per kind of drop */
	bool logged_reader_gone[3];
	bool logged_full[3];
};

enum { QUEUE_AUDIO, QUEUE_VIDEO, QUEUE_PACKETS };
static const char *const queue_names[] = {"audio", "video", "picture"};

/* ---- module-wide state ------------------------------------------------ */

static pthread_once_t module_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t connect_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t connect_cond;
/* guards the reverse target and the reverse socket */
static pthread_mutex_t reverse_mutex = PTHREAD_MUTEX_INITIALIZER;
static int reverse_port = DEFAULT_REVERSE_PORT;
static char reverse_address[REVERSE_ADDRESS_SIZE] = "127.0.0.1";
static unsigned reverse_generation;
static int initiativeSocketFD = -1;
static atomic_uint try_count;

static pthread_mutex_t settings_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct rtmp_server_settings settings = {
	.greeting_token = RTMPSVR_DEFAULT_GREETING_TOKEN,
	.listen_all_interfaces = false,
	.idle_timeout_ms = RTMPSVR_DEFAULT_IDLE_TIMEOUT_MS,
	.greeting_timeout_ms = RTMPSVR_DEFAULT_GREETING_TIMEOUT_MS,
	.handshake_timeout_ms = RTMPSVR_DEFAULT_HANDSHAKE_TIMEOUT_MS,
	.first_command_timeout_ms = RTMPSVR_DEFAULT_FIRST_COMMAND_TIMEOUT_MS,
	.queue_max_bytes = RTMPSVR_DEFAULT_QUEUE_MAX_BYTES,
	.queue_max_packets = RTMPSVR_DEFAULT_QUEUE_MAX_PACKETS,
	.max_pending = RTMPSVR_DEFAULT_MAX_PENDING,
	.max_pending_per_address = RTMPSVR_DEFAULT_MAX_PENDING_PER_ADDRESS,
};

static pthread_rwlock_t callback_lock = PTHREAD_RWLOCK_INITIALIZER;
static FlvMediaCallback video_callback;
static void *video_context;
static FlvMediaCallback audio_callback;
static void *audio_context;

static _Atomic int64_t audio_clock_ms = -1;
static atomic_int video_decode_mode = 1;
static struct rtmpsvr_media media;

/* the host's thread only */
static int listen_port = DEFAULT_LISTEN_PORT;
static struct rtmp_server *running_server;

static void sleep_ms(int ms)
{
	struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
		;
}

static bool stopping(struct rtmp_server *server)
{
	return atomic_load(&server->stop);
}

static void init_module(void)
{
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&connect_cond, &attr);
	pthread_condattr_destroy(&attr);
}

/* ---- shared with the decode threads ----------------------------------- */

struct rtmpsvr_media *rtmpsvr_served_media(void)
{
	return &media;
}

int64_t rtmpsvr_audio_clock(void)
{
	return atomic_load(&audio_clock_ms);
}

void rtmpsvr_set_audio_clock(int64_t ms)
{
	atomic_store(&audio_clock_ms, ms);
}

void rtmpsvr_deliver_video(struct AVFrame *frame, int64_t pts_ms)
{
	pthread_rwlock_rdlock(&callback_lock);
	if (video_callback)
		video_callback(video_context, frame, pts_ms);
	pthread_rwlock_unlock(&callback_lock);
}

void rtmpsvr_deliver_audio(struct AVFrame *frame, int64_t pts_ms)
{
	pthread_rwlock_rdlock(&callback_lock);
	if (audio_callback)
		audio_callback(audio_context, frame, pts_ms);
	pthread_rwlock_unlock(&callback_lock);
}

/* ---- settings --------------------------------------------------------- */

void rtmp_server_default_settings(struct rtmp_server_settings *s)
{
	memset(s, 0, sizeof(*s));
	memcpy(s->greeting_token, RTMPSVR_DEFAULT_GREETING_TOKEN,
	       RTMPSVR_TOKEN_LENGTH);
	s->listen_all_interfaces = false;
	s->idle_timeout_ms = RTMPSVR_DEFAULT_IDLE_TIMEOUT_MS;
	s->greeting_timeout_ms = RTMPSVR_DEFAULT_GREETING_TIMEOUT_MS;
	s->handshake_timeout_ms = RTMPSVR_DEFAULT_HANDSHAKE_TIMEOUT_MS;
	s->first_command_timeout_ms = RTMPSVR_DEFAULT_FIRST_COMMAND_TIMEOUT_MS;
	s->queue_max_bytes = RTMPSVR_DEFAULT_QUEUE_MAX_BYTES;
	s->queue_max_packets = RTMPSVR_DEFAULT_QUEUE_MAX_PACKETS;
	s->max_pending = RTMPSVR_DEFAULT_MAX_PENDING;
	s->max_pending_per_address = RTMPSVR_DEFAULT_MAX_PENDING_PER_ADDRESS;
}

static bool token_valid(const char *token)
{
	size_t n = strnlen(token, RTMPSVR_TOKEN_LENGTH + 1);
	if (n != RTMPSVR_TOKEN_LENGTH)
		return false;
	for (size_t i = 0; i < n; i++) {
		if (!isprint((unsigned char)token[i]))
			return false;
	}
	return true;
}

bool rtmp_server_apply_settings(const struct rtmp_server_settings *s)
{
	if (!token_valid(s->greeting_token) || s->idle_timeout_ms < 1 ||
	    s->greeting_timeout_ms < 1 || s->handshake_timeout_ms < 1 ||
	    s->first_command_timeout_ms < 1 || s->queue_max_bytes < 1 ||
	    s->queue_max_packets < 1 || s->max_pending < 1 ||
	    s->max_pending > RTMPSVR_MAX_PENDING_LIMIT ||
	    s->max_pending_per_address < 1 ||
	    s->max_pending_per_address > s->max_pending) {
		RTMP_LOG(RTMP_LOGERROR, "server settings refused");
		return false;
	}
	pthread_mutex_lock(&settings_mutex);
	settings = *s;
	settings.greeting_token[RTMPSVR_TOKEN_LENGTH] = '\0';
	/* the stream client greets with the same token */
	stream_client_set_greeting_token(settings.greeting_token);
	pthread_mutex_unlock(&settings_mutex);
	return true;
}

void rtmp_server_get_settings(struct rtmp_server_settings *s)
{
	pthread_mutex_lock(&settings_mutex);
	*s = settings;
	pthread_mutex_unlock(&settings_mutex);
}

void rtmp_server_set_video_decode_mode(int mode)
{
	atomic_store(&video_decode_mode, mode ? 1 : 0);
}

/* ---- sockets ---------------------------------------------------------- */

static void set_blocking(int fd, bool blocking)
{
	int flags = fcntl(fd, F_GETFL, 0);
	if (flags < 0)
		return;
	flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
	fcntl(fd, F_SETFL, flags);
}

/* Waits for the events in slices, giving up when the server stops: > 0
 * ready, 0 nothing within the time, < 0 failed. */
static int wait_socket(struct rtmp_server *server, int fd, short events, int ms)
{
	const int64_t deadline = pavok_now_ms() + ms;
	for (;;) {
		if (stopping(server))
			return 0;
		int64_t left = deadline - pavok_now_ms();
		if (left <= 0)
			return 0;
		struct pollfd p = {.fd = fd, .events = events};
		int rc = poll(&p, 1,
			      left < STOP_SLICE_MS ? (int)left : STOP_SLICE_MS);
		if (rc > 0)
			return rc;
		if (rc < 0 && errno != EINTR)
			return -1;
	}
}

/* Errors of poll and accept after which accepting can go on: the peer
 * left before it was accepted, or descriptors or memory ran short for a
 * moment. */
static bool transient_error(int err)
{
	switch (err) {
	case EINTR:
	case EAGAIN:
	case ECONNABORTED:
	case EMFILE:
	case ENFILE:
	case ENOBUFS:
	case ENOMEM:
	case EPROTO:
	case EPERM:
	case ENETDOWN:
	case ENOPROTOOPT:
	case EHOSTDOWN:
	case ENONET:
	case EHOSTUNREACH:
	case EOPNOTSUPP:
	case ENETUNREACH:
		return true;
	default:
		return false;
	}
}

/* ---- replies ---------------------------------------------------------- */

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

static int SendConnectResult(RTMP *rtmp, double txn)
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

static int SendResultNumber(RTMP *rtmp, double txn, double n)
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

static int SendPublishStart(RTMP *rtmp, int32_t message_stream)
{
	return send_status(rtmp, message_stream, "status",
			   "NetStream.Publish.Start", "Start publishing", NULL);
}

/* This server takes streams; it plays none. */
static int send_play_refused(RTMP *rtmp, int32_t message_stream,
			     const AMFText *path)
{
	return send_status(rtmp, message_stream, "error",
			   "NetStream.Play.Failed",
			   "Playing is not offered by this server.", path);
}

/* ---- the publishing turn ---------------------------------------------- */

/* One wait for the publishing connection to end (woken early when it does,
 * when the server stops or when a waiting connection is dropped);
 * connect_mutex held. */
static void wait_for_turn(void)
{
	RTMP_LOG(RTMP_LOGDEBUG, "socket reverse block because already connect");
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += BUSY_WAIT_MS / 1000;
	pthread_cond_timedwait(&connect_cond, &connect_mutex, &until);
}

static void wake_turn_waiters(void)
{
	pthread_mutex_lock(&connect_mutex);
	pthread_cond_broadcast(&connect_cond);
	pthread_mutex_unlock(&connect_mutex);
}

/* Waits until no other connection publishes and takes the turn; false
 * when the server stops or the connection is dropped meanwhile. */
static bool claim_serving(struct rtmp_server *server, int by,
			  atomic_bool *dropped)
{
	pthread_mutex_lock(&connect_mutex);
	while (server->connected != SERVED_NONE && !stopping(server) &&
	       !(dropped && atomic_load(dropped)))
		wait_for_turn();
	bool ok = server->connected == SERVED_NONE && !stopping(server) &&
		  !(dropped && atomic_load(dropped));
	if (ok)
		server->connected = by;
	pthread_mutex_unlock(&connect_mutex);
	return ok;
}

static void release_serving(struct rtmp_server *server)
{
	pthread_mutex_lock(&connect_mutex);
	server->connected = SERVED_NONE;
	pthread_cond_broadcast(&connect_cond);
	pthread_mutex_unlock(&connect_mutex);
}

/* While a connection publishes, wait for its end instead of finding a new
 * one. True when one published meanwhile. */
static bool wait_while_serving(struct rtmp_server *server)
{
	pthread_mutex_lock(&connect_mutex);
	bool busy = server->connected != SERVED_NONE && !stopping(server);
	if (busy)
		wait_for_turn();
	pthread_mutex_unlock(&connect_mutex);
	return busy;
}

/* The connection moved on (see connection_slot.progress), reaching the
 * stage given if it was below it. */
static void note_progress(struct served_connection *c,
			  enum connection_stage stage)
{
	struct connection_slot *slot = c->slot;
	if (!slot || c->publishing)
		return;
	pthread_mutex_lock(&c->server->slots_mutex);
	slot->progress = ++c->server->progress_clock;
	if (slot->stage < stage)
		slot->stage = stage;
	pthread_mutex_unlock(&c->server->slots_mutex);
}

/* From here on the connection no longer waits for its thread. */
static void note_hello_taken(struct served_connection *c)
{
	if (!c->slot)
		return;
	pthread_mutex_lock(&c->server->slots_mutex);
	c->slot->hello_taken = true;
	pthread_mutex_unlock(&c->server->slots_mutex);
}

/* An accepted connection leaves the pending ones: no cap counts it and
 * nothing drops it any more. False when it was dropped first. */
static bool leave_pending(struct connection_slot *slot)
{
	struct rtmp_server *server = slot->server;
	pthread_mutex_lock(&server->slots_mutex);
	bool ok = !atomic_load(&slot->dropped);
	if (ok)
		slot->state = SLOT_PUBLISHING;
	pthread_mutex_unlock(&server->slots_mutex);
	return ok;
}

static void init_queues(const struct rtmp_server_settings *s);

/* The connection takes the publishing turn at its "publish" or its first
 * media message, whichever comes first: from then on the media queues are
 * its own. Waits while another connection publishes; false (the
 * connection is to be closed) when the server stops or the connection is
 * dropped meanwhile. */
static bool become_publisher(struct served_connection *c)
{
	if (c->publishing)
		return true;
	struct rtmp_server *server = c->server;
	if (!claim_serving(server, c->by, c->slot ? &c->slot->dropped : NULL))
		return false;
	if (c->slot && !leave_pending(c->slot)) {
		release_serving(server);
		return false;
	}
	init_queues(&c->settings);
	c->publishing = true;
	atomic_store(&server->state, SERVER_SERVING);
	RTMP_LOG(RTMP_LOGDEBUG, "the connection publishes");
	return true;
}

/* The publisher is done with the turn. */
static void end_publishing(struct served_connection *c)
{
	int serving = SERVER_SERVING;
	atomic_compare_exchange_strong(&c->server->state, &serving,
				       SERVER_ACCEPTING);
	release_serving(c->server);
}

/* ---- commands --------------------------------------------------------- */

static bool text_is(const AMFText *t, const char *s)
{
	size_t n = strlen(s);
	return t->length == (int32_t)n && (n == 0 || !memcmp(t->value, s, n));
}

static void free_connect_body(struct served_connection *c)
{
	if (c->connect_body) {
		free(c->connect_body - RTMP_MAX_HEADER_SIZE);
		c->connect_body = NULL;
	}
}

static void handle_connect(struct served_connection *c, RTMPPacket *packet,
			   AMFPropList *values, double txn)
{
	RTMP *rtmp = c->rtmp;
	RTMPLink *link = &rtmp->m_link;

	/* The link's texts will point into this body: keep it, and drop the
	 * texts of an earlier connect along with its body. */
	AMFText none = {0};
	link->app = link->flashVer = link->swfUrl = link->tcUrl =
		link->pageUrl = none;
	free_connect_body(c);
	c->connect_body = packet->m_body;
	packet->m_body = NULL;

	AMFPropList object;
	AMFProp_Object(AMF_FindProp(values, NULL, 2), &object);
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
	SendConnectResult(rtmp, txn);
}

static void start_decode_threads(struct served_connection *c)
{
	struct rtmpsvr_media *m = &media;
	atomic_store(&m->audio_header_sent, 0);
	atomic_store(&m->video_header_sent, 0);
	/* A new stream starts its own clock: the last connection's sound time
	 * would make its first pictures look late. */
	rtmpsvr_set_audio_clock(-1);

	void *(*video)(void *) = atomic_load(&video_decode_mode)
					 ? videoDecodeThread2
					 : videoDecodeThread;
	if (pthread_create(&c->video_thread, NULL, video, c->server) != 0) {
		RTMP_LOG(RTMP_LOGERROR, "cannot start the video decode thread");
		return;
	}
	/* named at once, before they start FFmpeg's threads (which take
	 * their names): not connection threads */
	pthread_setname_np(c->video_thread, VIDEO_THREAD_NAME);
	if (pthread_create(&c->audio_thread, NULL, audioDecodeThread,
			   c->server) != 0) {
		RTMP_LOG(RTMP_LOGERROR, "cannot start the audio decode thread");
		/* the video thread ends with the connection's queues */
		packet_queue_abort(&m->packet_queue);
		flv_queue_abort(&m->video_queue);
		pthread_join(c->video_thread, NULL);
		return;
	}
	pthread_setname_np(c->audio_thread, AUDIO_THREAD_NAME);
	c->decode_threads = true;
}

/* 1 when the connection is to be closed. */
static int ServeInvoke(struct served_connection *c, RTMPPacket *packet,
		       uint32_t offset)
{
	RTMP *rtmp = c->rtmp;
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
	const double txn = AMFProp_Number(AMF_FindProp(&values, NULL, 1));
	RTMP_LOG(RTMP_LOGDEBUG2, "client invoking <%.*s>", method.length,
		 method.value ? method.value : "");

	int close = 0;
	if (text_is(&method, "connect")) {
		note_progress(c, STAGE_COMMANDED);
		handle_connect(c, packet, &values, txn);
	} else if (text_is(&method, "createStream")) {
		int id = atomic_fetch_add(&c->server->stream_id, 1) + 1;
		SendResultNumber(rtmp, txn, id);
	} else if (text_is(&method, "getStreamLength")) {
		SendResultNumber(rtmp, txn, STREAM_LENGTH_ANSWER);
	} else if (text_is(&method, "publish")) {
		note_progress(c, STAGE_COMMANDED);
		if (c->decode_threads) {
			RTMP_LOG(
				RTMP_LOGWARNING,
				"publish while the decode threads run, ignored");
		} else if (!become_publisher(c)) {
			close = 1;
		} else {
			SendPublishStart(rtmp, packet->m_nInfoField2);
			start_decode_threads(c);
		}
	} else if (text_is(&method, "play")) {
		AMFText path;
		AMFProp_String(AMF_FindProp(&values, NULL, 3), &path);
		RTMP_LOG(RTMP_LOGWARNING, "play of <%.*s> refused", path.length,
			 path.value ? path.value : "");
		send_play_refused(rtmp, packet->m_nInfoField2, &path);
		close = 1;
	}
	AMF_Clear(&values);
	return close;
}

/* ---- media ------------------------------------------------------------ */

/* Whether a message may still go to the queue: not once its decode thread
 * has ended for good. */
static bool queue_open(struct served_connection *c, int which,
		       atomic_int *reader_gone)
{
	if (!atomic_load(reader_gone))
		return true;
	if (!c->logged_reader_gone[which]) {
		c->logged_reader_gone[which] = true;
		RTMP_LOG(RTMP_LOGERROR,
			 "%s decode thread has ended, dropping its messages",
			 queue_names[which]);
	}
	return false;
}

/* 0 when queued. */
static int queue_result(struct served_connection *c, int which, int rc)
{
	if (rc == MEDIA_QUEUE_FULL && !c->logged_full[which]) {
		c->logged_full[which] = true;
		RTMP_LOG(
			RTMP_LOGERROR,
			"%s queue is full, dropping messages until there is room",
			queue_names[which]);
	} else if (rc == 0 && c->logged_full[which]) {
		c->logged_full[which] = false;
		RTMP_LOG(RTMP_LOGERROR, "%s queue takes messages again",
			 queue_names[which]);
	}
	return rc;
}

static void queue_tag(struct served_connection *c, int which,
		      struct flv_queue *q, const RTMPPacket *packet,
		      uint32_t *prev_tag_size)
{
	if (!queue_open(c, which, &q->base.reader_gone))
		return;
	size_t size = (size_t)packet->m_nBodySize + FLV_TAG_OVERHEAD;
	uint8_t *tag = malloc(size);
	if (!tag ||
	    !flv_tag_from_rtmp_packet(packet, tag, size, *prev_tag_size)) {
		free(tag);
		return;
	}
	/* The next tag names this one's size: only for a tag queued. */
	if (queue_result(c, which, flv_queue_put(q, tag, size)) == 0)
		*prev_tag_size = packet->m_nBodySize + FLV_TAG_HEADER_SIZE;
}

/* 1 when the connection is to be closed. */
static int queue_video_message(struct served_connection *c,
			       const RTMPPacket *packet)
{
	if (packet->m_nBodySize == 0) {
		RTMP_LOG(RTMP_LOGWARNING, "packet->m_nBodySize == 0 drop it !");
		return 0;
	}
	if (!become_publisher(c))
		return 1;
	if (!atomic_load(&video_decode_mode)) {
		queue_tag(c, QUEUE_VIDEO, &media.video_queue, packet,
			  &c->video_prev_tag_size);
		return 0;
	}
	if (!queue_open(c, QUEUE_PACKETS, &media.packet_queue.base.reader_gone))
		return 0;
	RTMPPacket *copy = rtmp_packet_copy(packet);
	if (copy)
		queue_result(c, QUEUE_PACKETS,
			     packet_queue_put(&media.packet_queue, copy));
	return 0;
}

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
		if (!become_publisher(c))
			return 1;
		queue_tag(c, QUEUE_AUDIO, &media.audio_queue, packet,
			  &c->audio_prev_tag_size);
		return 0;
	case RTMP_PACKET_TYPE_VIDEO:
	case RTMP_PACKET_TYPE_INFO:
		return queue_video_message(c, packet);
	case RTMP_PACKET_TYPE_FLEX_MESSAGE:
		RTMP_LOG(RTMP_LOGDEBUG2,
			 "flex message, size %u bytes, not fully supported",
			 packet->m_nBodySize);
		return ServeInvoke(c, packet, 1);
	case RTMP_PACKET_TYPE_INVOKE:
		RTMP_LOG(RTMP_LOGDEBUG2, "received: invoke %u bytes",
			 packet->m_nBodySize);
		return ServeInvoke(c, packet, 0);
	default:
		RTMP_LOG(RTMP_LOGDEBUG2, "unknown packet type received: 0x%02x",
			 type);
		return 0;
	}
}

/* ---- serving ---------------------------------------------------------- */

static void init_queues(const struct rtmp_server_settings *s)
{
	flv_queue_init(&media.audio_queue, s->queue_max_bytes,
		       s->queue_max_packets);
	flv_queue_init(&media.video_queue, s->queue_max_bytes,
		       s->queue_max_packets);
	packet_queue_init(&media.packet_queue, s->queue_max_bytes,
			  s->queue_max_packets);
}

static void abort_queues(void)
{
	flv_queue_abort(&media.video_queue);
	flv_queue_abort(&media.audio_queue);
	packet_queue_abort(&media.packet_queue);
}

/* The publisher is done: the decode threads finish what it sent. */
static void end_queues(void)
{
	flv_queue_end(&media.video_queue);
	flv_queue_end(&media.audio_queue);
	packet_queue_end(&media.packet_queue);
}

bool rtmpsvr_stopping(void *server)
{
	return server && stopping(server);
}

static void destroy_queues(void)
{
	flv_queue_destroy(&media.audio_queue);
	flv_queue_destroy(&media.video_queue);
	packet_queue_destroy(&media.packet_queue);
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
	while (RTMP_Connected(rtmp) && !stopping(c->server)) {
		if (!RTMP_ReadPacket(rtmp, &packet)) {
			if (!RTMP_TimedOut(rtmp) || stopping(c->server))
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
		if (!RTMPPacket_Complete(&packet))
			continue;
		note_progress(c, STAGE_OPENING);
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

static int unread_bytes(int fd)
{
	int n = 0;
	return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

/* Waits, reading nothing, until the client's hello (C0 and C1) is here
 * whole, so that how far it got shows in the socket (make_room looks) and
 * a client that trickles it wakes this thread once rather than per byte.
 * False when it did not come by the deadline, or the peer closed first:
 * the handshake then fails and says why. */
static bool wait_for_hello(struct rtmp_server *server, int fd, int64_t deadline)
{
	int lowat = HELLO_SIZE;
	setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof(lowat));
	int64_t left = deadline - pavok_now_ms();
	if (left > 0)
		wait_socket(server, fd, POLLIN, (int)left);
	/* the record's reads expect the socket's own mark */
	lowat = 1;
	setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof(lowat));
	return unread_bytes(fd) >= HELLO_SIZE;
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
	if (stopping(c->server))
		abort_queues();
	else
		end_queues();
}

/* Once its connection is closed: the decode threads are joined, the picture
 * stream is told to have ended and the turn goes back. */
static void finish_stream(struct served_connection *c)
{
	if (c->decode_threads) {
		pthread_join(c->audio_thread, NULL);
		pthread_join(c->video_thread, NULL);
	}
	destroy_queues();
	RTMP_LOG(RTMP_LOGDEBUG, "done!");
	rtmpsvr_deliver_video(NULL, 0);
	end_publishing(c);
}

/* Serves one connection on fd, which stays the caller's to close (and to
 * shut down when the server stops or drops it). The media queues and the
 * end of the picture stream belong to the connection that publishes: one
 * that ends before that touches neither. */
static void doServe(struct rtmp_server *server, int fd, enum served_by by,
		    struct connection_slot *slot)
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
	int waited =
		wait_socket(server, fd, POLLIN,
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
	note_progress(&c, STAGE_OPENING);
	if (wait_for_hello(server, fd, handshake_deadline))
		note_progress(&c, STAGE_HANDSHAKE);
	note_hello_taken(&c);

	RTMP_SetDefaults(rtmp);
	RTMP_AttachSocket(rtmp, record_fd);
	RTMP_SetRecvTimeout(rtmp, c.settings.idle_timeout_ms);
	/* a peer that reads nothing must not hold a reply for ever */
	struct timeval tv = {c.settings.idle_timeout_ms / 1000,
			     (c.settings.idle_timeout_ms % 1000) * 1000};
	setsockopt(record_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

	if (handshake(&c, handshake_deadline)) {
		note_progress(&c, STAGE_HANDSHAKEN);
		serve_messages(&c);
	}

	RTMP_LOG(RTMP_LOGDEBUG, "Closing connection... ");
	if (c.publishing)
		end_stream(&c);
	RTMP_Close(rtmp);
	memset(&rtmp->m_link, 0, sizeof(rtmp->m_link));
	free(rtmp);
	free_connect_body(&c);
	if (c.publishing)
		finish_stream(&c);
}

/* ---- accepted connections ---------------------------------------------- */

/*
 * Every accepted connection is served on a thread of its own from the
 * start, so that one that dawdles over its handshake or commands delays
 * no other. What the pending ones (taken up, not publishing) may hold is
 * capped: max_pending_per_address from one address, max_pending in all.
 *
 * At a cap, a new connection makes room by dropping the least promising
 * pending one: from its own address at the address cap, else from all.
 * Refusing the newcomer instead would let any crowd that got in first keep
 * the phone out, and a phone that arrives over USB comes from 127.0.0.1
 * like every local process, so no share by address can be kept for it.
 * One that sent "connect" or "publish" is never dropped for a newcomer:
 * when only those could make room, the newcomer is refused.
 *
 * Least promising: the lowest standing (enum standing) first, then one
 * from the address holding the most (among those without a hello), then
 * the one that moved on longest ago (taken up, its first byte, its hello,
 * its handshake, a whole message; bytes trickled inside a hello or a
 * message do not count). So one with no hello goes first, one that is in
 * or past its handshake without a command next; one whose hello waits for
 * its thread has not had its turn (a busy machine may not have run the
 * thread yet; the hello is read from the socket).
 *
 * A publisher sends its hello whole as soon as it connects, finishes its
 * handshake one round trip after the answer and sends "connect" at once.
 * A crowd that holds its sockets without finishing its hellos is dropped
 * before it once its hello is here, however many there are and however
 * fast they come back; one that finished its handshakes and went quiet is
 * dropped before it as long as the publisher's next step comes before
 * max_pending newcomers do. What is left: a crowd that finishes its
 * handshakes faster than the publisher's hello arrives (a publisher not
 * yet run on a busy machine), and one that sends "connect" on every
 * pending connection, which keeps newcomers out until it leaves.
 */

enum standing {
	/* no whole hello within HELLO_GRACE_MS of being taken up */
	STANDING_NO_HELLO,
	/* taken up within HELLO_GRACE_MS, no whole hello yet */
	STANDING_NEW,
	/* its hello answered, or past its handshake, and no command */
	STANDING_HANDSHAKE,
	/* its hello here whole, waiting for its thread to answer */
	STANDING_OWED_AN_ANSWER,
};

static bool pending(const struct connection_slot *slot)
{
	return slot->state == SLOT_PENDING && !atomic_load(&slot->dropped);
}

/* A hello that came whole while the connection's thread still waits for
 * it: the connection is in its handshake. slots_mutex held (the thread
 * reads nothing before it has seen the hello, and notes that under the
 * lock). */
static void look_for_hello(struct connection_slot *slot)
{
	if (slot->stage == STAGE_OPENING && slot->fd >= 0 &&
	    unread_bytes(slot->fd) >= HELLO_SIZE)
		slot->stage = STAGE_HANDSHAKE;
}

static enum standing standing_of(const struct connection_slot *slot,
				 int64_t now)
{
	if (slot->stage == STAGE_OPENING)
		return now - slot->taken_up_ms < HELLO_GRACE_MS
			       ? STANDING_NEW
			       : STANDING_NO_HELLO;
	if (slot->stage == STAGE_HANDSHAKE && !slot->hello_taken)
		return STANDING_OWED_AN_ANSWER;
	return STANDING_HANDSHAKE;
}

static int pending_from(const struct rtmp_server *server, struct in_addr peer)
{
	int n = 0;
	for (int i = 0; i < server->slot_count; i++) {
		const struct connection_slot *slot = &server->slots[i];
		n += pending(slot) && slot->peer.s_addr == peer.s_addr;
	}
	return n;
}

static bool less_promising(const struct rtmp_server *server, int64_t now,
			   const struct connection_slot *a,
			   const struct connection_slot *b)
{
	const enum standing standing = standing_of(a, now);
	if (standing != standing_of(b, now))
		return standing < standing_of(b, now);
	if (standing == STANDING_NO_HELLO && a->peer.s_addr != b->peer.s_addr) {
		int from_a = pending_from(server, a->peer);
		int from_b = pending_from(server, b->peer);
		if (from_a != from_b)
			return from_a > from_b;
	}
	return a->progress < b->progress;
}

/* Rate-limited: a crowd is dropped one connection after another. */
static bool warn_now(struct rtmp_server *server)
{
	const int64_t now = pavok_now_ms();
	if (server->drop_warned_ms != 0 &&
	    now - server->drop_warned_ms < DROP_WARNING_EVERY_MS)
		return false;
	server->drop_warned_ms = now;
	return true;
}

/* Ends a pending connection: its thread wakes, from a read or from the
 * wait for the turn, and closes it. slots_mutex held. */
static void drop_pending(struct connection_slot *slot, const char *why)
{
	struct rtmp_server *server = slot->server;
	char peer[INET_ADDRSTRLEN] = "?";
	inet_ntop(AF_INET, &slot->peer, peer, sizeof(peer));
	RTMP_LOG(
		warn_now(server) ? RTMP_LOGWARNING : RTMP_LOGDEBUG,
		"dropped a connection from %s that had not begun to publish (%s), to take up a new one",
		peer, why);
	atomic_store(&slot->dropped, true);
	shutdown(slot->fd, SHUT_RDWR);
	wake_turn_waiters();
}

/* Makes room for a connection from peer within the caps; false when only
 * connections that sent their command could make it, and the newcomer is
 * to be refused. slots_mutex held. */
static bool make_room(struct rtmp_server *server, struct in_addr peer)
{
	int total = 0;
	for (int i = 0; i < server->slot_count; i++) {
		struct connection_slot *slot = &server->slots[i];
		if (!pending(slot))
			continue;
		total++;
		look_for_hello(slot);
	}
	const char *why;
	bool own_address;
	if (pending_from(server, peer) >= server->max_pending_per_address) {
		why = "too many from that address";
		own_address = true;
	} else if (total >= server->max_pending) {
		why = "too many in all";
		own_address = false;
	} else {
		return true;
	}
	const int64_t now = pavok_now_ms();
	struct connection_slot *victim = NULL;
	for (int i = 0; i < server->slot_count; i++) {
		struct connection_slot *slot = &server->slots[i];
		if (!pending(slot) || slot->stage >= STAGE_COMMANDED ||
		    (own_address && slot->peer.s_addr != peer.s_addr))
			continue;
		if (!victim || less_promising(server, now, slot, victim))
			victim = slot;
	}
	if (!victim)
		return false;
	drop_pending(victim, why);
	return true;
}

/* Joins the threads that ended, and frees their slots; slots_mutex held
 * (an ending thread has given it up before it returns). Without `wait`,
 * only those that have returned: on a busy machine one still returning
 * may wait long for a processor, and the accepting thread must not wait
 * with it while connects fill the listen backlog. The count freed. */
static int reap_ended(struct rtmp_server *server, bool wait)
{
	int freed = 0;
	for (int i = 0; i < server->slot_count; i++) {
		struct connection_slot *slot = &server->slots[i];
		if (slot->state != SLOT_ENDED)
			continue;
		if (wait)
			pthread_join(slot->thread, NULL);
		else if (pthread_tryjoin_np(slot->thread, NULL) != 0)
			continue;
		slot->state = SLOT_FREE;
		freed++;
	}
	return freed;
}

static struct connection_slot *free_slot(struct rtmp_server *server)
{
	for (int i = 0; i < server->slot_count; i++) {
		if (server->slots[i].state == SLOT_FREE)
			return &server->slots[i];
	}
	return NULL;
}

static void *connection_thread(void *arg)
{
	struct connection_slot *slot = arg;
	struct rtmp_server *server = slot->server;
	pthread_setname_np(pthread_self(), CONNECTION_THREAD_NAME);

	pthread_mutex_lock(&server->slots_mutex);
	const int fd = slot->fd;
	pthread_mutex_unlock(&server->slots_mutex);

	RTMP_LOG(RTMP_LOGDEBUG, "Connect to Phone normal Socket OK!");
	doServe(server, fd, SERVED_ACCEPTED, slot);

	/* Closed under the lock: a drop or a stop shuts the descriptor down
	 * under it, and must never reach a number reused meanwhile. */
	pthread_mutex_lock(&server->slots_mutex);
	close(slot->fd);
	slot->fd = -1;
	slot->state = SLOT_ENDED;
	pthread_cond_broadcast(&server->slots_cond);
	pthread_mutex_unlock(&server->slots_mutex);
	RTMP_LOG(RTMP_LOGDEBUG, "processed request");
	return NULL;
}

/* Hands an accepted connection to a thread of its own, within the caps. */
static void take_up(struct rtmp_server *server, int fd, struct in_addr peer)
{
	pthread_mutex_lock(&server->slots_mutex);
	reap_ended(server, false);
	if (!make_room(server, peer)) {
		char text[INET_ADDRSTRLEN] = "?";
		inet_ntop(AF_INET, &peer, text, sizeof(text));
		RTMP_LOG(
			warn_now(server) ? RTMP_LOGWARNING : RTMP_LOGDEBUG,
			"refused a connection from %s: every pending connection it could replace has sent its command",
			text);
		pthread_mutex_unlock(&server->slots_mutex);
		close(fd);
		return;
	}
	/* A slot is free unless as many dropped connections as there are
	 * pending ones are still winding down: each thread ends as soon as it
	 * sees its socket shut. */
	struct connection_slot *slot;
	while (!(slot = free_slot(server)) && !stopping(server)) {
		if (reap_ended(server, true) > 0)
			continue;
		struct timespec until;
		clock_gettime(CLOCK_MONOTONIC, &until);
		until.tv_nsec += STOP_SLICE_MS * 1000000L;
		if (until.tv_nsec >= 1000000000L) {
			until.tv_sec++;
			until.tv_nsec -= 1000000000L;
		}
		pthread_cond_timedwait(&server->slots_cond,
				       &server->slots_mutex, &until);
	}
	/* The stop shuts down every slot's socket under this lock once it
	 * has set the flag: a connection taken up after that would be
	 * missed. */
	if (!slot || stopping(server)) {
		pthread_mutex_unlock(&server->slots_mutex);
		close(fd);
		return;
	}
	slot->state = SLOT_PENDING;
	slot->fd = fd;
	slot->peer = peer;
	slot->stage = STAGE_OPENING;
	slot->hello_taken = false;
	slot->taken_up_ms = pavok_now_ms();
	slot->progress = ++server->progress_clock;
	atomic_store(&slot->dropped, false);
	if (pthread_create(&slot->thread, NULL, connection_thread, slot) == 0) {
		/* named at once: a thread starts with its creator's name */
		pthread_setname_np(slot->thread, CONNECTION_THREAD_NAME);
	} else {
		RTMP_LOG(RTMP_LOGERROR, "cannot start a connection's thread");
		close(fd);
		slot->fd = -1;
		slot->state = SLOT_FREE;
	}
	pthread_mutex_unlock(&server->slots_mutex);
}

static void *serverThread(void *arg)
{
	struct rtmp_server *server = arg;
	pthread_setname_np(pthread_self(), "rtmp_accept");
	set_blocking(server->listen_socket, false);

	while (!stopping(server)) {
		if (wait_while_serving(server))
			continue;

		struct pollfd p = {.fd = server->listen_socket,
				   .events = POLLIN};
		int rc = poll(&p, 1, ACCEPT_POLL_MS);
		if (rc == 0)
			continue;
		if (rc < 0) {
			int err = errno;
			if (transient_error(err)) {
				sleep_ms(TRANSIENT_ERROR_PAUSE_MS);
				continue;
			}
			RTMP_LOG(RTMP_LOGERROR, "select failed, error=%d", err);
			break;
		}
		/* a connection that began to publish while we waited keeps
		 * the next one in the backlog until it ends */
		if (wait_while_serving(server))
			continue;

		struct sockaddr_in addr;
		socklen_t len = sizeof(addr);
		int fd = accept4(server->listen_socket,
				 (struct sockaddr *)&addr, &len, SOCK_CLOEXEC);
		if (fd < 0) {
			int err = errno;
			if (err == EAGAIN || err == EWOULDBLOCK)
				continue; /* the peer left before we took it */
			if (transient_error(err)) {
				RTMP_LOG(
					RTMP_LOGWARNING,
					"accept failed, error=%d, trying again",
					err);
				sleep_ms(TRANSIENT_ERROR_PAUSE_MS);
				continue;
			}
			RTMP_LOG(RTMP_LOGERROR, "accept failed, error=%d", err);
			break;
		}

		char peer[INET_ADDRSTRLEN] = "?";
		inet_ntop(AF_INET, &addr.sin_addr, peer, sizeof(peer));
		RTMP_LOG(RTMP_LOGDEBUG, "accepted connection from %s", peer);
		set_blocking(fd, true);
		take_up(server, fd, addr.sin_addr);
	}
	return NULL;
}

/* ---- reverse connection ----------------------------------------------- */

static void clear_initiative_socket(int fd)
{
	pthread_mutex_lock(&reverse_mutex);
	if (initiativeSocketFD == fd)
		initiativeSocketFD = -1;
	pthread_mutex_unlock(&reverse_mutex);
	close(fd);
}

/* Connects to the reverse target; the socket, or -1. */
static int reverse_connect(struct rtmp_server *server, unsigned *generation)
{
	char address[REVERSE_ADDRESS_SIZE];
	int port;
	pthread_mutex_lock(&reverse_mutex);
	memcpy(address, reverse_address, sizeof(address));
	port = reverse_port;
	*generation = reverse_generation;
	pthread_mutex_unlock(&reverse_mutex);

	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0) {
		RTMP_LOG(RTMP_LOGDEBUG, "socket create error: error = %d ",
			 errno);
		sleep_ms(REVERSE_SOCKET_RETRY_MS);
		return -1;
	}

	struct sockaddr_in addr = {.sin_family = AF_INET,
				   .sin_port = htons((uint16_t)port)};
	int rc = -1;
	if (inet_pton(AF_INET, address, &addr.sin_addr) == 1)
		rc = connect(fd, (struct sockaddr *)&addr, sizeof(addr));
	else
		errno = EINVAL;
	if (rc != 0 && errno != EINPROGRESS)
		RTMP_LOG(RTMP_LOGDEBUG,
			 "serverThreadReverse 2 connect with result: %ld\n",
			 (long)errno);

	int err = rc == 0 || errno == EINPROGRESS ? 0 : errno;
	if (!err && rc != 0) {
		if (wait_socket(server, fd, POLLOUT, REVERSE_CONNECT_WAIT_MS) <=
		    0) {
			err = ETIMEDOUT;
		} else {
			socklen_t len = sizeof(err);
			if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) !=
			    0)
				err = errno;
		}
	}
	if (err) {
		close(fd);
		sleep_ms(REVERSE_RETRY_MS);
		return -1;
	}
	set_blocking(fd, true);

	/* Publish the socket, unless the target changed while connecting. */
	pthread_mutex_lock(&reverse_mutex);
	bool current = *generation == reverse_generation;
	if (current)
		initiativeSocketFD = fd;
	pthread_mutex_unlock(&reverse_mutex);
	if (!current) {
		close(fd);
		return -1;
	}
	return fd;
}

/* Greets the phone application and looks for the token in its answer,
 * all within the greeting time-out. */
static bool greet_phone(struct rtmp_server *server, int fd, bool logging,
			unsigned attempt, const struct rtmp_server_settings *s)
{
	char msg[1024];
	int len = snprintf(msg, sizeof(msg), "====%s====", s->greeting_token);
	ssize_t sent = send(fd, msg, (size_t)len, MSG_NOSIGNAL);
	if (logging)
		RTMP_LOG(RTMP_LOGINFO,
			 "socket connect sendLen=%d, sendHr =%d ,szMsgTemp=%s",
			 len, (int)sent, msg);
	if (sent != len)
		return false;

	char answer[1024] = {0};
	size_t have = 0;
	bool greeted = false;
	int reads = 0;
	const int64_t deadline = pavok_now_ms() + s->greeting_timeout_ms;
	while (reads < GREETING_MAX_READS && !stopping(server)) {
		if (logging)
			RTMP_LOG(RTMP_LOGINFO,
				 "Connect to Phone,tryCount=%d,tryReadCount=%d",
				 attempt, reads);
		int64_t left = deadline - pavok_now_ms();
		if (left <= 0 ||
		    wait_socket(server, fd, POLLIN, (int)left) <= 0) {
			RTMP_LOG(RTMP_LOGWARNING,
				 "no answer to the greeting within %d ms",
				 s->greeting_timeout_ms);
			break;
		}
		size_t want = sizeof(answer) - 1 - have;
		if (want > GREETING_READ_SIZE)
			want = GREETING_READ_SIZE;
		ssize_t n = recv(fd, answer + have, want, 0);
		reads++;
		if (n <= 0) {
			reads++;
			sleep_ms(100);
			continue;
		}
		have += (size_t)n;
		RTMP_LOG(RTMP_LOGWARNING,
			 "Connect to Phone len: %d , buf: %s \n", (int)n,
			 answer);
		if (memmem(answer, have, s->greeting_token,
			   RTMPSVR_TOKEN_LENGTH)) {
			RTMP_LOG(RTMP_LOGWARNING,
				 "Connect to Phone success \n");
			greeted = true;
			break;
		}
	}
	if (logging)
		RTMP_LOG(RTMP_LOGINFO,
			 "Connect to Phone haveConnectPhone=%d,tryCount=%d",
			 greeted, attempt);
	return greeted;
}

static void *serverThreadReverse(void *arg)
{
	struct rtmp_server *server = arg;
	pthread_setname_np(pthread_self(), "rtmp_reverse");

	while (!stopping(server)) {
		unsigned attempt = atomic_fetch_add(&try_count, 1) + 1;
		bool logging = attempt % 10 == 1;

		if (wait_while_serving(server))
			continue;

		unsigned generation;
		int fd = reverse_connect(server, &generation);
		if (fd < 0)
			continue;

		struct rtmp_server_settings s;
		rtmp_server_get_settings(&s);
		if (!greet_phone(server, fd, logging, attempt, &s)) {
			if (logging)
				RTMP_LOG(RTMP_LOGERROR,
					 "Connect to Phone fail,tryCount=%d",
					 attempt);
			clear_initiative_socket(fd);
			sleep_ms(REVERSE_RETRY_MS);
			continue;
		}

		RTMP_LOG(RTMP_LOGDEBUG, "Connect to Phone reverse Socket OK!");
		/* It takes the publishing turn when it publishes, as an
		 * accepted connection does. */
		doServe(server, fd, SERVED_REVERSE, NULL);
		RTMP_LOG(
			RTMP_LOGDEBUG,
			"Connect to Phone  reverse socket finish! server->state=%d",
			atomic_load(&server->state));
		clear_initiative_socket(fd);
	}
	return NULL;
}

/* Ends the reverse connection in progress, if any; reverse_mutex held. */
static void end_reverse_connection(const char *caller)
{
	if (initiativeSocketFD != -1 &&
	    shutdown(initiativeSocketFD, SHUT_RDWR) != 0)
		RTMP_LOG(RTMP_LOGERROR,
			 "%s Failed to  close listening socket, error %d",
			 caller, errno);
}

void setRtmpInitiativeConnectPhoneIpAdd(const char *address)
{
	if (!address)
		return;
	pthread_mutex_lock(&reverse_mutex);
	if (strncmp(address, reverse_address, REVERSE_ADDRESS_SIZE - 1) != 0) {
		RTMP_LOG(
			RTMP_LOGERROR,
			"setRtmpInitiativeConnectPhoneIpAdd close socket, initiativeSocketFD=%d,old add=%s,new add=%s",
			initiativeSocketFD, reverse_address, address);
		end_reverse_connection(__func__);
		reverse_generation++;
	}
	snprintf(reverse_address, sizeof(reverse_address), "%s", address);
	pthread_mutex_unlock(&reverse_mutex);
}

void setRtmpInitiativeConnectPort(int port)
{
	pthread_mutex_lock(&reverse_mutex);
	RTMP_LOG(RTMP_LOGERROR,
		 "setRtmpInitiativeConnectPort oldPort=%d,newPort=%d",
		 reverse_port, port);
	if (port != reverse_port) {
		if (initiativeSocketFD != -1)
			RTMP_LOG(
				RTMP_LOGERROR,
				"setRtmpInitiativeConnectPort close socket, initiativeSocketFD=%d",
				initiativeSocketFD);
		end_reverse_connection(__func__);
		reverse_generation++;
	}
	reverse_port = port;
	pthread_mutex_unlock(&reverse_mutex);
}

/* ---- start and stop --------------------------------------------------- */

/* The record with its slots, the caps read from the settings; null when
 * out of memory. */
static struct rtmp_server *new_server(int listen_socket)
{
	struct rtmp_server_settings s;
	rtmp_server_get_settings(&s);
	struct rtmp_server *server = calloc(1, sizeof(*server));
	/* the pending ones, the publisher and as many dropped ones winding
	 * down as there are pending ones: a crowd that comes back hundreds
	 * of times a second has one dropped for each, and the accepting
	 * thread must not wait for their threads to end */
	const int slot_count = 2 * s.max_pending + 1;
	struct connection_slot *slots =
		calloc((size_t)slot_count, sizeof(*slots));
	if (!server || !slots) {
		free(server);
		free(slots);
		return NULL;
	}
	server->listen_socket = listen_socket;
	server->connected = SERVED_NONE;
	atomic_init(&server->state, SERVER_ACCEPTING);
	atomic_init(&server->stop, false);
	atomic_init(&server->stream_id, 0);
	server->max_pending = s.max_pending;
	server->max_pending_per_address = s.max_pending_per_address;
	server->slot_count = slot_count;
	server->slots = slots;
	for (int i = 0; i < slot_count; i++) {
		slots[i].server = server;
		slots[i].state = SLOT_FREE;
		slots[i].fd = -1;
		atomic_init(&slots[i].dropped, false);
	}
	pthread_mutex_init(&server->slots_mutex, NULL);
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&server->slots_cond, &attr);
	pthread_condattr_destroy(&attr);
	return server;
}

/* Closes the listening socket and frees the record; its threads have
 * ended. */
static void free_server(struct rtmp_server *server)
{
	if (close(server->listen_socket) != 0)
		RTMP_LOG(RTMP_LOGERROR,
			 "Failed to 2 close listening socket, error %d", errno);
	pthread_mutex_destroy(&server->slots_mutex);
	pthread_cond_destroy(&server->slots_cond);
	free(server->slots);
	free(server);
}

static struct rtmp_server *startStreaming(const char *address, int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		RTMP_LOG(RTMP_LOGERROR, "couldn't create socket");
		return NULL;
	}
	int on = 1;
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
		RTMP_LOG(RTMP_LOGERROR, "socket setsockopt failed");

	struct sockaddr_in addr = {.sin_family = AF_INET,
				   .sin_port = htons((uint16_t)port)};
	inet_pton(AF_INET, address, &addr.sin_addr);
	if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
		RTMP_LOG(RTMP_LOGERROR,
			 "TCP bind failed for port number: %d error %d", port,
			 errno);
		close(fd);
		return NULL;
	}
	if (listen(fd, LISTEN_BACKLOG) != 0) {
		RTMP_LOG(RTMP_LOGERROR, "listen failed");
		close(fd);
		return NULL;
	}
	struct rtmp_server *server = new_server(fd);
	if (!server) {
		RTMP_LOG(RTMP_LOGERROR, "server alloc failed");
		close(fd);
		return NULL;
	}
	if (pthread_create(&server->accept_thread, NULL, serverThread,
			   server) != 0) {
		RTMP_LOG(RTMP_LOGERROR, "server alloc failed");
		free_server(server);
		return NULL;
	}
	if (pthread_create(&server->reverse_thread, NULL, serverThreadReverse,
			   server) != 0) {
		RTMP_LOG(RTMP_LOGERROR, "server alloc failed");
		atomic_store(&server->stop, true);
		pthread_join(server->accept_thread, NULL);
		free_server(server);
		return NULL;
	}
	return server;
}

/* Shuts down every accepted connection's socket: their threads wake and
 * end. */
static void shut_accepted_connections(struct rtmp_server *server)
{
	pthread_mutex_lock(&server->slots_mutex);
	for (int i = 0; i < server->slot_count; i++) {
		if (server->slots[i].fd != -1)
			shutdown(server->slots[i].fd, SHUT_RDWR);
	}
	pthread_mutex_unlock(&server->slots_mutex);
}

/* Joins the connections' threads; the accepting thread has ended, so no
 * slot is taken meanwhile. */
static void join_accepted_connections(struct rtmp_server *server)
{
	for (int i = 0; i < server->slot_count; i++) {
		pthread_mutex_lock(&server->slots_mutex);
		bool running = server->slots[i].state != SLOT_FREE;
		pthread_mutex_unlock(&server->slots_mutex);
		if (running)
			pthread_join(server->slots[i].thread, NULL);
	}
}

static void stopStreaming(struct rtmp_server *server)
{
	if (atomic_load(&server->state) == SERVER_STOPPED)
		return;
	atomic_store(&server->state, SERVER_STOPPING);
	atomic_store(&server->stop, true);

	/* Wake the serving threads' reads; each closes its own socket. */
	shut_accepted_connections(server);
	pthread_mutex_lock(&reverse_mutex);
	if (initiativeSocketFD != -1 &&
	    shutdown(initiativeSocketFD, SHUT_RDWR) != 0)
		RTMP_LOG(RTMP_LOGERROR,
			 "Failed to 1 close listening socket, error %d", errno);
	pthread_mutex_unlock(&reverse_mutex);
	pthread_mutex_lock(&connect_mutex);
	pthread_cond_broadcast(&connect_cond);
	pthread_mutex_unlock(&connect_mutex);

	pthread_join(server->accept_thread, NULL);
	pthread_join(server->reverse_thread, NULL);
	join_accepted_connections(server);
	atomic_store(&server->state, SERVER_STOPPED);
	free_server(server);
	RTMP_LOG(RTMP_LOGERROR, "server is stopped");
}

int initRtmpSvr(void)
{
	RTMP_SetLogLevel(RTMP_LOGDEBUG);
	pthread_once(&module_once, init_module);
	atomic_store(&video_decode_mode, 1);
	return 0;
}

int releaseRtmpSvr(void)
{
	return 0;
}

int startRtmpSvr(int port)
{
	pthread_once(&module_once, init_module);
	if (running_server) {
		RTMP_LOG(RTMP_LOGERROR, "the RTMP server already runs");
		return 1;
	}
	if (port <= 0)
		port = listen_port;
	listen_port = port;

	struct rtmp_server_settings s;
	rtmp_server_get_settings(&s);
	const char *address = s.listen_all_interfaces ? "0.0.0.0" : "127.0.0.1";
	running_server = startStreaming(address, port);
	if (!running_server) {
		RTMP_LOG(RTMP_LOGERROR,
			 "Failed to start RTMP server, exiting!");
		return 1;
	}
	RTMP_LOG(RTMP_LOGDEBUG, "Streaming on %s:%d", address, port);
	return 0;
}

int stopSvr(void)
{
	if (running_server) {
		stopStreaming(running_server);
		running_server = NULL;
	}
	RTMP_LOG(RTMP_LOGINFO, "Done, exiting...");
	listen_port = DEFAULT_LISTEN_PORT;
	return 0;
}

void setFlvMediaCallback(FlvMediaCallback video, void *video_data,
			 FlvMediaCallback audio, void *audio_data)
{
	pthread_rwlock_wrlock(&callback_lock);
	video_callback = video;
	video_context = video_data;
	audio_callback = audio;
	audio_context = audio_data;
	pthread_rwlock_unlock(&callback_lock);
	rtmpsvr_set_audio_clock(-1);
}
