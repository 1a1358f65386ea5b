/*
 * The window table behind winwnd.h. One lock guards everything: calls are
 * rare (a window is made once per SDK instance and moved when the picture
 * size changes), so nothing here is worth finer locking. Handles are
 * numbers counted up from 1 and never reused, so a stale handle names no
 * window instead of a newer one.
 */
#include "winwnd.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

/* One slot of the window table. The slot's id is both the handle given to callers and its used
   flag. */
struct window {
	uintptr_t id; /* 0: free slot */
	/* Copied out whole by winwnd_get_info. Its style never holds WINWND_WS_VISIBLE; that bit lives
	   in `visible`, and style_word joins the two again. */
	struct winwnd_info info;
};

/* A registered class. `record` is the caller's struct copied whole, with its name pointer moved to
   this slot's own copy, so the caller's string need not outlive registration. */
struct window_class {
	bool used;
	char name[WINWND_NAME_MAX + 1];
	struct winwnd_class record; /* name points at `name` */
};

/* One entry of the table that maps a style (without WINWND_WS_VISIBLE) to how far
   winwnd_adjust_rect pushes each edge outward. */
struct frame {
	bool used;
	uint32_t style;
	struct winwnd_rect growth;
};

/* The DLL folder is recorded whole up to this length (a Windows path). */
#define DLL_DIRECTORY_MAX 260

/* What winwnd_monitor_rect reports until winwnd_set_monitor gives a rectangle, and again after it
   is given NULL. */
static const struct winwnd_rect default_monitor = {0, 0, 1920, 1080};
/* A captioned, sizable window's frame on a Windows desktop. */
static const struct winwnd_rect default_overlapped_frame = {8, 31, 8, 8};

/* All state, behind the one mutex. winwnd_reset clears the tables but leaves last_id, so handles
   go on counting up across resets and a handle from before a reset still names no window. */
static struct {
	pthread_mutex_t lock;
	struct window windows[WINWND_MAX_WINDOWS];
	struct window_class classes[WINWND_MAX_CLASSES];
	struct frame frames[WINWND_MAX_FRAMES];
	bool frames_set; /* false: the default frame table */
	struct winwnd_rect monitor;
	bool monitor_set;
	/* Only ever raised, by winwnd_create; never lowered, not even by winwnd_reset. */
	uintptr_t last_id;
	char dll_directory[DLL_DIRECTORY_MAX + 1];
	/* Counts winwnd_set_dll_directory calls, NULL paths included; winwnd_get_dll_directory returns
	   it. */
	unsigned dll_directory_calls;
} t = {.lock = PTHREAD_MUTEX_INITIALIZER};

/* Keeps at most WINWND_NAME_MAX characters and always ends the copy with a NUL. NULL is stored as
   an empty string. A 200-character title keeps only its first WINWND_NAME_MAX characters. */
static void copy_name(char *dst, const char *src)
{
	snprintf(dst, WINWND_NAME_MAX + 1, "%s", src ? src : "");
}

/* Callers hold the lock. */
static struct window *find_window(winwnd_t handle)
{
	uintptr_t id = (uintptr_t)handle;
	/* A NULL handle is 0, the free-slot marker, and would otherwise match the first free slot. */
	if (id == 0)
		return NULL;
	for (size_t i = 0; i < WINWND_MAX_WINDOWS; i++) {
		if (t.windows[i].id == id)
			return &t.windows[i];
	}
	return NULL;
}

static struct window_class *find_class(const char *name)
{
	/* A NULL name matches no class, so winwnd_create with a NULL class name fails. */
	if (!name)
		return NULL;
	for (size_t i = 0; i < WINWND_MAX_CLASSES; i++) {
		if (t.classes[i].used && strcmp(t.classes[i].name, name) == 0)
			return &t.classes[i];
	}
	return NULL;
}

static const struct winwnd_rect *frame_of(uint32_t style)
{
	static const struct winwnd_rect none = {0, 0, 0, 0};
	/* Frames are keyed without the visible bit, so a window's shown and hidden styles get the same
	   frame. */
	style &= ~WINWND_WS_VISIBLE;
	/* Before any winwnd_set_frame only a style exactly equal to WINWND_WS_OVERLAPPEDWINDOW has a
	   frame; every other style, WINWND_WS_OVERLAPPED included, grows by nothing. */
	if (!t.frames_set) {
		return style == WINWND_WS_OVERLAPPEDWINDOW
			       ? &default_overlapped_frame
			       : &none;
	}
	/* Once set, this table is the only source; winwnd_set_frame has copied the default overlapped
	   entry into it. */
	for (size_t i = 0; i < WINWND_MAX_FRAMES; i++) {
		if (t.frames[i].used && t.frames[i].style == style)
			return &t.frames[i].growth;
	}
	return &none;
}

/* Clamps a width or height so right is never left of left and bottom never above top. */
static int32_t non_negative(int32_t v)
{
	return v < 0 ? 0 : v;
}

int winwnd_register_class(const struct winwnd_class *cls)
{
	/* Checked before locking: a missing or empty name is EINVAL even when the table is full. */
	if (!cls || !cls->name || !cls->name[0])
		return EINVAL;
	/* Stays ENOSPC when the loop finds no free slot. */
	int rc = ENOSPC;
	pthread_mutex_lock(&t.lock);
	/* A second registration under a name is refused and the first one is kept unchanged. */
	if (find_class(cls->name)) {
		rc = EEXIST;
		goto out;
	}
	for (size_t i = 0; i < WINWND_MAX_CLASSES; i++) {
		struct window_class *c = &t.classes[i];
		if (c->used)
			continue;
		c->used = true;
		copy_name(c->name, cls->name);
		c->record = *cls;
		/* Repointed after the whole-struct copy, which brought the caller's pointer along. */
		c->record.name = c->name;
		rc = 0;
		break;
	}
out:
	pthread_mutex_unlock(&t.lock);
	return rc;
}

winwnd_t winwnd_create(uint32_t ex_style, const char *class_name,
		       const char *title, uint32_t style, int32_t x, int32_t y,
		       int32_t w, int32_t h, winwnd_t parent, void *menu,
		       void *module)
{
	(void)menu;
	(void)module;
	/* Stays NULL for an unknown class, a non-NULL parent that names no live window, or a full
	   table; menu and module are not used. */
	winwnd_t made = NULL;
	pthread_mutex_lock(&t.lock);
	if (!find_class(class_name))
		goto out;
	if (parent && !find_window(parent))
		goto out;
	for (size_t i = 0; i < WINWND_MAX_WINDOWS; i++) {
		struct window *win = &t.windows[i];
		if (win->id != 0)
			continue;
		/* Clears what the slot's earlier window left, so the positions and updates counters start
		   at 0. */
		memset(win, 0, sizeof(*win));
		/* Pre-increment: the first handle is 1, keeping 0 free as the empty-slot marker. */
		win->id = ++t.last_id;
		copy_name(win->info.class_name, class_name);
		copy_name(win->info.title, title);
		win->info.ex_style = ex_style;
		win->info.style = style & ~WINWND_WS_VISIBLE;
		win->info.visible = (style & WINWND_WS_VISIBLE) != 0;
		/* Stores edges, not a size: x 5, y 6, w -3, h 7 gives {5, 6, 5, 13}. */
		win->info.rect = (struct winwnd_rect){x, y, x + non_negative(w),
						      y + non_negative(h)};
		win->info.parent = parent;
		made = (winwnd_t)win->id;
		break;
	}
out:
	pthread_mutex_unlock(&t.lock);
	return made;
}

int winwnd_destroy(winwnd_t window)
{
	int rc = EINVAL;
	pthread_mutex_lock(&t.lock);
	struct window *win = find_window(window);
	if (win) {
		/* Zeroing the id frees the slot; its handle does not come back, since last_id only grows. */
		memset(win, 0, sizeof(*win));
		rc = 0;
	}
	pthread_mutex_unlock(&t.lock);
	return rc;
}

bool winwnd_is_window(winwnd_t window)
{
	pthread_mutex_lock(&t.lock);
	bool alive = find_window(window) != NULL;
	pthread_mutex_unlock(&t.lock);
	return alive;
}

/* Returns the visibility before the call. Every command other than WINWND_SW_HIDE shows the
   window; a stale handle returns false. */
bool winwnd_show(winwnd_t window, int command)
{
	bool was_visible = false;
	pthread_mutex_lock(&t.lock);
	struct window *win = find_window(window);
	if (win) {
		was_visible = win->info.visible;
		win->info.visible = command != WINWND_SW_HIDE;
	}
	pthread_mutex_unlock(&t.lock);
	return was_visible;
}

static uint32_t style_word(const struct window *win)
{
	return win->info.style | (win->info.visible ? WINWND_WS_VISIBLE : 0);
}

uint32_t winwnd_get_style(winwnd_t window)
{
	uint32_t style = 0;
	pthread_mutex_lock(&t.lock);
	struct window *win = find_window(window);
	if (win)
		style = style_word(win);
	pthread_mutex_unlock(&t.lock);
	return style;
}

/* The visible bit of the new style is dropped, so this call never shows or hides a window; it
   returns the old word with that bit joined in, or 0 for a stale handle. */
uint32_t winwnd_set_style(winwnd_t window, uint32_t style)
{
	uint32_t previous = 0;
	pthread_mutex_lock(&t.lock);
	struct window *win = find_window(window);
	if (win) {
		previous = style_word(win);
		win->info.style = style & ~WINWND_WS_VISIBLE;
	}
	pthread_mutex_unlock(&t.lock);
	return previous;
}

int winwnd_get_rect(winwnd_t window, struct winwnd_rect *out)
{
	struct winwnd_info info;
	if (!out)
		return EINVAL;
	/* winwnd_get_info takes the lock itself, so this must run without holding it. */
	int rc = winwnd_get_info(window, &info);
	if (rc == 0)
		*out = info.rect;
	return rc;
}

int winwnd_monitor_rect(winwnd_t window, struct winwnd_rect *out)
{
	if (!out)
		return EINVAL;
	int rc = EINVAL;
	pthread_mutex_lock(&t.lock);
	if (find_window(window)) {
		*out = t.monitor_set ? t.monitor : default_monitor;
		rc = 0;
	}
	pthread_mutex_unlock(&t.lock);
	return rc;
}

int winwnd_adjust_rect(struct winwnd_rect *rect, uint32_t style, bool menu)
{
	if (!rect)
		return EINVAL;
	pthread_mutex_lock(&t.lock);
	/* Copied by value so the growth stays valid after unlocking even if winwnd_set_frame rewrites
	   the slot. */
	const struct winwnd_rect growth = *frame_of(style);
	pthread_mutex_unlock(&t.lock);
	rect->left -= growth.left;
	/* A menu adds WINWND_MENU_HEIGHT above the frame's own top growth. */
	rect->top -= growth.top + (menu ? WINWND_MENU_HEIGHT : 0);
	rect->right += growth.right;
	rect->bottom += growth.bottom;
	return 0;
}

int winwnd_set_pos(winwnd_t window, winwnd_t insert_after, int32_t x, int32_t y,
		   int32_t w, int32_t h, uint32_t flags)
{
	(void)insert_after;
	int rc = EINVAL;
	pthread_mutex_lock(&t.lock);
	struct window *win = find_window(window);
	if (!win)
		goto out;
	struct winwnd_rect *r = &win->info.rect;
	/* The current size, used as it stands when WINWND_SWP_NOSIZE is set. */
	int32_t width = r->right - r->left;
	int32_t height = r->bottom - r->top;
	if (!(flags & WINWND_SWP_NOSIZE)) {
		width = non_negative(w);
		height = non_negative(h);
	}
	if (!(flags & WINWND_SWP_NOMOVE)) {
		r->left = x;
		r->top = y;
	}
	/* Recomputed after any move, so a move keeps the size: {10, 20, 810, 620} moved to (0, 0) with
	   WINWND_SWP_NOSIZE becomes {0, 0, 800, 600}. */
	r->right = r->left + width;
	r->bottom = r->top + height;
	if (flags & WINWND_SWP_SHOWWINDOW)
		win->info.visible = true;
	/* Tested after the show flag, so with both set the window ends hidden. */
	if (flags & WINWND_SWP_HIDEWINDOW)
		win->info.visible = false;
	/* Counts every call on a live window, whatever the flags. */
	win->info.positions++;
	rc = 0;
out:
	pthread_mutex_unlock(&t.lock);
	return rc;
}

int winwnd_update(winwnd_t window)
{
	int rc = EINVAL;
	pthread_mutex_lock(&t.lock);
	struct window *win = find_window(window);
	if (win) {
		win->info.updates++;
		rc = 0;
	}
	pthread_mutex_unlock(&t.lock);
	return rc;
}

int winwnd_set_dll_directory(const char *path)
{
	pthread_mutex_lock(&t.lock);
	/* Keeps at most DLL_DIRECTORY_MAX characters; NULL stores an empty string. */
	snprintf(t.dll_directory, sizeof(t.dll_directory), "%s",
		 path ? path : "");
	t.dll_directory_calls++;
	pthread_mutex_unlock(&t.lock);
	return 0;
}

int winwnd_get_info(winwnd_t window, struct winwnd_info *out)
{
	if (!out)
		return EINVAL;
	int rc = EINVAL;
	pthread_mutex_lock(&t.lock);
	struct window *win = find_window(window);
	if (win) {
		*out = win->info;
		rc = 0;
	}
	pthread_mutex_unlock(&t.lock);
	return rc;
}

size_t winwnd_count(void)
{
	size_t n = 0;
	pthread_mutex_lock(&t.lock);
	for (size_t i = 0; i < WINWND_MAX_WINDOWS; i++)
		n += t.windows[i].id != 0;
	pthread_mutex_unlock(&t.lock);
	return n;
}

/* Handles only grow, so the largest live id is the most recently made window still alive; with
   none alive 0 becomes NULL. */
winwnd_t winwnd_newest(void)
{
	uintptr_t newest = 0;
	pthread_mutex_lock(&t.lock);
	for (size_t i = 0; i < WINWND_MAX_WINDOWS; i++) {
		if (t.windows[i].id > newest)
			newest = t.windows[i].id;
	}
	pthread_mutex_unlock(&t.lock);
	return (winwnd_t)newest;
}

unsigned winwnd_get_dll_directory(char *out, size_t size)
{
	pthread_mutex_lock(&t.lock);
	/* With no buffer or a zero size only the call count is returned. */
	if (out && size > 0)
		snprintf(out, size, "%s", t.dll_directory);
	unsigned calls = t.dll_directory_calls;
	pthread_mutex_unlock(&t.lock);
	return calls;
}

bool winwnd_get_class(const char *name, struct winwnd_class *out)
{
	pthread_mutex_lock(&t.lock);
	struct window_class *c = find_class(name);
	if (c && out)
		*out = c->record;
	pthread_mutex_unlock(&t.lock);
	/* True whenever the class exists, even when `out` is NULL. */
	return c != NULL;
}

void winwnd_set_monitor(const struct winwnd_rect *rect)
{
	pthread_mutex_lock(&t.lock);
	/* NULL returns to the default monitor; the old rectangle stays in t.monitor but is no longer
	   read. */
	t.monitor_set = rect != NULL;
	if (rect)
		t.monitor = *rect;
	pthread_mutex_unlock(&t.lock);
}

int winwnd_set_frame(uint32_t style, const struct winwnd_rect *growth)
{
	if (!growth)
		return EINVAL;
	/* Stripped to match the key frame_of looks up. */
	style &= ~WINWND_WS_VISIBLE;
	int rc = ENOSPC;
	pthread_mutex_lock(&t.lock);
	/* Without this copy, adding a frame for one style would take the default frame away from
	   WINWND_WS_OVERLAPPEDWINDOW. */
	if (!t.frames_set) {
		/* The first change starts from the default table. */
		memset(t.frames, 0, sizeof(t.frames));
		t.frames[0] = (struct frame){true, WINWND_WS_OVERLAPPEDWINDOW,
					     default_overlapped_frame};
		t.frames_set = true;
	}
	struct frame *slot = NULL;
	/* An entry already holding the style wins over the first free slot, so a known style is
	   updated in place, even in a full table, and never stored twice. */
	for (size_t i = 0; i < WINWND_MAX_FRAMES; i++) {
		struct frame *f = &t.frames[i];
		if (f->used && f->style == style) {
			slot = f;
			break;
		}
		if (!f->used && !slot)
			slot = f;
	}
	if (slot) {
		*slot = (struct frame){true, style, *growth};
		rc = 0;
	}
	pthread_mutex_unlock(&t.lock);
	return rc;
}

/* Leaves last_id alone, so handles made before the reset stay stale after it. */
void winwnd_reset(void)
{
	pthread_mutex_lock(&t.lock);
	memset(t.windows, 0, sizeof(t.windows));
	memset(t.classes, 0, sizeof(t.classes));
	memset(t.frames, 0, sizeof(t.frames));
	t.frames_set = false;
	t.monitor_set = false;
	t.dll_directory[0] = '\0';
	t.dll_directory_calls = 0;
	pthread_mutex_unlock(&t.lock);
}
