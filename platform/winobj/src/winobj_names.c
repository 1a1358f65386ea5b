/* The folder of the user's objects, the file of each named object, and the
 * shared-flock lifetime of object files. */
#include "winobj_mapping.h"
#include "winobj_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Longest file name an object may get (the file system allows 255). */
#define NAME_MAX_BYTES 240
/* Opens that lose their file to a closing holder before they hold it are
 * tried again; this many times at most. */
#define OPEN_ATTEMPTS 100

uint64_t winobj_now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int winobj_folder(char *buf, size_t size)
{
	const char *env = getenv("WINOBJ_DIR");
	int n;
	if (env && *env)
		n = snprintf(buf, size, "%s", env);
	else
		n = snprintf(buf, size, "/dev/shm/winobj-%u",
			     (unsigned)geteuid());
	if (n < 0 || (size_t)n >= size)
		return ENAMETOOLONG;

	if (mkdir(buf, 0700) != 0 && errno != EEXIST)
		return errno;
	struct stat st;
	if (lstat(buf, &st) != 0)
		return errno;
	if (!S_ISDIR(st.st_mode))
		return ENOTDIR;
	/* Anybody else who could write here could plant objects for us. */
	if (st.st_uid != geteuid() || (st.st_mode & 077) != 0)
		return EACCES;
	return 0;
}

static int name_byte_kept(unsigned char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
	       (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int winobj_object_path(const char *kind, const char *name, char *buf,
		       size_t size)
{
	if (!kind || !name || !*name || !buf)
		return EINVAL;
	char file[NAME_MAX_BYTES + 1];
	size_t len = (size_t)snprintf(file, sizeof(file), "%s.", kind);
	static const char hex[] = "0123456789ABCDEF";
	for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
		size_t need = name_byte_kept(*p) ? 1 : 3;
		if (len + need > NAME_MAX_BYTES)
			return ENAMETOOLONG;
		if (need == 1) {
			file[len++] = (char)*p;
		} else {
			file[len++] = '%';
			file[len++] = hex[*p >> 4];
			file[len++] = hex[*p & 15];
		}
	}
	file[len] = 0;

	int rc = winobj_folder(buf, size);
	if (rc)
		return rc;
	size_t used = strlen(buf);
	if (used + 1 + len + 1 > size)
		return ENAMETOOLONG;
	buf[used] = '/';
	memcpy(buf + used + 1, file, len + 1);
	return 0;
}

static int same_file(const char *path, int fd)
{
	struct stat a, b;
	if (stat(path, &a) != 0 || fstat(fd, &b) != 0)
		return 0;
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static int check_file(int fd, int fifo)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return errno;
	if (fifo ? !S_ISFIFO(st.st_mode) : !S_ISREG(st.st_mode))
		return EEXIST; /* a name in use by another kind of object */
	if (st.st_uid != geteuid())
		return EACCES;
	return 0;
}

static int lock(int fd, int op)
{
	while (flock(fd, op) != 0) {
		if (errno != EINTR)
			return errno;
	}
	return 0;
}

int winobj_holder_open(const char *path, int fifo, int (*init)(int fd, void *),
		       void *arg, int *fd_out, int *fresh_out)
{
	for (int attempt = 0; attempt < OPEN_ATTEMPTS; attempt++) {
		if (fifo && mkfifo(path, 0600) != 0 && errno != EEXIST)
			return errno;
		int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
		flags |= fifo ? O_NONBLOCK : O_CREAT;
		int fd = open(path, flags, 0600);
		if (fd < 0) {
			if (errno == ENOENT)
				continue; /* removed by its last holder */
			return errno;
		}
		int rc = check_file(fd, fifo);
		/* Nobody else holds the file: it is new, or left over by
		 * holders that all died. Either way it starts afresh. */
		int fresh = 0;
		if (!rc) {
			if (flock(fd, LOCK_EX | LOCK_NB) == 0)
				fresh = 1;
			else if (errno != EWOULDBLOCK && errno != EINTR)
				rc = errno;
		}
		if (!rc && fresh && init)
			rc = init(fd, arg);
		if (!rc)
			rc = lock(fd, LOCK_SH);
		if (rc) {
			close(fd);
			return rc;
		}
		/* A closing holder may have removed the file between our
		 * open and our lock: then it is no longer the object. */
		if (!same_file(path, fd)) {
			close(fd);
			continue;
		}
		*fd_out = fd;
		*fresh_out = fresh;
		return 0;
	}
	return EAGAIN;
}

void winobj_holder_close(const char *path, int fd)
{
	if (fd < 0)
		return;
	if (flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(path, fd))
		unlink(path);
	close(fd);
}
