#define _GNU_SOURCE /* accept4 */

#include "http_server.h"

#include "netutils.h"

#include <errno.h>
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

typedef struct http_connection {
	int connected;
	int socket;
	void *user_data;
	http_request_t *request;
	uint64_t last_activity_ms;
} http_connection_t;

struct http_server {
	raop_logger_t *logger;
	http_server_callbacks_t callbacks;
	int max_connections;
	int open_connections;
	http_connection_t *connections;
	int running;
	int joined;
	int idle_timeout_ms;
	pthread_t thread;
	pthread_mutex_t lock;
	int listen_v4;
	int wake; /* eventfd: stop interrupts the thread's wait */
};

static uint64_t now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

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

static int add_connection(http_server_t *server, int fd, const uint8_t *local,
			  int local_len, const uint8_t *remote, int remote_len)
{
	http_connection_t *slot = NULL;

	for (int i = 0; i < server->max_connections; i++) {
		if (!server->connections[i].connected) {
			slot = &server->connections[i];
			break;
		}
	}
	if (!slot) {
		raop_logger_log(server->logger, RAOP_LOG_INFO,
				"Max connections reached");
		return -1;
	}
	void *user_data = server->callbacks.conn_init(
		server->callbacks.opaque, local, local_len, remote, remote_len);
	if (!user_data) {
		raop_logger_log(server->logger, RAOP_LOG_ERR,
				"Error initializing HTTP request handler");
		return -1;
	}
	server->open_connections++;
	slot->socket = fd;
	slot->connected = 1;
	slot->user_data = user_data;
	slot->request = NULL;
	slot->last_activity_ms = now_ms();
	return 0;
}

static void remove_connection(http_server_t *server, http_connection_t *slot)
{
	http_request_destroy(slot->request);
	slot->request = NULL;
	server->callbacks.conn_destroy(slot->user_data);
	slot->user_data = NULL;
	shutdown(slot->socket, SHUT_WR);
	close(slot->socket);
	slot->socket = -1;
	slot->connected = 0;
	server->open_connections--;
}

/* 1 accepted, 0 go on without it, -1 the listener failed. */
static int accept_client(http_server_t *server, int listener)
{
	struct sockaddr_storage remote, local;
	socklen_t remote_len = sizeof(remote), local_len = sizeof(local);

	int fd = accept4(listener, (struct sockaddr *)&remote, &remote_len,
			 SOCK_CLOEXEC);
	if (fd < 0)
		return errno == EINTR || errno == ECONNABORTED ? 0 : -1;
	if (getsockname(fd, (struct sockaddr *)&local, &local_len) < 0) {
		shutdown(fd, SHUT_RDWR);
		close(fd);
		return 0;
	}
	raop_logger_log(server->logger, RAOP_LOG_INFO,
			"Accepted %s client on socket %d", "IPv4", fd);

	/* A peer that stops taking answers must not hold the thread. */
	struct timeval tv = {HTTP_SERVER_SEND_TIMEOUT_MS / 1000,
			     (HTTP_SERVER_SEND_TIMEOUT_MS % 1000) * 1000};
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

	int llen, rlen;
	const uint8_t *lbytes =
		net_address_bytes((struct sockaddr *)&local, &llen);
	const uint8_t *rbytes =
		net_address_bytes((struct sockaddr *)&remote, &rlen);
	if (add_connection(server, fd, lbytes, llen, rbytes, rlen) < 0) {
		shutdown(fd, SHUT_RDWR);
		close(fd);
		return 0;
	}
	return 1;
}

static int send_all(http_server_t *server, int fd, const char *data,
		    size_t length)
{
	while (length > 0) {
		ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			raop_logger_log(server->logger, RAOP_LOG_INFO,
					"Error in sending data");
			return -1;
		}
		data += n;
		length -= (size_t)n;
	}
	return 0;
}

/* Answers a request refused for the size of its body; the connection
 * closes after it. */
static void refuse_large_body(http_server_t *server, http_connection_t *slot)
{
	raop_logger_log(server->logger, RAOP_LOG_WARNING,
			"Request body larger than %d bytes, closing connection",
			HTTP_REQUEST_MAX_BODY);
	http_response_t *response =
		http_response_init("RTSP/1.0", 413, "Request Entity Too Large");
	if (!response)
		return;
	const char *cseq = http_request_get_header(slot->request, "CSeq");
	if (cseq)
		http_response_add_header(response, "CSeq", cseq);
	http_response_add_header(response, "Connection", "close");
	http_response_finish(response, NULL, 0);
	if (http_response_is_complete(response)) {
		size_t length;
		const char *data = http_response_get_data(response, &length);
		send_all(server, slot->socket, data, length);
	}
	http_response_destroy(response);
}

/*
 * Feeds received bytes to the slot's requests and answers each complete
 * one. Returns -1 when the connection must be removed.
 */
static int handle_bytes(http_server_t *server, http_connection_t *slot,
			const char *data, size_t length)
{
	while (length > 0) {
		if (!slot->request) {
			slot->request = http_request_init();
			if (!slot->request)
				return -1;
		}
		size_t used =
			http_request_add_data(slot->request, data, length);
		if (http_request_body_too_large(slot->request)) {
			refuse_large_body(server, slot);
			return -1;
		}
		if (http_request_has_error(slot->request)) {
			raop_logger_log(
				server->logger, RAOP_LOG_INFO,
				"Error in parsing: %s",
				http_request_get_error_name(slot->request));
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
		if (!response) {
			raop_logger_log(server->logger, RAOP_LOG_INFO,
					"Didn't get response");
			continue;
		}
		int disconnect = http_response_get_disconnect(response);
		if (http_response_is_complete(response)) {
			size_t out_len;
			const char *out =
				http_response_get_data(response, &out_len);
			send_all(server, slot->socket, out, out_len);
		}
		http_response_destroy(response);
		if (disconnect) {
			raop_logger_log(server->logger, RAOP_LOG_INFO,
					"Disconnecting on software request");
			return -1;
		}
	}
	return 0;
}

static int is_running(http_server_t *server)
{
	pthread_mutex_lock(&server->lock);
	int running = server->running;
	pthread_mutex_unlock(&server->lock);
	return running;
}

/* Closes idle connections and returns how long the thread may wait. */
static int check_idle(http_server_t *server)
{
	pthread_mutex_lock(&server->lock);
	int timeout = server->idle_timeout_ms;
	pthread_mutex_unlock(&server->lock);

	int wait_ms = POLL_TIMEOUT_MS;
	if (timeout <= 0)
		return wait_ms;
	uint64_t now = now_ms();
	for (int i = 0; i < server->max_connections; i++) {
		http_connection_t *slot = &server->connections[i];
		if (!slot->connected)
			continue;
		if (server->callbacks.conn_is_busy &&
		    server->callbacks.conn_is_busy(slot->user_data)) {
			/* Streams run: the idle time counts from when they
			 * end. */
			slot->last_activity_ms = now;
		} else if (now - slot->last_activity_ms >= (uint64_t)timeout) {
			raop_logger_log(
				server->logger, RAOP_LOG_INFO,
				"Connection idle for %d ms, closing socket %d",
				timeout, slot->socket);
			remove_connection(server, slot);
			continue;
		}
		uint64_t left =
			slot->last_activity_ms + (uint64_t)timeout - now;
		if (left < (uint64_t)wait_ms)
			wait_ms = (int)left;
	}
	return wait_ms;
}

static void *server_thread(void *arg)
{
	http_server_t *server = arg;
	int count = server->max_connections + 2;
	struct pollfd *fds = calloc((size_t)count, sizeof(*fds));
	int *slot_of = calloc((size_t)count, sizeof(*slot_of));
	char buffer[READ_SIZE];

	while (fds && slot_of && is_running(server)) {
		/* Before the wait set is built: it may close connections. */
		int wait_ms = check_idle(server);
		int n = 0;
		fds[n++] =
			(struct pollfd){.fd = server->wake, .events = POLLIN};
		int listen_index = -1;
		if (server->open_connections < server->max_connections &&
		    server->listen_v4 >= 0) {
			listen_index = n;
			fds[n++] = (struct pollfd){.fd = server->listen_v4,
						   .events = POLLIN};
		}
		int first_conn = n;
		for (int i = 0; i < server->max_connections; i++) {
			if (!server->connections[i].connected)
				continue;
			slot_of[n] = i;
			fds[n++] = (struct pollfd){
				.fd = server->connections[i].socket,
				.events = POLLIN};
		}

		int ready = poll(fds, (nfds_t)n, wait_ms);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready < 0) {
			raop_logger_log(server->logger, RAOP_LOG_INFO,
					"Error in select");
			break;
		}
		if (ready == 0)
			continue;
		if (fds[0].revents)
			continue; /* stop: the loop test sees it */

		if (listen_index >= 0 && fds[listen_index].revents) {
			if (accept_client(server, server->listen_v4) < 0)
				break;
		}
		for (int k = first_conn; k < n; k++) {
			http_connection_t *slot =
				&server->connections[slot_of[k]];
			if (!fds[k].revents || !slot->connected ||
			    slot->socket != fds[k].fd)
				continue;
			raop_logger_log(server->logger, RAOP_LOG_DEBUG,
					"Receiving on socket %d", slot->socket);
			ssize_t got =
				recv(slot->socket, buffer, sizeof(buffer), 0);
			if (got < 0 && errno == EINTR)
				continue;
			if (got <= 0) {
				raop_logger_log(
					server->logger, RAOP_LOG_INFO,
					"Connection closed for socket %d",
					slot->socket);
				remove_connection(server, slot);
				continue;
			}
			if (handle_bytes(server, slot, buffer, (size_t)got) <
			    0) {
				remove_connection(server, slot);
				continue;
			}
			/* Idle time counts from the last answer: working on a
			 * request is not idleness. */
			slot->last_activity_ms = now_ms();
		}
	}

	for (int i = 0; i < server->max_connections; i++) {
		http_connection_t *slot = &server->connections[i];
		if (!slot->connected)
			continue;
		raop_logger_log(server->logger, RAOP_LOG_INFO,
				"Removing connection for socket %d",
				slot->socket);
		remove_connection(server, slot);
	}
	if (server->listen_v4 >= 0) {
		shutdown(server->listen_v4, SHUT_RDWR);
		close(server->listen_v4);
		server->listen_v4 = -1;
	}
	free(fds);
	free(slot_of);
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
	if (listen(server->listen_v4, 5) < 0) {
		raop_logger_log(server->logger, RAOP_LOG_ERR,
				"Error listening to IPv4 socket");
		close_listeners(server);
		pthread_mutex_unlock(&server->lock);
		return -2;
	}
	server->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (server->wake < 0) {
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
