/* Named mutexes: an exclusive flock on the mutex's file gives ownership
 * between handles; a word in the file tells the next owner whether the last
 * one gave it back. Threads sharing one handle are kept apart in-process. */
#include "winobj.h"
#include "winobj_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* How often a waiter with a time-out tries the lock again. */
#define RETRY_NS 1000000L

/* The flock keeps separate handles apart. flock locks belong to the open file description, so a
   second thread of the same handle would get the lock at once. The threads of one handle therefore
   queue on lock and freed instead. */
struct winobj_mutex {
	int fd;
	pthread_mutex_t lock; /* guards the fields below */
	pthread_cond_t freed;
	int claimed; /* a thread of this handle owns it or is taking it */
	pthread_t owner;
	/* The recursive path checks for depth above 0, so a thread counts as owner only after the file
	   lock is really held. */
	unsigned depth; /* 0 while the owner is still taking the file lock */
};

int winobj_mutex_create(const char *name, winobj_mutex **out)
{
	if (!out)
		return EINVAL;
	*out = NULL;
	char path[PATH_MAX];
	int rc = winobj_object_path("mtx", name, path, sizeof(path));
	if (rc)
		return rc;
	/* The file is opened without the shared-flock lifetime of other objects. It is never removed,
	   so the word in it outlives every handle. */
	int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return errno;
	struct stat st;
	if (fstat(fd, &st) != 0)
		rc = errno;
	else if (!S_ISREG(st.st_mode))
		rc = EEXIST;
	else if (st.st_uid != geteuid())
		rc = EACCES;
	winobj_mutex *m = rc ? NULL : calloc(1, sizeof(*m));
	if (!rc && !m)
		rc = ENOMEM;
	if (rc) {
		close(fd);
		return rc;
	}
	m->fd = fd;
	pthread_condattr_t ca;
	pthread_condattr_init(&ca);
	/* The condition variable uses the monotonic clock so the deadline from deadline_of can be
	   passed to pthread_cond_timedwait. */
	pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
	pthread_cond_init(&m->freed, &ca);
	pthread_condattr_destroy(&ca);
	pthread_mutex_init(&m->lock, NULL);
	*out = m;
	return 0;
}

static struct timespec deadline_of(uint32_t timeout_ms)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	ts.tv_sec += timeout_ms / 1000;
	/* Example: 5.9 s plus 250 ms gives tv_nsec 1,150,000,000, which carries to 6 s and 150,000,000
	   ns. */
	ts.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
	if (ts.tv_nsec >= 1000000000L) {
		ts.tv_sec++;
		ts.tv_nsec -= 1000000000L;
	}
	return ts;
}

static int passed(const struct timespec *deadline)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec > deadline->tv_sec ||
	       (now.tv_sec == deadline->tv_sec &&
		now.tv_nsec >= deadline->tv_nsec);
}

/* Takes the file lock: 0, ETIMEDOUT or an errno value. */
static int lock_file(int fd, uint32_t timeout_ms,
		     const struct timespec *deadline)
{
	if (timeout_ms == WINOBJ_INFINITE) {
		while (flock(fd, LOCK_EX) != 0) {
			if (errno != EINTR)
				return errno;
		}
		return 0;
	}
	/* A finite wait retries the non-blocking lock every RETRY_NS (1 ms) until the shared deadline
	   passes. */
	for (;;) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			return 0;
		if (errno != EWOULDBLOCK && errno != EINTR)
			return errno;
		if (passed(deadline))
			return ETIMEDOUT;
		struct timespec pause = {0, RETRY_NS};
		nanosleep(&pause, NULL);
	}
}

static void unclaim(winobj_mutex *m)
{
	m->claimed = 0;
	m->depth = 0;
	pthread_cond_broadcast(&m->freed);
}

uint32_t winobj_mutex_wait(winobj_mutex *m, uint32_t timeout_ms)
{
	if (!m)
		return WINOBJ_WAIT_FAILED;
	struct timespec deadline = deadline_of(timeout_ms);
	pthread_t self = pthread_self();

	pthread_mutex_lock(&m->lock);
	if (m->claimed && m->depth > 0 && pthread_equal(m->owner, self)) {
		m->depth++;
		pthread_mutex_unlock(&m->lock);
		return WINOBJ_WAIT_OBJECT_0;
	}
	while (m->claimed) {
		int rc = timeout_ms == WINOBJ_INFINITE
				 ? pthread_cond_wait(&m->freed, &m->lock)
				 : pthread_cond_timedwait(&m->freed, &m->lock,
							  &deadline);
		if (rc == ETIMEDOUT) {
			pthread_mutex_unlock(&m->lock);
			return WINOBJ_WAIT_TIMEOUT;
		}
	}
	/* The claim is set before the lock is dropped, so other threads of this handle wait on freed
	   while this one takes the file lock. */
	m->claimed = 1;
	m->owner = self;
	m->depth = 0;
	pthread_mutex_unlock(&m->lock);

	int rc = lock_file(m->fd, timeout_ms, &deadline);
	/* The word holds the last owner's pid until a release writes 0. A new, empty file reads no
	   bytes, so word stays 0. */
	int32_t word = 0;
	if (!rc && pread(m->fd, &word, sizeof(word), 0) < 0)
		rc = errno;
	int32_t pid = (int32_t)getpid();
	if (!rc && pwrite(m->fd, &pid, sizeof(pid), 0) != sizeof(pid))
		rc = errno ? errno : EIO;
	/* After a timeout no file lock is held; any other failure may follow a taken lock, which is
	   undone here. */
	if (rc && rc != ETIMEDOUT)
		flock(m->fd, LOCK_UN);

	pthread_mutex_lock(&m->lock);
	if (rc)
		unclaim(m);
	else
		m->depth = 1;
	pthread_mutex_unlock(&m->lock);
	if (rc == ETIMEDOUT)
		return WINOBJ_WAIT_TIMEOUT;
	if (rc)
		return WINOBJ_WAIT_FAILED;
	return word != 0 ? WINOBJ_WAIT_ABANDONED : WINOBJ_WAIT_OBJECT_0;
}

int winobj_mutex_release(winobj_mutex *m)
{
	if (!m)
		return EINVAL;
	pthread_mutex_lock(&m->lock);
	if (!m->claimed || m->depth == 0 ||
	    !pthread_equal(m->owner, pthread_self())) {
		pthread_mutex_unlock(&m->lock);
		return EPERM;
	}
	int rc = 0;
	/* Only the outermost release clears the word and unlocks. */
	if (--m->depth == 0) {
		int32_t zero = 0;
		if (pwrite(m->fd, &zero, sizeof(zero), 0) != sizeof(zero))
			rc = errno ? errno : EIO;
		flock(m->fd, LOCK_UN);
		unclaim(m);
	}
	pthread_mutex_unlock(&m->lock);
	return rc;
}

void winobj_mutex_close(winobj_mutex *m)
{
	if (!m)
		return;
	/* Closing drops the flock without clearing the word, so the next owner gets
	   WINOBJ_WAIT_ABANDONED. */
	close(m->fd);
	pthread_cond_destroy(&m->freed);
	pthread_mutex_destroy(&m->lock);
	free(m);
}
