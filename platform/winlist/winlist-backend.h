/* What a back end of the window list provides (see winlist.h). */
#pragma once

#include "winlist.h"

struct winlist_backend {
	size_t (*top_levels)(void *data, winlist_window_t **out);
	size_t (*children)(void *data, winlist_window_t parent,
			   winlist_window_t **out);
	bool (*get_state)(void *data, winlist_window_t window,
			  struct winlist_state *state);
	char *(*get_title)(void *data, winlist_window_t window);
	char *(*get_class)(void *data, winlist_window_t window);
	void (*get_process)(void *data, winlist_window_t window, int *pid,
			    char **image);
	bool (*get_rect)(void *data, winlist_window_t window,
			 struct winlist_rect *rect);
	winlist_window_t (*get_owner)(void *data, winlist_window_t window);
	winlist_window_t (*get_top_level)(void *data, winlist_window_t window);
	void (*destroy)(void *data);
};

extern const struct winlist_backend winlist_x11_backend;

/* Connects to the X server; NULL when it cannot be reached. */
void *winlist_x11_open(const char *display_name);
