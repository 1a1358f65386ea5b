/*
 * Our layer in place of the Windows kernel objects the game-data channel
 * uses: named file mappings (winobj_mapping.h), named mutexes that report an
 * owner's death, named and unnamed events, interlocked operations on shared
 * 32-bit words, GUIDs, the millisecond tick and the folder of a module.
 *
 * Objects belong to the current user; README.md documents exactly how a
 * name becomes an object and how events are signalled and waited for, so
 * that another program can take the other side.
 *
 * Functions return 0 or an errno value unless they say otherwise; waits
 * return one of the WINOBJ_WAIT_ results.
 */
#ifndef WINOBJ_H
#define WINOBJ_H

#include "winobj_mapping.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WINOBJ_INFINITE 0xFFFFFFFFu
#define WINOBJ_WAIT_OBJECT_0 0x00000000u
#define WINOBJ_WAIT_ABANDONED 0x00000080u
#define WINOBJ_WAIT_TIMEOUT 0x00000102u
#define WINOBJ_WAIT_FAILED 0xFFFFFFFFu
/* Most events one wait may be given. */
#define WINOBJ_MAX_WAIT 16

/* Named mutexes. A mutex is owned by one thread at a time and may be taken
 * again by its owner (each wait then needs its release). */
typedef struct winobj_mutex winobj_mutex;

/* Creates the mutex `name`, not owned, or opens it when it exists. */
int winobj_mutex_create(const char *name, winobj_mutex **out);
/* Waits up to timeout_ms (0: try once; WINOBJ_INFINITE) for ownership.
 * WINOBJ_WAIT_OBJECT_0 owned; WINOBJ_WAIT_ABANDONED owned, and the previous
 * owner ended (its process died, or it closed its handle) without releasing
 * it; WINOBJ_WAIT_TIMEOUT; WINOBJ_WAIT_FAILED. */
uint32_t winobj_mutex_wait(winobj_mutex *m, uint32_t timeout_ms);
/* Gives one level of ownership back; EPERM when the calling thread does not
 * own the mutex. */
int winobj_mutex_release(winobj_mutex *m);
/* Closes the handle. A mutex closed while owned is left abandoned. */
void winobj_mutex_close(winobj_mutex *m);

/* Events. A manual-reset event stays signalled until it is reset; an
 * automatic-reset event is reset by the one wait it satisfies. */
typedef struct winobj_event winobj_event;

/* name NULL: an event of this process only. A named event is created, or
 * opened when it exists (then initially_set is not applied: the event keeps
 * its state). The reset kind is not stored in the object: every user of a
 * named event must open it with the same kind. */
int winobj_event_create(const char *name, int manual_reset, int initially_set,
			winobj_event **out);
int winobj_event_set(winobj_event *e);
int winobj_event_reset(winobj_event *e);
/* WINOBJ_WAIT_OBJECT_0, WINOBJ_WAIT_TIMEOUT or WINOBJ_WAIT_FAILED. */
uint32_t winobj_event_wait(winobj_event *e, uint32_t timeout_ms);
/* Waits until one of `count` (1 to WINOBJ_MAX_WAIT) events is signalled and
 * returns its index (the lowest one when several are), or
 * WINOBJ_WAIT_TIMEOUT, or WINOBJ_WAIT_FAILED. */
uint32_t winobj_wait_any(winobj_event *const *events, uint32_t count,
			 uint32_t timeout_ms);
/* Sets `signal`, then waits for `wait`. */
uint32_t winobj_signal_and_wait(winobj_event *signal, winobj_event *wait,
				uint32_t timeout_ms);
void winobj_event_close(winobj_event *e);

/* Interlocked operations on 32-bit words, also in shared mappings (full
 * barriers). Both return the value the word held before. */
static inline int32_t winobj_cas32(volatile int32_t *word, int32_t exchange,
				   int32_t comparand)
{
	return __sync_val_compare_and_swap(word, comparand, exchange);
}

static inline int32_t winobj_fetch_add32(volatile int32_t *word, int32_t value)
{
	return __sync_fetch_and_add(word, value);
}

/* Milliseconds since the system started (CLOCK_MONOTONIC), in 32 bits: the
 * same count in every process. */
uint32_t winobj_tick_ms(void);

typedef struct winobj_guid {
	uint32_t data1;
	uint16_t data2;
	uint16_t data3;
	uint8_t data4[8];
} winobj_guid;

/* A random (version 4) GUID from getrandom(). */
int winobj_guid_create(winobj_guid *out);

/* The folder of the file of the module (program or shared library) that
 * holds `address`, with its trailing "/" (empty when the module's file name
 * has no folder). ENOENT when no module holds the address, ERANGE when the
 * buffer is too small. */
int winobj_module_folder(const void *address, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
