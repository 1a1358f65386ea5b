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
 *
 * This file starts and stops the server and holds what the host and the
 * decode threads reach: the media callbacks and the sound clock. The rest
 * is one job a file (rtmpsvr_server.h lists them).
 */
#include "rtmpsvr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "rtmpsvr_server.h"

#define DEFAULT_LISTEN_PORT 1935
/* Connections beyond the places and the waiting ones stay in the listen
 * backlog, and are taken in the order they came. A connect that finds the
 * backlog full is dropped by the kernel and tried again only a second
 * later (then three, then seven), while a crowd member that was just
 * closed comes straight back: it takes every place in the backlog that
 * frees, and the phone's tries find it full each time. The backlog holds
 * a crowd of a thousand (the kernel's own cap, somaxconn, may lower it);
 * what waits there costs the kernel a socket each, and this process
 * nothing. */
#define LISTEN_BACKLOG 1024

static pthread_once_t module_once = PTHREAD_ONCE_INIT;

static pthread_rwlock_t callback_lock = PTHREAD_RWLOCK_INITIALIZER;
static FlvMediaCallback video_callback;
static void *video_context;
static FlvMediaCallback audio_callback;
static void *audio_context;

static _Atomic int64_t audio_clock_ms = -1;

/* the host's thread only */
static int listen_port = DEFAULT_LISTEN_PORT;
static struct rtmp_server *running_server;

static void init_module(void)
{
	rtmpsvr_turn_init();
}

/* ---- shared with the decode threads ----------------------------------- */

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

bool rtmpsvr_stopping(void *server)
{
	return server && rtmpsvr_stop_requested(server);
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
	struct waiting_connection *waiting =
		calloc((size_t)s.max_pending, sizeof(*waiting));
	if (!server || !slots || !waiting) {
		free(server);
		free(slots);
		free(waiting);
		return NULL;
	}
	server->waiting = waiting;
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
	free(server->waiting);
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
	if (pthread_create(&server->accept_thread, NULL, rtmpsvr_accept_thread,
			   server) != 0) {
		RTMP_LOG(RTMP_LOGERROR, "server alloc failed");
		free_server(server);
		return NULL;
	}
	if (pthread_create(&server->reverse_thread, NULL,
			   rtmpsvr_reverse_thread, server) != 0) {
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
	rtmpsvr_shut_reverse_connection();
	rtmpsvr_wake_turn_waiters();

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
	rtmp_server_set_video_decode_mode(1);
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
