/*
 * Message-mode named pipes of the current user, in place of the Windows
 * kernel's named pipes: one server end that one client at a time connects
 * to, whole messages in both directions (see README.md, "Named pipes", for
 * what another program does to open the same pipe).
 *
 * Every function returns 0 or an errno value unless it says otherwise.
 */
#ifndef WINOBJ_PIPE_H
#define WINOBJ_PIPE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct winobj_pipe winobj_pipe;

/* Waits without limit. */
#define WINOBJ_PIPE_FOREVER (-1)
/* Longest message a pipe carries. */
#define WINOBJ_PIPE_MAX_MESSAGE 65536

/* Creates the server end of the pipe `name`, ready for a client at once (a
 * client that opens it before winobj_pipe_accept waits in the backlog).
 * EADDRINUSE while another server end of that name exists. */
int winobj_pipe_create(const char *name, winobj_pipe **out);
/* Server end: waits for a client of this user (others are turned away and
 * the wait goes on); from then on the handle reads and writes messages of
 * that client. ETIMEDOUT, or ECANCELED once winobj_pipe_cancel was called. */
int winobj_pipe_accept(winobj_pipe *p, int timeout_ms);
/* Opens the client end of the pipe `name`: ENOENT or ECONNREFUSED when no
 * server end exists, EACCES when its server runs as another user. */
int winobj_pipe_open(const char *name, winobj_pipe **out);

/* Reads the next message into buf. EPIPE when the other end was closed;
 * EMSGSIZE (with *length the bytes kept, the rest of that message lost)
 * when it was longer than size; ETIMEDOUT; ECANCELED. */
int winobj_pipe_read(winobj_pipe *p, void *buf, size_t size, size_t *length,
		     int timeout_ms);
/* Writes one message of 1 to WINOBJ_PIPE_MAX_MESSAGE bytes. With `wait`
 * false a pipe whose buffer is full gives EAGAIN instead of blocking. EPIPE
 * when the other end is gone or was never connected. */
int winobj_pipe_write(winobj_pipe *p, const void *buf, size_t length, int wait);

/* From any thread: a blocked or later accept or read returns ECANCELED.
 * The handle stays valid until winobj_pipe_close. */
void winobj_pipe_cancel(winobj_pipe *p);
/* Closes the handle; a server end removes its name. NULL is ignored. Call
 * it only once no other thread uses the handle (cancel first). */
void winobj_pipe_close(winobj_pipe *p);

#ifdef __cplusplus
}
#endif

#endif
