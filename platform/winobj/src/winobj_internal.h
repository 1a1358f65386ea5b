/* Shared by the parts of the layer: object files held with a shared flock
 * for as long as a handle is open (README.md, "Lifetime"). */
#ifndef WINOBJ_INTERNAL_H
#define WINOBJ_INTERNAL_H

#include <stdint.h>

/* Opens (creating it when missing) the object file at `path`: a regular
 * file, or a FIFO when `fifo` is set. On return the caller holds a shared
 * flock on *fd and the path names that very file; *fresh tells that no
 * other handle held it (the caller may then initialise it: its creator in
 * Windows terms). `init` runs, when not NULL and the file is fresh, while
 * the file is still held exclusively. */
int winobj_holder_open(const char *path, int fifo, int (*init)(int fd, void *),
		       void *arg, int *fd, int *fresh);
/* Closes a handle's file; the last holder removes it from the folder. */
void winobj_holder_close(const char *path, int fd);

/* Monotonic milliseconds, 64 bits. */
uint64_t winobj_now_ms(void);

#endif
