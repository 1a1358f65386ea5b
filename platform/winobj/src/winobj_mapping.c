/* Named file mappings: a file in the user's object folder, mapped shared. */
#include "winobj_mapping.h"
#include "winobj_internal.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct winobj_mapping {
	int fd;
	uint32_t size;
	void *view;
	char path[PATH_MAX];
};

/* A new mapping is zero-filled: drop whatever a dead holder left. */
static int init_mapping(int fd, void *arg)
{
	uint32_t size = *(const uint32_t *)arg;
	if (ftruncate(fd, 0) != 0 || ftruncate(fd, (off_t)size) != 0)
		return errno;
	return 0;
}

int winobj_mapping_create(const char *name, uint32_t size, winobj_mapping **out)
{
	if (!out)
		return EINVAL;
	*out = NULL;
	if (size == 0)
		return EINVAL;
	winobj_mapping *m = calloc(1, sizeof(*m));
	if (!m)
		return ENOMEM;
	m->fd = -1;
	m->size = size;
	int rc = winobj_object_path("map", name, m->path, sizeof(m->path));
	int fresh = 0;
	if (!rc)
		rc = winobj_holder_open(m->path, 0, init_mapping, &size, &m->fd,
					&fresh);
	if (!rc) {
		/* Only a creator sizes a mapping: growing it here could race
		 * another opener's view of it. */
		struct stat st;
		if (fstat(m->fd, &st) != 0)
			rc = errno;
		else if ((uint64_t)st.st_size < size)
			rc = ERANGE;
	}
	if (rc) {
		winobj_mapping_close(m);
		return rc;
	}
	*out = m;
	return 0;
}

void *winobj_mapping_map(winobj_mapping *m)
{
	if (!m) {
		errno = EINVAL;
		return NULL;
	}
	if (!m->view) {
		void *v = mmap(NULL, m->size, PROT_READ | PROT_WRITE,
			       MAP_SHARED, m->fd, 0);
		if (v == MAP_FAILED)
			return NULL;
		m->view = v;
	}
	return m->view;
}

uint32_t winobj_mapping_size(const winobj_mapping *m)
{
	return m ? m->size : 0;
}

void winobj_mapping_close(winobj_mapping *m)
{
	if (!m)
		return;
	if (m->view)
		munmap(m->view, m->size);
	winobj_holder_close(m->path, m->fd);
	free(m);
}
