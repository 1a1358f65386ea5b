/*
 * The reverse connection: a thread keeps connecting to the phone's
 * address and port, greets the phone application there with the token
 * ("====%s====") and serves the connection itself once the answer holds
 * it. A new address or port ends the connection in progress.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pavok/clock.h"
#include "rtmpsvr_server.h"

#define DEFAULT_REVERSE_PORT 1937
#define REVERSE_CONNECT_WAIT_MS 2000
#define REVERSE_RETRY_MS 200
#define REVERSE_SOCKET_RETRY_MS 100
/* A greeting answer is read at most 25 bytes at a time, and at most three times, within the
   greeting time-out. */
#define GREETING_READ_SIZE 25
#define GREETING_MAX_READS 3
/* Holds 49 characters and the NUL; the address setter compares and stores at most that many. */
#define REVERSE_ADDRESS_SIZE 50

/* guards the reverse target and the reverse socket */
static pthread_mutex_t reverse_mutex = PTHREAD_MUTEX_INITIALIZER;
static int reverse_port = DEFAULT_REVERSE_PORT;
static char reverse_address[REVERSE_ADDRESS_SIZE] = "127.0.0.1";
/* Raised on every change of address or port. reverse_connect notes it before connecting and
   publishes its socket only if it is still the same, so a connect begun for the old target is
   thrown away. */
static unsigned reverse_generation;
/* The socket of the reverse connection in progress, or -1. The setters and the stop path shut it
   down under reverse_mutex; only the reverse thread closes it. */
static int initiativeSocketFD = -1;
/* Counts the reverse thread's attempts from 1. Attempts 1, 11, 21 and so on log their progress. */
static atomic_uint try_count;

static void clear_initiative_socket(int fd)
{
	pthread_mutex_lock(&reverse_mutex);
	/* The slot is emptied before the close, so no shutdown under the lock can reach a descriptor
	   number that a later open has reused. */
	if (initiativeSocketFD == fd)
		initiativeSocketFD = -1;
	pthread_mutex_unlock(&reverse_mutex);
	close(fd);
}

/* Connects to the reverse target; the socket, or -1. */
static int reverse_connect(struct rtmp_server *server, unsigned *generation)
{
	/* Address and port are copied under the lock, so one connect uses a pair that was set
	   together. */
	char address[REVERSE_ADDRESS_SIZE];
	int port;
	pthread_mutex_lock(&reverse_mutex);
	memcpy(address, reverse_address, sizeof(address));
	port = reverse_port;
	*generation = reverse_generation;
	pthread_mutex_unlock(&reverse_mutex);

	/* Non-blocking, so the connect can be bounded by REVERSE_CONNECT_WAIT_MS through
	   rtmpsvr_wait_socket, which also gives up when the server stops. */
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0) {
		RTMP_LOG(RTMP_LOGDEBUG, "socket create error: error = %d ",
			 errno);
		rtmpsvr_sleep_ms(REVERSE_SOCKET_RETRY_MS);
		return -1;
	}

	struct sockaddr_in addr = {.sin_family = AF_INET,
				   .sin_port = htons((uint16_t)port)};
	int rc = -1;
	/* An address that does not parse gets EINVAL and takes the failed-connect path below. */
	if (inet_pton(AF_INET, address, &addr.sin_addr) == 1)
		rc = connect(fd, (struct sockaddr *)&addr, sizeof(addr));
	else
		errno = EINVAL;
	if (rc != 0 && errno != EINPROGRESS)
		RTMP_LOG(RTMP_LOGDEBUG,
			 "rtmpsvr_reverse_thread 2 connect with result: %ld\n",
			 (long)errno);

	/* A connect that is still in progress counts as no error for now. It is settled by waiting for
	   writability and then reading SO_ERROR; no writability within 2000 ms becomes ETIMEDOUT. */
	int err = rc == 0 || errno == EINPROGRESS ? 0 : errno;
	if (!err && rc != 0) {
		if (rtmpsvr_wait_socket(server, fd, POLLOUT,
					REVERSE_CONNECT_WAIT_MS) <= 0) {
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
		/* The pause keeps a target that refuses from being retried in a tight loop. */
		rtmpsvr_sleep_ms(REVERSE_RETRY_MS);
		return -1;
	}
	/* Blocking again for the greeting's recv and for the served connection. */
	rtmpsvr_set_blocking(fd, true);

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
	/* A short send counts as a failed greeting. */
	if (sent != len)
		return false;

	char answer[1024] = {0};
	size_t have = 0;
	bool greeted = false;
	int reads = 0;
	const int64_t deadline = pavok_now_ms() + s->greeting_timeout_ms;
	while (reads < GREETING_MAX_READS && !rtmpsvr_stop_requested(server)) {
		if (logging)
			RTMP_LOG(RTMP_LOGINFO,
				 "Connect to Phone,tryCount=%d,tryReadCount=%d",
				 attempt, reads);
		int64_t left = deadline - pavok_now_ms();
		if (left <= 0 ||
		    rtmpsvr_wait_socket(server, fd, POLLIN, (int)left) <= 0) {
			RTMP_LOG(RTMP_LOGWARNING,
				 "no answer to the greeting within %d ms",
				 s->greeting_timeout_ms);
			break;
		}
		/* Each read takes at most 25 bytes and never the buffer's last byte, so the answer stays
		   NUL-terminated for the %s log. */
		size_t want = sizeof(answer) - 1 - have;
		if (want > GREETING_READ_SIZE)
			want = GREETING_READ_SIZE;
		ssize_t n = recv(fd, answer + have, want, 0);
		reads++;
		if (n <= 0) {
			reads++;
			rtmpsvr_sleep_ms(100);
			continue;
		}
		have += (size_t)n;
		RTMP_LOG(RTMP_LOGWARNING,
			 "Connect to Phone len: %d , buf: %s \n", (int)n,
			 answer);
		/* Searches everything received so far, so a token split across reads still counts. For
		   example, 10 bytes in the first read and 15 in the second are matched as 25. */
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

void *rtmpsvr_reverse_thread(void *arg)
{
	struct rtmp_server *server = arg;
	pthread_setname_np(pthread_self(), "rtmp_reverse");

	while (!rtmpsvr_stop_requested(server)) {
		unsigned attempt = atomic_fetch_add(&try_count, 1) + 1;
		bool logging = attempt % 10 == 1;

		/* While a connection publishes, this thread waits here instead of connecting; if one
		   published meanwhile, the loop starts over. */
		if (rtmpsvr_wait_while_serving(server))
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
			rtmpsvr_sleep_ms(REVERSE_RETRY_MS);
			continue;
		}

		RTMP_LOG(RTMP_LOGDEBUG, "Connect to Phone reverse Socket OK!");
		/* It takes the publishing turn when it publishes, as an
		 * accepted connection does. */
		rtmpsvr_serve_connection(server, fd, SERVED_REVERSE, NULL);
		RTMP_LOG(
			RTMP_LOGDEBUG,
			"Connect to Phone  reverse socket finish! server->state=%d",
			atomic_load(&server->state));
		/* rtmpsvr_serve_connection leaves fd to its caller; here it is unpublished and closed. */
		clear_initiative_socket(fd);
	}
	return NULL;
}

/* Ends the reverse connection in progress, if any; reverse_mutex held. */
static void end_reverse_connection(const char *caller)
{
	/* Only a shutdown, not a close: it wakes the serving thread's reads, and that thread closes
	   the socket through clear_initiative_socket. */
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
	/* The bump below happens only when the address really differs, so setting the same address
	   again leaves a connection in progress alone. */
	if (strncmp(address, reverse_address, REVERSE_ADDRESS_SIZE - 1) != 0) {
		RTMP_LOG(
			RTMP_LOGERROR,
			"setRtmpInitiativeConnectPhoneIpAdd close socket, initiativeSocketFD=%d,old add=%s,new add=%s",
			initiativeSocketFD, reverse_address, address);
		end_reverse_connection(__func__);
		/* Raised under the lock, so a connect in flight sees the change before it publishes its
		   socket. */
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
	/* A changed port ends the connection and raises the generation, just as a changed address
	   does. */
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

/* The server stops: wakes the reverse connection's reads; its thread
 * closes the socket. */
void rtmpsvr_shut_reverse_connection(void)
{
	pthread_mutex_lock(&reverse_mutex);
	/* Unlike the setters, this leaves the generation as it is: the reverse thread notices the stop
	   itself. */
	if (initiativeSocketFD != -1 &&
	    shutdown(initiativeSocketFD, SHUT_RDWR) != 0)
		RTMP_LOG(RTMP_LOGERROR,
			 "Failed to 1 close listening socket, error %d", errno);
	pthread_mutex_unlock(&reverse_mutex);
}
