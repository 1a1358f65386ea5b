/*
 * The publishing turn: one connection at a time publishes, and its media
 * go into the queues. A connection takes the turn at its "publish" or its
 * first media message and waits for it while another holds it; the
 * threads that find connections wait while it is held. Also how far an
 * accepted connection got, which the crowd policy reads.
 */
#include <pthread.h>
#include <time.h>

#include "pavok/clock.h"
#include "rtmpsvr_server.h"

#define BUSY_WAIT_MS 2000

static pthread_mutex_t connect_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t connect_cond;

/* Once per process, before any server starts. */
void rtmpsvr_turn_init(void)
{
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&connect_cond, &attr);
	pthread_condattr_destroy(&attr);
}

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

void rtmpsvr_wake_turn_waiters(void)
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
	while (server->connected != SERVED_NONE &&
	       !rtmpsvr_stop_requested(server) &&
	       !(dropped && atomic_load(dropped)))
		wait_for_turn();
	bool ok = server->connected == SERVED_NONE &&
		  !rtmpsvr_stop_requested(server) &&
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
bool rtmpsvr_wait_while_serving(struct rtmp_server *server)
{
	pthread_mutex_lock(&connect_mutex);
	bool busy = server->connected != SERVED_NONE &&
		    !rtmpsvr_stop_requested(server);
	if (busy)
		wait_for_turn();
	pthread_mutex_unlock(&connect_mutex);
	return busy;
}

/* The connection moved on (see connection_slot.progress), reaching the
 * stage given if it was below it. */
void rtmpsvr_note_progress(struct served_connection *c,
			   enum connection_stage stage)
{
	struct connection_slot *slot = c->slot;
	if (!slot || c->publishing)
		return;
	const int64_t now = pavok_now_ms();
	pthread_mutex_lock(&c->server->slots_mutex);
	slot->progress = ++c->server->progress_clock;
	if (slot->stage < stage) {
		slot->stage = stage;
		slot->stage_ms = now;
	}
	pthread_mutex_unlock(&c->server->slots_mutex);
}

/* From here on the connection no longer waits for its thread. */
void rtmpsvr_note_hello_taken(struct served_connection *c)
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

/* The connection takes the publishing turn at its "publish" or its first
 * media message, whichever comes first: from then on the media queues are
 * its own. Waits while another connection publishes; false (the
 * connection is to be closed) when the server stops or the connection is
 * dropped meanwhile. */
bool rtmpsvr_become_publisher(struct served_connection *c)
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
	rtmpsvr_init_queues(&c->settings);
	c->publishing = true;
	atomic_store(&server->state, SERVER_SERVING);
	RTMP_LOG(RTMP_LOGDEBUG, "the connection publishes");
	return true;
}

/* The publisher is done with the turn. */
void rtmpsvr_end_publishing(struct served_connection *c)
{
	int serving = SERVER_SERVING;
	atomic_compare_exchange_strong(&c->server->state, &serving,
				       SERVER_ACCEPTING);
	release_serving(c->server);
}
