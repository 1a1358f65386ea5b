/*
 * The accepting thread: it takes each connection from the listening
 * socket and hands it, within the caps, to a thread of its own in a free
 * slot, or keeps it waiting for a place in the order it came (a place
 * that frees goes to the one waiting longest); while a connection
 * publishes it leaves the next ones in the backlog.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "pavok/clock.h"
#include "rtmpsvr_server.h"

#define ACCEPT_POLL_MS 400
#define TRANSIENT_ERROR_PAUSE_MS 100
#define CONNECTION_THREAD_NAME "rtmp_conn"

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
	rtmpsvr_serve_connection(server, fd, SERVED_ACCEPTED, slot);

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

/* Hands an accepted connection to a thread of its own, within the caps;
 * false (the descriptor untouched) when no place can be made for it yet. */
static bool take_up(struct rtmp_server *server, int fd, struct in_addr peer)
{
	pthread_mutex_lock(&server->slots_mutex);
	reap_ended(server, false);
	if (!rtmpsvr_make_room(server, peer)) {
		pthread_mutex_unlock(&server->slots_mutex);
		return false;
	}
	/* A slot is free unless as many dropped connections as there are
	 * pending ones are still winding down: each thread ends as soon as it
	 * sees its socket shut. */
	struct connection_slot *slot;
	while (!(slot = free_slot(server)) && !rtmpsvr_stop_requested(server)) {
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
	if (!slot || rtmpsvr_stop_requested(server)) {
		pthread_mutex_unlock(&server->slots_mutex);
		close(fd);
		return true;
	}
	slot->state = SLOT_PENDING;
	slot->fd = fd;
	slot->peer = peer;
	slot->stage = STAGE_OPENING;
	slot->hello_taken = false;
	slot->taken_up_ms = pavok_now_ms();
	slot->stage_ms = slot->taken_up_ms;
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
	return true;
}

/* Whether a waiting connection's peer has left (nothing is read: what it
 * sent stays for its thread). */
static bool peer_left(int fd)
{
	char byte;
	ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
	return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
			  errno != EINTR);
}

/* Takes up the waiting connections a place can be made for now, in the
 * order they came; those whose peer left are closed. */
static void take_up_waiting(struct rtmp_server *server)
{
	int kept = 0;
	for (int i = 0; i < server->waiting_count; i++) {
		struct waiting_connection w = server->waiting[i];
		if (peer_left(w.fd))
			close(w.fd);
		else if (!take_up(server, w.fd, w.peer))
			server->waiting[kept++] = w;
	}
	server->waiting_count = kept;
}

/* Whether the connection is the last in the waiting line. */
static bool last_waiting(const struct rtmp_server *server, int fd)
{
	return server->waiting_count > 0 &&
	       server->waiting[server->waiting_count - 1].fd == fd;
}

/* A newcomer is taken up at once only when none waits. Else it joins the
 * back of the line, and the line is taken up in order: a place that freed
 * since the line was last looked at goes to the one waiting longest, not
 * to one that came just now. One no place can be made for waits, unread:
 * refused, a crowd would come straight back and take the next place that
 * frees before a publisher that came earlier. */
static void take_up_or_wait(struct rtmp_server *server, int fd,
			    struct in_addr peer)
{
	const bool line_was_empty = server->waiting_count == 0;
	if (line_was_empty && take_up(server, fd, peer))
		return;
	server->waiting[server->waiting_count++] =
		(struct waiting_connection){.fd = fd, .peer = peer};
	if (!line_was_empty)
		take_up_waiting(server);
	if (!last_waiting(server, fd))
		return;
	char text[INET_ADDRSTRLEN] = "?";
	inet_ntop(AF_INET, &peer, text, sizeof(text));
	pthread_mutex_lock(&server->slots_mutex);
	const bool warn = rtmpsvr_warn_now(server);
	pthread_mutex_unlock(&server->slots_mutex);
	RTMP_LOG(
		warn ? RTMP_LOGWARNING : RTMP_LOGDEBUG,
		"a connection from %s waits for a place: every pending connection it could replace is on its way to publish",
		text);
}

static void close_waiting(struct rtmp_server *server)
{
	for (int i = 0; i < server->waiting_count; i++)
		close(server->waiting[i].fd);
	server->waiting_count = 0;
}

void *rtmpsvr_accept_thread(void *arg)
{
	struct rtmp_server *server = arg;
	pthread_setname_np(pthread_self(), "rtmp_accept");
	rtmpsvr_set_blocking(server->listen_socket, false);

	while (!rtmpsvr_stop_requested(server)) {
		if (rtmpsvr_wait_while_serving(server))
			continue;

		/* places free as pending connections end or stop on their
		 * way: the waiting ones are looked at every slice */
		take_up_waiting(server);
		if (server->waiting_count == server->max_pending) {
			rtmpsvr_sleep_ms(STOP_SLICE_MS);
			continue;
		}
		struct pollfd p = {.fd = server->listen_socket,
				   .events = POLLIN};
		int rc = poll(&p, 1,
			      server->waiting_count > 0 ? STOP_SLICE_MS
							: ACCEPT_POLL_MS);
		if (rc == 0)
			continue;
		if (rc < 0) {
			int err = errno;
			if (transient_error(err)) {
				rtmpsvr_sleep_ms(TRANSIENT_ERROR_PAUSE_MS);
				continue;
			}
			RTMP_LOG(RTMP_LOGERROR, "select failed, error=%d", err);
			break;
		}
		/* a connection that began to publish while we waited keeps
		 * the next one in the backlog until it ends */
		if (rtmpsvr_wait_while_serving(server))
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
				rtmpsvr_sleep_ms(TRANSIENT_ERROR_PAUSE_MS);
				continue;
			}
			RTMP_LOG(RTMP_LOGERROR, "accept failed, error=%d", err);
			break;
		}

		char peer[INET_ADDRSTRLEN] = "?";
		inet_ntop(AF_INET, &addr.sin_addr, peer, sizeof(peer));
		RTMP_LOG(RTMP_LOGDEBUG, "accepted connection from %s", peer);
		rtmpsvr_set_blocking(fd, true);
		take_up_or_wait(server, fd, addr.sin_addr);
	}
	close_waiting(server);
	return NULL;
}
