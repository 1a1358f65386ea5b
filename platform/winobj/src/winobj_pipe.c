/* Named message pipes as AF_UNIX SOCK_SEQPACKET sockets in the user's
 * object folder: the socket type keeps message boundaries, the folder
 * (0700) and the socket file (0600) keep other users out, and both ends
 * check the other's user id, so a socket planted by someone else is never
 * talked to. A blocked accept or read is woken through an eventfd, never by
 * closing a descriptor another thread waits on. */
#define _GNU_SOURCE
#include "winobj_pipe.h"
#include "winobj_mapping.h"
#include "winobj_internal.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

struct winobj_pipe {
	int listen_fd; /* server end: the listening socket, else -1 */
	int fd;        /* the connected socket, or -1 */
	int wake_fd;   /* eventfd, readable once cancelled */
	dev_t dev;     /* the server's socket file, removed at close */
	ino_t ino;
	char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
};

static int pipe_address(const char *name, struct sockaddr_un *addr,
			socklen_t *len)
{
	char path[4096];
	int rc = winobj_object_path("pipe", name, path, sizeof(path));
	if (rc)
		return rc;
	memset(addr, 0, sizeof(*addr));
	addr->sun_family = AF_UNIX;
	size_t n = strlen(path);
	if (n >= sizeof(addr->sun_path))
		return ENAMETOOLONG;
	memcpy(addr->sun_path, path, n + 1);
	*len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n + 1);
	return 0;
}

static winobj_pipe *pipe_new(void)
{
	winobj_pipe *p = calloc(1, sizeof(*p));
	if (!p)
		return NULL;
	p->listen_fd = -1;
	p->fd = -1;
	p->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (p->wake_fd < 0) {
		free(p);
		return NULL;
	}
	return p;
}

static int peer_is_us(int fd)
{
	struct ucred cred;
	socklen_t len = sizeof(cred);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
		return 0;
	return cred.uid == geteuid();
}

/* A socket file whose server is gone: connecting is refused. */
static int stale_socket(const struct sockaddr_un *addr, socklen_t len)
{
	struct stat st;
	if (lstat(addr->sun_path, &st) != 0 || !S_ISSOCK(st.st_mode) ||
	    st.st_uid != geteuid())
		return 0;
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return 0;
	int refused = connect(fd, (const struct sockaddr *)addr, len) != 0 &&
		      errno == ECONNREFUSED;
	close(fd);
	return refused;
}

/* The address of the pipe `name` and a handle with a socket for one end:
 * its listening socket (server) or its connecting one. */
static int pipe_start(const char *name, int server, struct sockaddr_un *addr,
		      socklen_t *len, winobj_pipe **out)
{
	int rc = pipe_address(name, addr, len);
	if (rc)
		return rc;
	winobj_pipe *p = pipe_new();
	if (!p)
		return ENOMEM;
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		rc = errno;
		winobj_pipe_close(p);
		return rc;
	}
	*(server ? &p->listen_fd : &p->fd) = fd;
	*out = p;
	return 0;
}

int winobj_pipe_create(const char *name, winobj_pipe **out)
{
	struct sockaddr_un addr;
	socklen_t len;
	winobj_pipe *p = NULL;
	int rc = pipe_start(name, 1, &addr, &len, &p);
	if (rc)
		return rc;
	if (bind(p->listen_fd, (struct sockaddr *)&addr, len) != 0) {
		rc = errno;
		if (rc != EADDRINUSE || !stale_socket(&addr, len))
			goto fail;
		unlink(addr.sun_path);
		if (bind(p->listen_fd, (struct sockaddr *)&addr, len) != 0) {
			rc = errno;
			goto fail;
		}
	}
	struct stat st;
	if (chmod(addr.sun_path, 0600) != 0 || lstat(addr.sun_path, &st) != 0) {
		rc = errno;
		unlink(addr.sun_path);
		goto fail;
	}
	p->dev = st.st_dev;
	p->ino = st.st_ino;
	memcpy(p->path, addr.sun_path, sizeof(p->path));
	if (listen(p->listen_fd, 1) != 0) {
		rc = errno;
		goto fail;
	}
	*out = p;
	return 0;
fail:
	winobj_pipe_close(p);
	return rc;
}

/* Waits until fd is ready for `events` or the pipe is cancelled. */
static int wait_ready(winobj_pipe *p, int fd, short events, int timeout_ms)
{
	uint64_t deadline =
		winobj_now_ms() + (uint64_t)(timeout_ms > 0 ? timeout_ms : 0);
	for (;;) {
		struct pollfd fds[2] = {{.fd = fd, .events = events},
					{.fd = p->wake_fd, .events = POLLIN}};
		int wait = -1;
		if (timeout_ms >= 0) {
			uint64_t now = winobj_now_ms();
			wait = now >= deadline ? 0 : (int)(deadline - now);
		}
		int n = poll(fds, 2, wait);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		if (fds[1].revents)
			return ECANCELED;
		if (n == 0)
			return ETIMEDOUT;
		if (fds[0].revents)
			return 0;
	}
}

int winobj_pipe_accept(winobj_pipe *p, int timeout_ms)
{
	if (!p || p->listen_fd < 0 || p->fd >= 0)
		return EINVAL;
	for (;;) {
		int rc = wait_ready(p, p->listen_fd, POLLIN, timeout_ms);
		if (rc)
			return rc;
		int fd = accept4(p->listen_fd, NULL, NULL, SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR || errno == EAGAIN ||
			    errno == ECONNABORTED)
				continue;
			return errno;
		}
		if (peer_is_us(fd)) {
			p->fd = fd;
			return 0;
		}
		close(fd);
	}
}

int winobj_pipe_open(const char *name, winobj_pipe **out)
{
	struct sockaddr_un addr;
	socklen_t len;
	winobj_pipe *p = NULL;
	int rc = pipe_start(name, 0, &addr, &len, &p);
	if (rc)
		return rc;
	while (connect(p->fd, (struct sockaddr *)&addr, len) != 0) {
		if (errno != EINTR) {
			rc = errno;
			goto fail;
		}
	}
	if (!peer_is_us(p->fd)) {
		rc = EACCES;
		goto fail;
	}
	*out = p;
	return 0;
fail:
	winobj_pipe_close(p);
	return rc;
}

int winobj_pipe_read(winobj_pipe *p, void *buf, size_t size, size_t *length,
		     int timeout_ms)
{
	*length = 0;
	if (!p || p->fd < 0)
		return EPIPE;
	for (;;) {
		int rc = wait_ready(p, p->fd, POLLIN, timeout_ms);
		if (rc)
			return rc;
		struct iovec iov = {.iov_base = buf, .iov_len = size};
		struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1};
		ssize_t n = recvmsg(p->fd, &msg, MSG_DONTWAIT);
		if (n < 0) {
			if (errno == EINTR || errno == EAGAIN)
				continue;
			return errno == ECONNRESET ? EPIPE : errno;
		}
		/* Writers send no empty messages: 0 is the end of the pipe. */
		if (n == 0)
			return EPIPE;
		*length = (size_t)n;
		return (msg.msg_flags & MSG_TRUNC) ? EMSGSIZE : 0;
	}
}

int winobj_pipe_write(winobj_pipe *p, const void *buf, size_t length, int wait)
{
	if (!p || !buf || length == 0 || length > WINOBJ_PIPE_MAX_MESSAGE)
		return EINVAL;
	if (p->fd < 0)
		return EPIPE;
	int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
	for (;;) {
		ssize_t n = send(p->fd, buf, length, flags);
		if (n >= 0)
			return 0;
		if (errno == EINTR)
			continue;
		if (errno == EWOULDBLOCK)
			return EAGAIN;
		return errno == ECONNRESET || errno == ENOTCONN ? EPIPE : errno;
	}
}

void winobj_pipe_cancel(winobj_pipe *p)
{
	if (!p)
		return;
	uint64_t one = 1;
	ssize_t n = write(p->wake_fd, &one, sizeof(one));
	(void)n; /* a full counter is cancelled already */
}

void winobj_pipe_close(winobj_pipe *p)
{
	if (!p)
		return;
	if (p->fd >= 0)
		close(p->fd);
	if (p->listen_fd >= 0) {
		struct stat st;
		if (p->ino && lstat(p->path, &st) == 0 && st.st_dev == p->dev &&
		    st.st_ino == p->ino)
			unlink(p->path);
		close(p->listen_fd);
	}
	close(p->wake_fd);
	free(p);
}
