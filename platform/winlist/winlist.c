/*
 * Back-end dispatch and the fixed-table back end.
 *
 * Calls run under a read lock, so they may run on several threads at once;
 * choosing or closing a back end takes the write lock and waits for them.
 */
#include "winlist-backend.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Guards backend and backend_data: every call through the back end holds it for reading, and only
   replace_backend takes it for writing. */
static pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
static const struct winlist_backend *backend;
static void *backend_data;

/* Taking the write lock waits for calls already running on other threads, so once it is released
   no reader can still be using the old data; destroy then runs outside the lock, while new calls
   already reach the new back end. A NULL back end makes every call return its empty default. */
static void replace_backend(const struct winlist_backend *be, void *data)
{
	pthread_rwlock_wrlock(&lock);
	const struct winlist_backend *old = backend;
	void *old_data = backend_data;
	backend = be;
	backend_data = data;
	pthread_rwlock_unlock(&lock);

	if (old)
		old->destroy(old_data);
}

bool winlist_use_x11(const char *display_name)
{
	/* When the server cannot be reached, the back end already in use stays. */
	void *data = winlist_x11_open(display_name);
	if (!data)
		return false;
	replace_backend(&winlist_x11_backend, data);
	return true;
}

bool winlist_ready(void)
{
	pthread_rwlock_rdlock(&lock);
	bool ready = backend != NULL;
	pthread_rwlock_unlock(&lock);
	return ready;
}

void winlist_close(void)
{
	replace_backend(NULL, NULL);
}

void winlist_free(void *ptr)
{
	free(ptr);
}

size_t winlist_top_levels(winlist_window_t **out)
{
	/* *out is set before the lock so that callers can free it even when no back end is chosen or
	   nothing is listed. */
	size_t n = 0;
	*out = NULL;
	pthread_rwlock_rdlock(&lock);
	if (backend)
		n = backend->top_levels(backend_data, out);
	pthread_rwlock_unlock(&lock);
	return n;
}

size_t winlist_children(winlist_window_t parent, winlist_window_t **out)
{
	size_t n = 0;
	*out = NULL;
	pthread_rwlock_rdlock(&lock);
	/* Window 0 stands for no window and is never passed to the back end. */
	if (backend && parent)
		n = backend->children(backend_data, parent, out);
	pthread_rwlock_unlock(&lock);
	return n;
}

bool winlist_get_state(winlist_window_t window, struct winlist_state *state)
{
	bool found = false;
	/* Cleared first, so a window that is not found leaves all fields zero. */
	memset(state, 0, sizeof(*state));
	pthread_rwlock_rdlock(&lock);
	if (backend && window)
		found = backend->get_state(backend_data, window, state);
	pthread_rwlock_unlock(&lock);
	return found;
}

char *winlist_get_title(winlist_window_t window)
{
	char *title = NULL;
	pthread_rwlock_rdlock(&lock);
	if (backend && window)
		title = backend->get_title(backend_data, window);
	pthread_rwlock_unlock(&lock);
	return title;
}

char *winlist_get_class(winlist_window_t window)
{
	char *cls = NULL;
	pthread_rwlock_rdlock(&lock);
	if (backend && window)
		cls = backend->get_class(backend_data, window);
	pthread_rwlock_unlock(&lock);
	return cls;
}

/* pid 0 and image NULL remain when the back end finds no process. */
void winlist_get_process(winlist_window_t window, int *pid, char **image)
{
	*pid = 0;
	*image = NULL;
	pthread_rwlock_rdlock(&lock);
	if (backend && window)
		backend->get_process(backend_data, window, pid, image);
	pthread_rwlock_unlock(&lock);
}

bool winlist_get_rect(winlist_window_t window, struct winlist_rect *rect)
{
	bool found = false;
	memset(rect, 0, sizeof(*rect));
	pthread_rwlock_rdlock(&lock);
	if (backend && window)
		found = backend->get_rect(backend_data, window, rect);
	pthread_rwlock_unlock(&lock);
	return found;
}

winlist_window_t winlist_get_owner(winlist_window_t window)
{
	winlist_window_t owner = 0;
	pthread_rwlock_rdlock(&lock);
	if (backend && window)
		owner = backend->get_owner(backend_data, window);
	pthread_rwlock_unlock(&lock);
	return owner;
}

winlist_window_t winlist_get_top_level(winlist_window_t window)
{
	winlist_window_t top = 0;
	pthread_rwlock_rdlock(&lock);
	if (backend && window)
		top = backend->get_top_level(backend_data, window);
	pthread_rwlock_unlock(&lock);
	return top;
}

/* ------------------------------------------------------------------------ */
/* Fixed table                                                              */

struct table {
	/* Each row owns its own copies of title, cls and image, made by winlist_use_table. */
	struct winlist_table_window *windows;
	size_t count;
};

static char *dup_or_null(const char *s)
{
	return s ? strdup(s) : NULL;
}

/* Linear search; with duplicate ids the first row wins. */
static const struct winlist_table_window *find(const struct table *t,
					       winlist_window_t id)
{
	for (size_t i = 0; i < t->count; i++)
		if (t->windows[i].id == id)
			return &t->windows[i];
	return NULL;
}

/* Two passes, counting and then filling, so the array holds exactly the matching ids. With no
   match it returns 0 and leaves *out as the caller set it. Parent 0 selects rows with no parent,
   the top levels. */
static size_t table_list(const struct table *t, winlist_window_t parent,
			 winlist_window_t **out)
{
	size_t n = 0;
	for (size_t i = 0; i < t->count; i++)
		n += t->windows[i].parent == parent;
	if (!n)
		return 0;

	*out = malloc(n * sizeof(**out));
	n = 0;
	for (size_t i = 0; i < t->count; i++)
		if (t->windows[i].parent == parent)
			(*out)[n++] = t->windows[i].id;
	return n;
}

static size_t table_top_levels(void *data, winlist_window_t **out)
{
	return table_list(data, 0, out);
}

static size_t table_children(void *data, winlist_window_t parent,
			     winlist_window_t **out)
{
	/* Only a window present in the table has children: rows naming an absent parent 99 are never
	   listed for it. */
	if (!find(data, parent))
		return 0;
	return table_list(data, parent, out);
}

static bool table_get_state(void *data, winlist_window_t window,
			    struct winlist_state *state)
{
	const struct winlist_table_window *w = find(data, window);
	if (!w)
		return false;
	*state = w->state;
	return true;
}

static char *table_get_title(void *data, winlist_window_t window)
{
	const struct winlist_table_window *w = find(data, window);
	return w ? dup_or_null(w->title) : NULL;
}

static char *table_get_class(void *data, winlist_window_t window)
{
	const struct winlist_table_window *w = find(data, window);
	return w ? dup_or_null(w->cls) : NULL;
}

static void table_get_process(void *data, winlist_window_t window, int *pid,
			      char **image)
{
	const struct winlist_table_window *w = find(data, window);
	if (!w)
		return;
	*pid = w->pid;
	*image = dup_or_null(w->image);
}

static bool table_get_rect(void *data, winlist_window_t window,
			   struct winlist_rect *rect)
{
	const struct winlist_table_window *w = find(data, window);
	if (!w)
		return false;
	*rect = w->rect;
	return true;
}

static winlist_window_t table_get_owner(void *data, winlist_window_t window)
{
	const struct winlist_table_window *w = find(data, window);
	return w ? w->owner : 0;
}

/* Example: with rows 1, 3 (parent 1) and 4 (parent 3), window 4 steps to 3 and then to 1, which
   has no parent, so 1 is returned. A parent id missing from the table stops the walk at the last
   window found; an unknown window gives 0. With 5 and 6 parents of each other in a table of 6, the
   walk stops after 6 steps, on 5 or 6. */
static winlist_window_t table_get_top_level(void *data, winlist_window_t window)
{
	const struct table *t = data;
	const struct winlist_table_window *w = find(t, window);
	/* a table may link parents in a circle: never walk more steps than
	 * there are windows */
	for (size_t steps = 0; w && w->parent && steps < t->count; steps++) {
		const struct winlist_table_window *parent = find(t, w->parent);
		if (!parent)
			break;
		w = parent;
	}
	return w ? w->id : 0;
}

static void table_destroy(void *data)
{
	/* Frees the string copies made by winlist_use_table; the casts only drop const. */
	struct table *t = data;
	for (size_t i = 0; i < t->count; i++) {
		free((char *)t->windows[i].title);
		free((char *)t->windows[i].cls);
		free((char *)t->windows[i].image);
	}
	free(t->windows);
	free(t);
}

static const struct winlist_backend table_backend = {
	.top_levels = table_top_levels,
	.children = table_children,
	.get_state = table_get_state,
	.get_title = table_get_title,
	.get_class = table_get_class,
	.get_process = table_get_process,
	.get_rect = table_get_rect,
	.get_owner = table_get_owner,
	.get_top_level = table_get_top_level,
	.destroy = table_destroy,
};

void winlist_use_table(const struct winlist_table_window *table, size_t count)
{
	/* Each row is copied and its strings duplicated, so the caller's table and strings need not
	   outlive this call. With count 0 windows stays NULL and every lookup fails. Any back end in
	   use is destroyed by replace_backend. */
	struct table *t = calloc(1, sizeof(*t));
	if (count) {
		t->windows = calloc(count, sizeof(*t->windows));
		for (size_t i = 0; i < count; i++) {
			t->windows[i] = table[i];
			t->windows[i].title = dup_or_null(table[i].title);
			t->windows[i].cls = dup_or_null(table[i].cls);
			t->windows[i].image = dup_or_null(table[i].image);
		}
	}
	t->count = count;
	replace_backend(&table_backend, t);
}
