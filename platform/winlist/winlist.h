/*
 * Window lists: top-level windows, their children and what the window
 * helpers of the core read about them (state, title, class, owning
 * process).  Two back ends: the X server (the default) and a fixed table
 * that tests fill.
 *
 * Window handles are plain numbers: X window ids for the X back end, the
 * table's own ids for the table.  0 is never a window.  Every call is safe
 * from any thread; strings are returned in UTF-8, allocated with malloc,
 * and freed with winlist_free.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WINLIST_EXPORT __attribute__((visibility("default")))

typedef uint64_t winlist_window_t;

/* Window titles longer than this (in bytes) are cut at a character. */
#define WINLIST_MAX_TITLE 4096
/* Class names longer than this (in characters) are cut. */
#define WINLIST_MAX_CLASS 256

/* A rectangle in root-window (screen) coordinates; right and bottom are
 * one past the last pixel. */
struct winlist_rect {
	int32_t left;
	int32_t top;
	int32_t right;
	int32_t bottom;
};

struct winlist_state {
	bool visible;   /* shown, or minimised (minimised counts as shown) */
	bool minimized; /* iconified (_NET_WM_STATE_HIDDEN or WM_STATE) */
	bool child;     /* a child window, not a top-level one */
	bool tool;      /* palette, menu, tooltip and the like */
	bool layered;   /* per-pixel alpha (a 32-bit visual) */
	uint32_t cx;    /* client area */
	uint32_t cy;
};

/* One window of a fixed table. Top-level windows (parent 0) come in
 * stacking order, topmost first; children follow the same order under
 * their parent. */
struct winlist_table_window {
	winlist_window_t id;     /* not 0 */
	winlist_window_t parent; /* 0 for a top-level window */
	const char *title;       /* NULL: no title */
	const char *cls;         /* NULL: no class */
	int pid;                 /* 0: owning process unknown */
	const char *image;       /* program path; NULL: cannot be read */
	struct winlist_state state;
	struct winlist_rect rect; /* screen rectangle (all 0: none known) */
	winlist_window_t owner;   /* the window it serves (transient for); 0 */
};

/* Uses the X server at `display_name` (NULL: $DISPLAY). False when it
 * cannot be reached; the back end in use then stays. */
WINLIST_EXPORT bool winlist_use_x11(const char *display_name);

/* Uses a copy of `count` windows. */
WINLIST_EXPORT void winlist_use_table(const struct winlist_table_window *table,
				      size_t count);

/* True once a back end was chosen (and not closed since). */
WINLIST_EXPORT bool winlist_ready(void);

/* Drops the back end in use (closes the X connection, frees the table). */
WINLIST_EXPORT void winlist_close(void);

/* Top-level windows, topmost first, or the children of `parent` in the
 * same order. Returns the count; *out (free with winlist_free) is NULL when
 * there are none. */
WINLIST_EXPORT size_t winlist_top_levels(winlist_window_t **out);
WINLIST_EXPORT size_t winlist_children(winlist_window_t parent,
				       winlist_window_t **out);

/* False when the window does not exist (any more). */
WINLIST_EXPORT bool winlist_get_state(winlist_window_t window,
				      struct winlist_state *state);

/* NULL when the window has none. */
WINLIST_EXPORT char *winlist_get_title(winlist_window_t window);
WINLIST_EXPORT char *winlist_get_class(winlist_window_t window);

/* The owning process: its id (0 when unknown) and the full path of its
 * program (NULL when it cannot be read). */
WINLIST_EXPORT void winlist_get_process(winlist_window_t window, int *pid,
					char **image);

/* The window's rectangle on the screen (its border excluded). False when
 * the window does not exist (any more). */
WINLIST_EXPORT bool winlist_get_rect(winlist_window_t window,
				     struct winlist_rect *rect);

/* The window this one is transient for (a dialog's main window), 0 for
 * none or when the window does not exist. */
WINLIST_EXPORT winlist_window_t winlist_get_owner(winlist_window_t window);

/* The top-level window that holds `window` (walking up through child
 * windows): the window itself when it is a top-level one, 0 when it does
 * not exist. */
WINLIST_EXPORT winlist_window_t winlist_get_top_level(winlist_window_t window);

WINLIST_EXPORT void winlist_free(void *ptr);

#ifdef __cplusplus
}
#endif
