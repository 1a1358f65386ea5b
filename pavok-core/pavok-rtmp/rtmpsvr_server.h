/*
 * What the server's own files share: the server record, its accepted
 * connections' slots and the record of a served connection, and the
 * functions one part of the server calls in another. Each file keeps the
 * rest of its state to itself; the decode threads see rtmpsvr_internal.h
 * only.
 */
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>

#include "rtmpsvr_internal.h"

/* C0 and C1: what a client sends before the server answers its handshake */
#define HELLO_SIZE (1 + 1536)
/* Waits are cut into slices so that a stop is noticed within one. */
#define STOP_SLICE_MS 100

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

/* How far an accepted connection got before publishing (see rtmpsvr_make_room).
 */
enum connection_stage {
	/* taken up, its hello (C0 and C1) not all here */
	STAGE_OPENING,
	/* its hello came whole: in its handshake */
	STAGE_HANDSHAKE,
	/* handshake done, no command yet */
	STAGE_HANDSHAKEN,
	/* it sent "connect": not dropped for a newcomer while it may still be
	 * on its way to "publish" (see rtmpsvr_make_room) */
	STAGE_CONNECTED,
	/* it sent "publish" (and may wait for the turn): never dropped for a
	 * newcomer */
	STAGE_PUBLISH_ASKED,
};

/* The commands a publisher sends in this order, each once; only the next
 * one of them counts as a step forward. */
enum next_command {
	NEXT_CONNECT,
	NEXT_CREATE_STREAM,
	NEXT_PUBLISH,
};

enum slot_state {
	SLOT_FREE,
	/* taken up, not publishing: counted by the caps, may be dropped */
	SLOT_PENDING,
	SLOT_PUBLISHING,
	/* its thread has ended and waits to be joined */
	SLOT_ENDED,
};

/* A connection taken from the listening socket that no place could be
 * made for yet: no thread, nothing read or answered. */
struct waiting_connection {
	int fd;
	struct in_addr peer;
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
	/* when it reached its stage */
	int64_t stage_ms;
	/* when it last moved on (taken up, its first byte, its hello, its
	 * handshake, its next command), on the server's progress_clock */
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
	/* guarded by the turn's connect_mutex: who has the publishing turn */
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

	/* Connections that wait for a place, in the order they came (at
	 * most max_pending; the accepting thread's own): every pending one
	 * they could replace holds its place. The next ones wait in the
	 * listen backlog meanwhile. */
	struct waiting_connection *waiting;
	int waiting_count;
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
	/* the command that would move it on towards publishing */
	enum next_command next_command;
	uint32_t audio_prev_tag_size;
	uint32_t video_prev_tag_size;
	bool decode_threads;
	pthread_t audio_thread;
	pthread_t video_thread;
	/* one log line per kind of drop */
	bool logged_reader_gone[3];
	bool logged_full[3];
};

static inline bool rtmpsvr_stop_requested(struct rtmp_server *server)
{
	return atomic_load(&server->stop);
}

/* ---- settings (rtmpsvr_settings.c) ------------------------------------ */

/* 1: pictures go to the packet queue; 0: to the FLV byte queue. */
int rtmpsvr_video_decode_mode(void);

/* ---- sockets (rtmpsvr_socket.c) --------------------------------------- */

void rtmpsvr_sleep_ms(int ms);
void rtmpsvr_set_blocking(int fd, bool blocking);
/* Waits for the events in slices, giving up when the server stops: > 0
 * ready, 0 nothing within the time, < 0 failed. */
int rtmpsvr_wait_socket(struct rtmp_server *server, int fd, short events,
			int ms);
int rtmpsvr_unread_bytes(int fd);

/* ---- replies (rtmpsvr_reply.c) ---------------------------------------- */

int rtmpsvr_send_connect_result(RTMP *rtmp, double txn);
int rtmpsvr_send_result_number(RTMP *rtmp, double txn, double n);
int rtmpsvr_send_publish_start(RTMP *rtmp, int32_t message_stream);
/* This server takes streams; it plays none. */
int rtmpsvr_send_play_refused(RTMP *rtmp, int32_t message_stream,
			      const AMFText *path);

/* ---- the publishing turn (rtmpsvr_turn.c) ----------------------------- */

void rtmpsvr_turn_init(void);
void rtmpsvr_wake_turn_waiters(void);
/* While a connection publishes, wait for its end instead of finding a new
 * one. True when one published meanwhile. */
bool rtmpsvr_wait_while_serving(struct rtmp_server *server);
/* The connection moved on (see connection_slot.progress), reaching the
 * stage given if it was below it. */
void rtmpsvr_note_progress(struct served_connection *c,
			   enum connection_stage stage);
/* From here on the connection no longer waits for its thread. */
void rtmpsvr_note_hello_taken(struct served_connection *c);
/* Takes the publishing turn (waiting for it); false when the connection
 * is to be closed. */
bool rtmpsvr_become_publisher(struct served_connection *c);
/* The publisher is done with the turn. */
void rtmpsvr_end_publishing(struct served_connection *c);

/* ---- commands (rtmpsvr_commands.c) ------------------------------------ */

/* 1 when the connection is to be closed. */
int rtmpsvr_serve_invoke(struct served_connection *c, RTMPPacket *packet,
			 uint32_t offset);
void rtmpsvr_free_connect_body(struct served_connection *c);

/* ---- media (rtmpsvr_media.c) ------------------------------------------ */

void rtmpsvr_init_queues(const struct rtmp_server_settings *s);
void rtmpsvr_abort_queues(void);
/* The publisher is done: the decode threads finish what it sent. */
void rtmpsvr_end_queues(void);
void rtmpsvr_destroy_queues(void);
void rtmpsvr_start_decode_threads(struct served_connection *c);
/* Each 1 when the connection is to be closed. */
int rtmpsvr_queue_audio_message(struct served_connection *c,
				const RTMPPacket *packet);
int rtmpsvr_queue_video_message(struct served_connection *c,
				const RTMPPacket *packet);

/* ---- serving (rtmpsvr_serve.c) ---------------------------------------- */

/* Serves one connection on fd, which stays the caller's to close. */
void rtmpsvr_serve_connection(struct rtmp_server *server, int fd,
			      enum served_by by, struct connection_slot *slot);

/* ---- the crowd of pending connections (rtmpsvr_crowd.c) --------------- */

/* Rate-limited: a crowd is dropped one connection after another;
 * slots_mutex held. */
bool rtmpsvr_warn_now(struct rtmp_server *server);
/* Makes room for a connection from peer within the caps; false when the
 * newcomer is to wait. slots_mutex held. */
bool rtmpsvr_make_room(struct rtmp_server *server, struct in_addr peer);

/* ---- threads that find connections ------------------------------------ */

/* The accepting thread (rtmpsvr_accept.c); the argument is the server. */
void *rtmpsvr_accept_thread(void *server);
/* The reverse thread (rtmpsvr_reverse.c); the argument is the server. */
void *rtmpsvr_reverse_thread(void *server);
/* Wakes the reverse connection in progress, if any, to end it. */
void rtmpsvr_shut_reverse_connection(void);
