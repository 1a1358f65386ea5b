/*
 * Named file mappings of the current user, in place of the Windows kernel's
 * named file mappings (see README.md for how a name becomes an object, so
 * that another program can open the same one).
 *
 * This part of the layer stands on its own: a program that needs only a
 * shared block by name links `winobj_mapping` and includes this header.
 * Every function returns 0 or an errno value unless it says otherwise.
 */
#ifndef WINOBJ_MAPPING_H
#define WINOBJ_MAPPING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct winobj_mapping winobj_mapping;

/* Creates the mapping `name` of `size` bytes, zero-filled, or opens it when
 * another handle holds it; an existing mapping smaller than `size` is
 * refused (ERANGE). */
int winobj_mapping_create(const char *name, uint32_t size,
			  winobj_mapping **out);
/* Maps the first `size` bytes of the mapping for reading and writing. The
 * view belongs to the handle (a second call returns the same view); NULL
 * with errno set on failure. */
void *winobj_mapping_map(winobj_mapping *m);
uint32_t winobj_mapping_size(const winobj_mapping *m);
/* Unmaps the view and closes the handle; closing the last handle of a
 * mapping removes it. NULL is ignored. */
void winobj_mapping_close(winobj_mapping *m);

/* The folder of this user's objects: $WINOBJ_DIR when set, else
 * /dev/shm/winobj-<uid>. It is made (mode 0700) when missing and must be a
 * directory owned by the user and closed to everybody else. */
int winobj_folder(char *buf, size_t size);
/* The file that stands for the object `name` of one kind ("map", "mtx",
 * "evt" or "pipe"): the folder, "/", the kind, ".", then the name's bytes with
 * every byte outside [A-Za-z0-9_-] written as "%XX". EINVAL for an empty name,
 * ENAMETOOLONG when the file name would pass 240 bytes. */
int winobj_object_path(const char *kind, const char *name, char *buf,
		       size_t size);

#ifdef __cplusplus
}
#endif

#endif
