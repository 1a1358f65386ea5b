/* Events. A named event is a FIFO in the user's object folder, signalled
 * while it holds at least one byte; an event of this process alone is an
 * eventfd, signalled while its count is not 0. Both are waited for with
 * poll(), so one wait can take several of either kind. */
#include "winobj.h"
#include "winobj_internal.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

struct winobj_event {
	int fd;
	int manual;
	int named;
	char path[PATH_MAX];
};

static int set_fd(int fd)
{
	unsigned char one = 1;
	if (write(fd, &one, 1) == 1 || errno == EAGAIN)
		return 0; /* a full FIFO is signalled all the same */
	return errno;
}

static int init_set(int fd, void *arg)
{
	(void)arg;
	return set_fd(fd);
}

int winobj_event_create(const char *name, int manual_reset, int initially_set,
			winobj_event **out)
{
	if (!out)
		return EINVAL;
	*out = NULL;
	winobj_event *e = calloc(1, sizeof(*e));
	if (!e)
		return ENOMEM;
	e->fd = -1;
	e->manual = manual_reset != 0;
	int rc = 0;
	if (name) {
		e->named = 1;
		rc = winobj_object_path("evt", name, e->path, sizeof(e->path));
		int fresh = 0;
		if (!rc)
			rc = winobj_holder_open(e->path, 1,
						initially_set ? init_set : NULL,
						NULL, &e->fd, &fresh);
	} else {
		e->fd = eventfd(initially_set ? 1 : 0,
				EFD_NONBLOCK | EFD_CLOEXEC);
		if (e->fd < 0)
			rc = errno;
	}
	if (rc) {
		winobj_event_close(e);
		return rc;
	}
	*out = e;
	return 0;
}

int winobj_event_set(winobj_event *e)
{
	if (!e)
		return EINVAL;
	if (e->named) {
		/* Keep the FIFO at one byte when nobody races us. */
		int queued = 0;
		if (ioctl(e->fd, FIONREAD, &queued) == 0 && queued > 0)
			return 0;
		return set_fd(e->fd);
	}
	uint64_t one = 1;
	if (write(e->fd, &one, sizeof(one)) == sizeof(one) || errno == EAGAIN)
		return 0;
	return errno;
}

/* Empties the event; true when it was signalled. */
static int drain(winobj_event *e)
{
	int got = 0;
	if (!e->named) {
		uint64_t count;
		return read(e->fd, &count, sizeof(count)) == sizeof(count);
	}
	unsigned char buf[256];
	for (;;) {
		ssize_t n = read(e->fd, buf, sizeof(buf));
		if (n > 0) {
			got = 1;
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		return got;
	}
}

int winobj_event_reset(winobj_event *e)
{
	if (!e)
		return EINVAL;
	drain(e);
	return 0;
}

/* After poll() saw the event readable: whether this wait is satisfied. An
 * automatic-reset event is taken by the one waiter whose read empties it;
 * a waiter that finds it empty lost the race and waits on. */
static int take(winobj_event *e)
{
	return e->manual ? 1 : drain(e);
}

uint32_t winobj_wait_any(winobj_event *const *events, uint32_t count,
			 uint32_t timeout_ms)
{
	if (!events || count == 0 || count > WINOBJ_MAX_WAIT)
		return WINOBJ_WAIT_FAILED;
	struct pollfd fds[WINOBJ_MAX_WAIT];
	for (uint32_t i = 0; i < count; i++) {
		if (!events[i])
			return WINOBJ_WAIT_FAILED;
		fds[i].fd = events[i]->fd;
		fds[i].events = POLLIN;
	}
	uint64_t deadline = winobj_now_ms() + timeout_ms;
	for (;;) {
		int wait_ms = -1;
		if (timeout_ms != WINOBJ_INFINITE) {
			uint64_t now = winobj_now_ms();
			uint64_t left = now < deadline ? deadline - now : 0;
			wait_ms = left > INT_MAX ? INT_MAX : (int)left;
		}
		for (uint32_t i = 0; i < count; i++)
			fds[i].revents = 0;
		int n = poll(fds, count, wait_ms);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return WINOBJ_WAIT_FAILED;
		}
		for (uint32_t i = 0; i < count && n > 0; i++) {
			if (fds[i].revents & (POLLNVAL | POLLERR))
				return WINOBJ_WAIT_FAILED;
			if ((fds[i].revents & POLLIN) && take(events[i]))
				return WINOBJ_WAIT_OBJECT_0 + i;
		}
		if (n == 0 && wait_ms == 0)
			return WINOBJ_WAIT_TIMEOUT;
	}
}

uint32_t winobj_event_wait(winobj_event *e, uint32_t timeout_ms)
{
	return winobj_wait_any(&e, 1, timeout_ms);
}

uint32_t winobj_signal_and_wait(winobj_event *signal, winobj_event *wait,
				uint32_t timeout_ms)
{
	if (!signal || !wait || winobj_event_set(signal) != 0)
		return WINOBJ_WAIT_FAILED;
	return winobj_event_wait(wait, timeout_ms);
}

void winobj_event_close(winobj_event *e)
{
	if (!e)
		return;
	if (e->named)
		winobj_holder_close(e->path, e->fd);
	else if (e->fd >= 0)
		close(e->fd);
	free(e);
}
