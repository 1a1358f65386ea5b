/*
 * Window helpers for window capture: list top-level windows into a list
 * property, find a stored window again later, and describe a window.
 *
 * A window value is "title:class:exe" with, in each part, "#" written as
 * "#22" and then ":" as "#3A"; a listed value may carry ":uwpuwpuwp"
 * (content window of an application frame) and then ":layerlayerlayer"
 * (per-pixel alpha) after the three parts, which readers ignore.
 *
 * Search modes: 0 lists shown windows including minimised ones; 1 also
 * leaves out minimised windows and windows without a client area; 2 also
 * leaves out tool windows. Hidden and child windows are never listed.
 * Match priorities: 0 class, 1 title, 2 executable.
 *
 * Windows come from the window list (winlist.h): the core's X display
 * unless a back end was chosen before.
 */
#pragma once

#include "util/c99defs.h"
#include "util/dstr.h"
#include "obs-properties.h"
#include "winlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decides whether a window is listed; may be NULL. */
typedef bool (*add_window_cb)(const char *title, const char *cls,
			      const char *exe);

/* File name of the program that owns the window, or "unknown" when it
 * cannot be read; false (name untouched) for a window of this process. */
EXPORT bool get_window_exe(struct dstr *name, winlist_window_t window);
/* Title in UTF-8; `title` is untouched when the window has none. */
EXPORT void get_window_title(struct dstr *title, winlist_window_t window);
EXPORT void get_window_class(struct dstr *cls, winlist_window_t window);

/* The frame of an application whose content lives in a child window of
 * another process (class "ApplicationFrameWindow"). */
EXPORT bool is_uwp_window(winlist_window_t window);
/* First child of the frame owned by another process, 0 when none. */
EXPORT winlist_window_t get_uwp_actual_window(winlist_window_t frame);

/* Adds "[exe]: title" with its window value for each listed window. */
EXPORT void fill_window_list(obs_property_t *list, int mode,
			     add_window_cb callback);

/* Splits a window value into new strings (free with bfree); all three are
 * NULL when the value has fewer than three parts. */
EXPORT void build_window_strings(const char *value, char **cls, char **title,
				 char **exe);

/* Best match for a stored window, 0 when none (or when cls is NULL). */
EXPORT winlist_window_t find_window(int mode, int priority, const char *cls,
				    const char *title, const char *exe,
				    bool search_children);

/* Appends "[exe]: title"; false when the program cannot be read. */
EXPORT bool get_window_descprtion(struct dstr *out, winlist_window_t window);
/* Appends the window value (no suffixes); false when the program cannot be
 * read. */
EXPORT bool get_window_info(struct dstr *out, winlist_window_t window);

#ifdef __cplusplus
}
#endif
