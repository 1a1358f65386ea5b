#define _GNU_SOURCE /* accept4 */

#include "http_server.h"

#include "netutils.h"
#include "pavok/clock.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define READ_SIZE 1024
#define POLL_TIMEOUT_MS 1005
/* Connections taken from the backlog in one turn, so that the served ones
 * get their turn between bursts. */
#define ACCEPT_BURST 16
/* How long the listener rests when the process runs out of descriptors or
 * memory; the connection stays in the backlog meanwhile. */
#define ACCEPT_PAUSE_MS 250

/* Every field belongs to the server thread, except while it does not run. */
typedef struct http_connection {
	int connected;
	int socket;
	void *user_data;
	uint64_t serial; /* accept order */
	uint8_t remote[16];
	int remote_len;
	/* Accepted behind an earlier connection from the same address: not
	 * read until that one has ended. */
	int waiting;
	http_request_t *request;   /* being collected, or NULL */
	uint64_t request_start_ms; /* its first byte */
	uint64_t idle_since_ms;    /* last complete request, or serving began */
	/* An answer the peer has not taken whole: nothing more is read from
	 * the connection until it has. */
	http_response_t *answer;
	size_t answer_sent;
	uint64_t answer_progress_ms;
	int close_after_answer;
	/* Bytes read behind a complete request while its answer waits. */
	char held[READ_SIZE];
	size_t held_len;
} http_connection_t;

struct http_server {
	raop_logger_t *logger;
	http_server_callbacks_t callbacks;
	int max_connections;
	int open_connections;
	http_connection_t *connections;
	uint64_t last_serial;
	uint64_t accept_paused_until_ms;
	/* lock guards these four and the thread handle */
	int running;
	int joined;
	int idle_timeout_ms;
	int request_deadline_ms;
	pthread_t thread;
	pthread_mutex_t lock;
	int listen_v4;
	int wake; /* eventfd: stop interrupts the thread's wait */
};

http_server_t *http_server_init(raop_logger_t *logger,
				const http_server_callbacks_t *callbacks,
				int max_connections)
{
	if (!callbacks || !callbacks->conn_init || !callbacks->conn_request ||
	    !callbacks->conn_destroy || max_connections < 1)
		return NULL;
	http_server_t *server = calloc(1, sizeof(*server));
	if (!server)
		return NULL;
	server->connections =
		calloc((size_t)max_connections, sizeof(*server->connections));
	if (!server->connections) {
		free(server);
		return NULL;
	}
	if (pthread_mutex_init(&server->lock, NULL) != 0) {
		free(server->connections);
		free(server);
		return NULL;
	}
	server->logger = logger;
	server->callbacks = *callbacks;
	server->max_connections = max_connections;
	server->running = 0;
	server->joined = 1;
	server->idle_timeout_ms = HTTP_SERVER_IDLE_TIMEOUT_MS;
	server->request_deadline_ms = HTTP_SERVER_REQUEST_DEADLINE_MS;
	server->listen_v4 = -1;
	server->wake = -1;
	return server;
}

void http_server_set_idle_timeout(http_server_t *server, int timeout_ms)
{
	pthread_mutex_lock(&server->lock);
	server->idle_timeout_ms = timeout_ms < 0 ? 0 : timeout_ms;
	pthread_mutex_unlock(&server->lock);
}

void http_server_set_request_deadline(http_server_t *server, int deadline_ms)
{
	pthread_mutex_lock(&server->lock);
	server->request_deadline_ms = deadline_ms < 0 ? 0 : deadline_ms;
	pthread_mutex_unlock(&server->lock);
}

static void close_listeners(http_server_t *server)
{
	if (server->listen_v4 >= 0) {
		shutdown(server->listen_v4, SHUT_RDWR);
		close(server->listen_v4);
		server->listen_v4 = -1;
	}
	if (server->wake >= 0) {
		close(server->wake);
		server->wake = -1;
	}
}

/* --- connections ------------------------------------------------------ */

static int from_address(const http_connection_t *slot, const uint8_t *remote,
			int remote_len)
{
	return slot->connected && slot->remote_len == remote_len &&
	       memcmp(slot->remote, remote, (size_t)remote_len) == 0;
}

static int count_from_address(const http_server_t *server,
			      const uint8_t *remote, int remote_len)
{
	int count = 0;
	for (int i = 0; i < server->max_connections; i++)
		count += from_address(&server->connections[i], remote,
				      remote_len);
	return count;
}

/* The earliest waiting connection from the address is served next. */
static void serve_next_from(http_server_t *server, const uint8_t *remote,
			    int remote_len)
{
	http_connection_t *next = NULL;
	for (int i = 0; i < server->max_connections; i++) {
		http_connection_t *slot = &server->connections[i];
		if (slot->waiting && from_address(slot, remote, remote_len) &&
		    (!next || slot->serial < next->serial))
			next = slot;
	}
	if (!next)
		return;
	next->waiting = 0;
	next->idle_since_ms = pavok_now_ms();
	raop_logger_log(server->logger, RAOP_LOG_DEBUG, "Serving socket %d",
			next->socket);
}

static void remove_connection(http_server_t *server, http_connection_t *slot)
{
	http_request_destroy(slot->request);
	slot->request = NULL;
	http_response_destroy(slot->answer);
	slot->answer = NULL;
	server->callbacks.conn_destroy(slot->user_data);
	slot->user_data = NULL;
	shutdown(slot->socket, SHUT_WR);
	close(slot->socket);
	slot->socket = -1;
	slot->connected = 0;
	slot->held_len = 0;
	server->open_connections--;
	if (!slot->waiting)
		serve_next_from(server, slot->remote, slot->remote_len);
	slot->waiting = 0;
}

static int is_busy(const http_server_t *server, const http_connection_t *slot)
{
	return server->callbacks.conn_is_busy &&
	       server->callbacks.conn_is_busy(slot->user_data);
}

static int is_kept(const http_server_t *server, const http_connection_t *slot)
{
	return is_busy(server, slot) ||
	       (server->callbacks.conn_is_kept &&
		server->callbacks.conn_is_kept(slot->user_data));
}

/* What decides which connection makes room for a new one. */
struct eviction_rank {
	int from_address; /* connections from its address */
	int waiting;
	uint64_t serial;
	uint64_t idle_since_ms;
};

/* Whether a goes before b: a client with many connections loses one of
 * them first, then one that waits loses before one that is served, the
 * latest to arrive first; among served ones the least recently active. */
static int evict_before(const struct eviction_rank *a,
			const struct eviction_rank *b)
{
	if (a->from_address != b->from_address)
		return a->from_address > b->from_address;
	if (a->waiting != b->waiting)
		return a->waiting;
	if (a->waiting)
		return a->serial > b->serial;
	return a->idle_since_ms < b->idle_since_ms;
}

/* The slot to free for a new connection from remote, or -1 when the new
 * connection is the one to refuse. */
static int choose_eviction(const http_server_t *server, const uint8_t *remote,
			   int remote_len)
{
	int from_newcomer = count_from_address(server, remote, remote_len);
	struct eviction_rank best = {
		.from_address = from_newcomer + 1,
		.waiting = from_newcomer > 0,
		.serial = UINT64_MAX,
		.idle_since_ms = pavok_now_ms(),
	};
	int chosen = -1;

	for (int i = 0; i < server->max_connections; i++) {
		const http_connection_t *slot = &server->connections[i];
		if (!slot->connected || is_kept(server, slot))
			continue;
		struct eviction_rank rank = {
			.from_address = count_from_address(server, slot->remote,
							   slot->remote_len) +
					from_address(slot, remote, remote_len),
			.waiting = slot->waiting,
			.serial = slot->serial,
			.idle_since_ms = slot->idle_since_ms,
		};
		if (evict_before(&rank, &best)) {
			best = rank;
			chosen = i;
		}
	}
	return chosen;
}

static int add_connection(http_server_t *server, int fd, const uint8_t *local,
			  int local_len, const uint8_t *remote, int remote_len)
{
	if (remote_len < 0 || remote_len > 16)
		return -1;
	if (server->open_connections >= server->max_connections) {
		int victim = choose_eviction(server, remote, remote_len);
		if (victim < 0) {
			raop_logger_log(server->logger, RAOP_LOG_INFO,
					"Max connections reached");
			return -1;
		}
		http_connection_t *old = &server->connections[victim];
		raop_logger_log(server->logger, RAOP_LOG_INFO,
				"Closing socket %d to make room for socket %d",
				old->socket, fd);
		remove_connection(server, old);
	}
	http_connection_t *slot = NULL;
	for (int i = 0; i < server->max_connections && !slot; i++) {
		if (!server->connections[i].connected)
			slot = &server->connections[i];
	}
	if (!slot)
		return -1;
	void *user_data = server->callbacks.conn_init(
		server->callbacks.opaque, local, local_len, remote, remote_len);
	if (!user_data) {
		raop_logger_log(server->logger, RAOP_LOG_ERR,
				"Error initializing HTTP request handler");
		return -1;
	}
	int waiting = count_from_address(server, remote, remote_len) > 0;
	memset(slot, 0, sizeof(*slot));
	server->open_connections++;
	slot->socket = fd;
	slot->connected = 1;
	slot->user_data = user_data;
	slot->serial = ++server->last_serial;
	memcpy(slot->remote, remote, (size_t)remote_len);
	slot->remote_len = remote_len;
	slot->waiting = waiting;
	slot->idle_since_ms = pavok_now_ms();
	if (waiting)
		raop_logger_log(
			server->logger, RAOP_LOG_INFO,
			"Socket %d waits for the earlier connection from its address",
			fd);
	return 0;
}

/* 1 one handled, 0 none left for now, -1 the listener failed. */
static int accept_client(http_server_t *server)
{
	struct sockaddr_storage remote, local;
	socklen_t remote_len = sizeof(remote), local_len = sizeof(local);

	int fd = accept4(server->listen_v4, (struct sockaddr *)&remote,
			 &remote_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
	if (fd < 0) {
		switch (errno) {
		case EAGAIN:
			return 0;
		case EINTR:
		case ECONNABORTED:
			return 1;
		case EBADF:
		case EINVAL:
		case ENOTSOCK:
		case EFAULT:
			return -1;
		default:
			/* Out of descriptors or memory, or a network error:
			 * the listener rests instead of spinning. */
			raop_logger_log(server->logger, RAOP_LOG_WARNING,
					"Cannot accept a client (error %d)",
					errno);
			server->accept_paused_until_ms =
				pavok_now_ms() + ACCEPT_PAUSE_MS;
			return 0;
		}
	}
	if (getsockname(fd, (struct sockaddr *)&local, &local_len) < 0) {
		shutdown(fd, SHUT_RDWR);
		close(fd);
		return 1;
	}
	raop_logger_log(server->logger, RAOP_LOG_INFO,
			"Accepted %s client on socket %d", "IPv4", fd);

	int llen, rlen;
	const uint8_t *lbytes =
		net_address_bytes((struct sockaddr *)&local, &llen);
	const uint8_t *rbytes =
		net_address_bytes((struct sockaddr *)&remote, &rlen);
	if (add_connection(server, fd, lbytes, llen, rbytes, rlen) < 0) {
		shutdown(fd, SHUT_RDWR);
		close(fd);
	}
	return 1;
}

/* --- requests and answers --------------------------------------------- */

/* Sends what the peer takes now: 1 all sent, 0 the rest must wait, -1 the
 * connection failed. */
static int send_answer(http_server_t *server, http_connection_t *slot)
{
	size_t length;
	const char *data = http_response_get_data(slot->answer, &length);

	while (slot->answer_sent < length) {
		ssize_t n = send(slot->socket, data + slot->answer_sent,
				 length - slot->answer_sent, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return 0;
		if (n <= 0) {
			raop_logger_log(server->logger, RAOP_LOG_INFO,
					"Error in sending data");
			return -1;
		}
		slot->answer_sent += (size_t)n;
		slot->answer_progress_ms = pavok_now_ms();
	}
	http_response_destroy(slot->answer);
	slot->answer = NULL;
	slot->answer_sent = 0;
	return 1;
}

/* Takes the response and starts sending it. -1 when the connection must
 * be removed now. */
static int queue_answer(http_server_t *server, http_connection_t *slot,
			http_response_t *response, int close_after)
{
	if (!http_response_is_complete(response)) {
		http_response_destroy(response);
		return close_after ? -1 : 0;
	}
	slot->answer = response;
	slot->answer_sent = 0;
	slot->answer_progress_ms = pavok_now_ms();
	slot->close_after_answer = close_after;
	int sent = send_answer(server, slot);
	if (sent < 0 || (sent == 1 && close_after))
		return -1;
	return 0;
}

/* Answers a request refused before it was read whole; the connection
 * closes after the answer, as where the request ends is not known. */
static int refuse_and_close(http_server_t *server, http_connection_t *slot,
			    int code, const char *reason)
{
	http_response_t *response =
		http_response_init("RTSP/1.0", code, reason);
	if (!response)
		return -1;
	const char *cseq = http_request_get_header(slot->request, "CSeq");
	if (cseq)
		http_response_add_header(response, "CSeq", cseq);
	http_response_add_header(response, "Connection", "close");
	http_response_finish(response, NULL, 0);
	return queue_answer(server, slot, response, 1);
}

/* Bytes behind a complete request wait until its answer is taken. */
static void hold_bytes(http_connection_t *slot, const char *data, size_t length)
{
	/* Nothing is read while an answer waits, so what is held is the
	 * rest of one read. */
	if (length > sizeof(slot->held) - slot->held_len)
		length = sizeof(slot->held) - slot->held_len;
	memcpy(slot->held + slot->held_len, data, length);
	slot->held_len += length;
}

/*
 * Feeds received bytes to the slot's requests and answers each complete
 * one. Returns -1 when the connection must be removed.
 */
static int handle_bytes(http_server_t *server, http_connection_t *slot,
			const char *data, size_t length)
{
	while (length > 0) {
		if (slot->answer) {
			if (!slot->close_after_answer)
				hold_bytes(slot, data, length);
			return 0;
		}
		if (!slot->request) {
			/* Blank lines between requests start none: they do
			 * not start the request clock either. */
			while (length > 0 && (*data == '\r' || *data == '\n')) {
				data++;
				length--;
			}
			if (length == 0)
				return 0;
			slot->request = http_request_init();
			if (!slot->request)
				return -1;
			slot->request_start_ms = pavok_now_ms();
		}
		size_t used =
			http_request_add_data(slot->request, data, length);
		if (http_request_body_too_large(slot->request)) {
			raop_logger_log(server->logger, RAOP_LOG_WARNING,
					"Request body larger than %d bytes, "
					"closing connection",
					HTTP_REQUEST_MAX_BODY);
			return refuse_and_close(server, slot, 413,
						"Request Entity Too Large");
		}
		if (http_request_has_error(slot->request)) {
			raop_logger_log(
				server->logger, RAOP_LOG_INFO,
				"Error in parsing: %s",
				http_request_get_error_name(slot->request));
			if (http_request_framing_refused(slot->request))
				return refuse_and_close(server, slot, 400,
							"Bad Request");
			return -1;
		}
		if (!http_request_is_complete(slot->request)) {
			raop_logger_log(
				server->logger, RAOP_LOG_DEBUG,
				"Request not complete, waiting for more data...");
			return 0;
		}
		data += used;
		length -= used;

		http_response_t *response = NULL;
		server->callbacks.conn_request(slot->user_data, slot->request,
					       &response);
		http_request_destroy(slot->request);
		slot->request = NULL;
		slot->idle_since_ms = pavok_now_ms();
		if (!response) {
			raop_logger_log(server->logger, RAOP_LOG_INFO,
					"Didn't get response");
			continue;
		}
		int disconnect = http_response_get_disconnect(response);
		if (disconnect)
			raop_logger_log(server->logger, RAOP_LOG_INFO,
					"Disconnecting on software request");
		if (queue_answer(server, slot, response, disconnect) < 0)
			return -1;
	}
	return 0;
}

static void serve_readable(http_server_t *server, http_connection_t *slot,
			   char *buffer)
{
	raop_logger_log(server->logger, RAOP_LOG_DEBUG,
			"Receiving on socket %d", slot->socket);
	ssize_t got = recv(slot->socket, buffer, READ_SIZE, 0);
	if (got < 0 && (errno == EINTR || errno == EAGAIN))
		return;
	if (got <= 0) {
		raop_logger_log(server->logger, RAOP_LOG_INFO,
				"Connection closed for socket %d",
				slot->socket);
		remove_connection(server, slot);
		return;
	}
	if (handle_bytes(server, slot, buffer, (size_t)got) < 0)
		remove_connection(server, slot);
}

static void serve_writable(http_server_t *server, http_connection_t *slot,
			   char *buffer)
{
	int sent = send_answer(server, slot);
	if (sent == 0)
		return;
	if (sent < 0 || slot->close_after_answer) {
		remove_connection(server, slot);
		return;
	}
	size_t length = slot->held_len;
	memcpy(buffer, slot->held, length);
	slot->held_len = 0;
	if (length > 0 && handle_bytes(server, slot, buffer, length) < 0)
		remove_connection(server, slot);
}

/* --- time limits ------------------------------------------------------ */

/* 1 when the time since `since` reached limit_ms; else lowers *wait_ms to
 * what is left. A limit of 0 never expires. */
static int expired(uint64_t now, uint64_t since, int limit_ms, int *wait_ms)
{
	if (limit_ms <= 0)
		return 0;
	if (now - since >= (uint64_t)limit_ms)
		return 1;
	uint64_t left = since + (uint64_t)limit_ms - now;
	if (left < (uint64_t)*wait_ms)
		*wait_ms = (int)left;
	return 0;
}

enum time_up {
	IN_TIME,
	ANSWER_NOT_TAKEN,
	REQUEST_NOT_COMPLETE,
	IDLE,
};

/* Whether a served connection's time is up, and which clock ran out. */
static enum time_up time_up(http_server_t *server, http_connection_t *slot,
			    uint64_t now, int idle_ms, int deadline_ms,
			    int *wait_ms)
{
	if (is_busy(server, slot)) {
		/* Streams run: every clock counts from when they end. */
		slot->idle_since_ms = now;
		slot->request_start_ms = now;
		slot->answer_progress_ms = now;
		return IN_TIME;
	}
	if (slot->answer && expired(now, slot->answer_progress_ms,
				    HTTP_SERVER_SEND_TIMEOUT_MS, wait_ms))
		return ANSWER_NOT_TAKEN;
	if (slot->request)
		return expired(now, slot->request_start_ms, deadline_ms,
			       wait_ms)
			       ? REQUEST_NOT_COMPLETE
			       : IN_TIME;
	return expired(now, slot->idle_since_ms, idle_ms, wait_ms) ? IDLE
								   : IN_TIME;
}

/* Closes the connections whose time is up and returns how long the thread
 * may wait. */
static int check_timers(http_server_t *server)
{
	pthread_mutex_lock(&server->lock);
	int idle_ms = server->idle_timeout_ms;
	int deadline_ms = server->request_deadline_ms;
	pthread_mutex_unlock(&server->lock);

	int wait_ms = POLL_TIMEOUT_MS;
	uint64_t now = pavok_now_ms();
	for (int i = 0; i < server->max_connections; i++) {
		http_connection_t *slot = &server->connections[i];
		if (!slot->connected || slot->waiting)
			continue;
		switch (time_up(server, slot, now, idle_ms, deadline_ms,
				&wait_ms)) {
		case IN_TIME:
			continue;
		case ANSWER_NOT_TAKEN:
			raop_logger_log(
				server->logger, RAOP_LOG_INFO,
				"Peer took no answer bytes for %d ms, closing socket %d",
				HTTP_SERVER_SEND_TIMEOUT_MS, slot->socket);
			break;
		case REQUEST_NOT_COMPLETE:
			raop_logger_log(
				server->logger, RAOP_LOG_INFO,
				"Request not complete within %d ms, closing socket %d",
				deadline_ms, slot->socket);
			break;
		case IDLE:
			raop_logger_log(
				server->logger, RAOP_LOG_INFO,
				"Connection idle for %d ms, closing socket %d",
				idle_ms, slot->socket);
			break;
		}
		remove_connection(server, slot);
	}
	return wait_ms;
}

/* --- the thread ------------------------------------------------------- */

static int is_running(http_server_t *server)
{
	pthread_mutex_lock(&server->lock);
	int running = server->running;
	pthread_mutex_unlock(&server->lock);
	return running;
}

struct wait_set {
	struct pollfd *fds;
	int *slot_of;
	uint64_t *serial_of;
	int count;
	int listen_index;
	int first_connection;
};

/* The wake event, the listener unless it rests, and every served
 * connection: readable, or writable while an answer waits. */
static void build_wait_set(http_server_t *server, struct wait_set *set,
			   int *wait_ms)
{
	int n = 0;
	set->fds[n++] = (struct pollfd){.fd = server->wake, .events = POLLIN};
	set->listen_index = -1;
	uint64_t now = pavok_now_ms();
	if (server->listen_v4 >= 0 && now >= server->accept_paused_until_ms) {
		set->listen_index = n;
		set->fds[n++] = (struct pollfd){.fd = server->listen_v4,
						.events = POLLIN};
	} else if (server->listen_v4 >= 0) {
		uint64_t left = server->accept_paused_until_ms - now;
		if (left < (uint64_t)*wait_ms)
			*wait_ms = (int)left;
	}
	set->first_connection = n;
	for (int i = 0; i < server->max_connections; i++) {
		http_connection_t *slot = &server->connections[i];
		if (!slot->connected || slot->waiting)
			continue;
		set->slot_of[n] = i;
		set->serial_of[n] = slot->serial;
		set->fds[n++] = (struct pollfd){
			.fd = slot->socket,
			.events = slot->answer ? POLLOUT : POLLIN};
	}
	set->count = n;
}

static void *server_thread(void *arg)
{
	http_server_t *server = arg;
	size_t capacity = (size_t)server->max_connections + 2;
	struct wait_set set = {
		.fds = calloc(capacity, sizeof(*set.fds)),
		.slot_of = calloc(capacity, sizeof(*set.slot_of)),
		.serial_of = calloc(capacity, sizeof(*set.serial_of)),
	};
	char buffer[READ_SIZE];

	while (set.fds && set.slot_of && set.serial_of && is_running(server)) {
		/* Before the wait set is built: it may close connections. */
		int wait_ms = check_timers(server);
		build_wait_set(server, &set, &wait_ms);

		int ready = poll(set.fds, (nfds_t)set.count, wait_ms);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready < 0) {
			raop_logger_log(server->logger, RAOP_LOG_INFO,
					"Error in select");
			break;
		}
		if (ready == 0)
			continue;
		if (set.fds[0].revents)
			continue; /* stop: the loop test sees it */

		if (set.listen_index >= 0 &&
		    set.fds[set.listen_index].revents) {
			int accepted = 1;
			for (int i = 0; i < ACCEPT_BURST && accepted > 0; i++)
				accepted = accept_client(server);
			if (accepted < 0)
				break;
		}
		for (int k = set.first_connection; k < set.count; k++) {
			http_connection_t *slot =
				&server->connections[set.slot_of[k]];
			/* Accepting may have replaced the connection polled
			 * here. */
			if (!set.fds[k].revents || !slot->connected ||
			    slot->waiting || slot->serial != set.serial_of[k])
				continue;
			if (slot->answer)
				serve_writable(server, slot, buffer);
			else
				serve_readable(server, slot, buffer);
		}
	}

	for (int i = 0; i < server->max_connections; i++) {
		http_connection_t *slot = &server->connections[i];
		if (!slot->connected)
			continue;
		raop_logger_log(server->logger, RAOP_LOG_INFO,
				"Removing connection for socket %d",
				slot->socket);
		slot->waiting = 1; /* nothing is served any more */
		remove_connection(server, slot);
	}
	if (server->listen_v4 >= 0) {
		shutdown(server->listen_v4, SHUT_RDWR);
		close(server->listen_v4);
		server->listen_v4 = -1;
	}
	free(set.fds);
	free(set.slot_of);
	free(set.serial_of);
	raop_logger_log(server->logger, RAOP_LOG_INFO, "Exiting HTTP thread");
	return NULL;
}

int http_server_start(http_server_t *server, uint16_t *port)
{
	pthread_mutex_lock(&server->lock);
	if (server->running || !server->joined) {
		pthread_mutex_unlock(&server->lock);
		return 0;
	}
	server->listen_v4 = net_open_bound_socket(port, 0, 0);
	if (server->listen_v4 < 0) {
		raop_logger_log(server->logger, RAOP_LOG_ERR,
				"Error initialising socket %d", errno);
		pthread_mutex_unlock(&server->lock);
		return -1;
	}
	if (listen(server->listen_v4, HTTP_SERVER_LISTEN_BACKLOG) < 0) {
		raop_logger_log(server->logger, RAOP_LOG_ERR,
				"Error listening to IPv4 socket");
		close_listeners(server);
		pthread_mutex_unlock(&server->lock);
		return -2;
	}
	/* The thread takes every waiting connection in turn, never waiting
	 * in accept itself. */
	int flags = fcntl(server->listen_v4, F_GETFL);
	server->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (flags < 0 ||
	    fcntl(server->listen_v4, F_SETFL, flags | O_NONBLOCK) < 0 ||
	    server->wake < 0) {
		raop_logger_log(server->logger, RAOP_LOG_ERR,
				"Error initialising socket %d", errno);
		close_listeners(server);
		pthread_mutex_unlock(&server->lock);
		return -1;
	}
	raop_logger_log(server->logger, RAOP_LOG_INFO,
			"Initialized server socket(s)");
	server->running = 1;
	server->joined = 0;
	server->accept_paused_until_ms = 0;
	if (pthread_create(&server->thread, NULL, server_thread, server) != 0) {
		server->running = 0;
		server->joined = 1;
		close_listeners(server);
		pthread_mutex_unlock(&server->lock);
		return -1;
	}
	pthread_mutex_unlock(&server->lock);
	return 1;
}

void http_server_stop(http_server_t *server)
{
	pthread_mutex_lock(&server->lock);
	if (server->joined) {
		pthread_mutex_unlock(&server->lock);
		return;
	}
	server->running = 0;
	uint64_t one = 1;
	if (write(server->wake, &one, sizeof(one)) < 0) {
		/* the poll time-out still ends the wait */
	}
	pthread_mutex_unlock(&server->lock);

	pthread_join(server->thread, NULL);

	pthread_mutex_lock(&server->lock);
	close_listeners(server);
	server->joined = 1;
	pthread_mutex_unlock(&server->lock);
}

int http_server_is_running(http_server_t *server)
{
	pthread_mutex_lock(&server->lock);
	int running = server->running || !server->joined;
	pthread_mutex_unlock(&server->lock);
	return running;
}

void http_server_destroy(http_server_t *server)
{
	if (!server)
		return;
	http_server_stop(server);
	pthread_mutex_destroy(&server->lock);
	free(server->connections);
	free(server);
}
