/*
 * Socket helpers of the server's threads: each wait is cut into slices so
 * that a stop is noticed within one.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>

#include "pavok/clock.h"
#include "rtmpsvr_server.h"

void rtmpsvr_sleep_ms(int ms)
{
	struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
		;
}

void rtmpsvr_set_blocking(int fd, bool blocking)
{
	int flags = fcntl(fd, F_GETFL, 0);
	if (flags < 0)
		return;
	flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
	fcntl(fd, F_SETFL, flags);
}

/* Waits for the events in slices, giving up when the server stops: > 0
 * ready, 0 nothing within the time, < 0 failed. */
int rtmpsvr_wait_socket(struct rtmp_server *server, int fd, short events,
			int ms)
{
	const int64_t deadline = pavok_now_ms() + ms;
	for (;;) {
		if (rtmpsvr_stop_requested(server))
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

int rtmpsvr_unread_bytes(int fd)
{
	int n = 0;
	return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}
