/*
 * X back end of the window list, over xcb (thread-safe, so one connection
 * serves every caller).
 *
 * Top-level windows are the window manager's clients in stacking order
 * (_NET_CLIENT_LIST_STACKING) when one runs, else the root window's
 * children. Everything read here comes from other clients: lengths are
 * bounded and text is made valid UTF-8 before it leaves.
 */
#define _GNU_SOURCE
#include "winlist-backend.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

/* more top-level windows than this are not listed */
#define MAX_WINDOWS 65536
/* _NET_WM_STATE and _NET_WM_WINDOW_TYPE atoms read */
#define MAX_ATOMS 64

enum atom_id {
	ATOM_WM_STATE,
	ATOM_NET_WM_NAME,
	ATOM_UTF8_STRING,
	ATOM_COMPOUND_TEXT,
	ATOM_NET_WM_PID,
	ATOM_NET_WM_STATE,
	ATOM_NET_WM_STATE_HIDDEN,
	ATOM_NET_WM_WINDOW_TYPE,
	ATOM_NET_CLIENT_LIST_STACKING,
	/* window types of tool windows, in this order to the end */
	ATOM_TYPE_UTILITY,
	ATOM_TYPE_TOOLBAR,
	ATOM_TYPE_MENU,
	ATOM_TYPE_DROPDOWN_MENU,
	ATOM_TYPE_POPUP_MENU,
	ATOM_TYPE_TOOLTIP,
	ATOM_TYPE_NOTIFICATION,
	ATOM_TYPE_COMBO,
	ATOM_TYPE_DND,
	ATOM_COUNT
};

static const char *const atom_names[ATOM_COUNT] = {
	"WM_STATE",
	"_NET_WM_NAME",
	"UTF8_STRING",
	"COMPOUND_TEXT",
	"_NET_WM_PID",
	"_NET_WM_STATE",
	"_NET_WM_STATE_HIDDEN",
	"_NET_WM_WINDOW_TYPE",
	"_NET_CLIENT_LIST_STACKING",
	"_NET_WM_WINDOW_TYPE_UTILITY",
	"_NET_WM_WINDOW_TYPE_TOOLBAR",
	"_NET_WM_WINDOW_TYPE_MENU",
	"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
	"_NET_WM_WINDOW_TYPE_POPUP_MENU",
	"_NET_WM_WINDOW_TYPE_TOOLTIP",
	"_NET_WM_WINDOW_TYPE_NOTIFICATION",
	"_NET_WM_WINDOW_TYPE_COMBO",
	"_NET_WM_WINDOW_TYPE_DND",
};

/* ICCCM WM_STATE value of an iconified window */
#define ICONIC_STATE 3

struct x11 {
	xcb_connection_t *conn;
	xcb_window_t root;
	xcb_atom_t atoms[ATOM_COUNT];
	char hostname[HOST_NAME_MAX + 1];
};

void *winlist_x11_open(const char *display_name)
{
	int screen_num = 0;
	xcb_connection_t *conn = xcb_connect(display_name, &screen_num);
	if (xcb_connection_has_error(conn)) {
		xcb_disconnect(conn);
		return NULL;
	}

	const xcb_setup_t *setup = xcb_get_setup(conn);
	xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
	for (int i = 0; i < screen_num && it.rem; i++)
		xcb_screen_next(&it);
	if (!it.rem) {
		xcb_disconnect(conn);
		return NULL;
	}

	struct x11 *x = calloc(1, sizeof(*x));
	x->conn = conn;
	x->root = it.data->root;

	xcb_intern_atom_cookie_t cookies[ATOM_COUNT];
	for (int i = 0; i < ATOM_COUNT; i++)
		cookies[i] = xcb_intern_atom(conn, 0, strlen(atom_names[i]),
					     atom_names[i]);
	for (int i = 0; i < ATOM_COUNT; i++) {
		xcb_intern_atom_reply_t *r =
			xcb_intern_atom_reply(conn, cookies[i], NULL);
		x->atoms[i] = r ? r->atom : XCB_ATOM_NONE;
		free(r);
	}

	if (gethostname(x->hostname, sizeof(x->hostname) - 1) != 0)
		x->hostname[0] = 0;
	return x;
}

static void x11_destroy(void *data)
{
	struct x11 *x = data;
	xcb_disconnect(x->conn);
	free(x);
}

/* ------------------------------------------------------------------------ */
/* Text                                                                     */

/* Length of the valid UTF-8 sequence at s (at most n bytes), 0 if none. */
static size_t utf8_sequence(const uint8_t *s, size_t n)
{
	uint32_t c = s[0];
	size_t len;
	uint32_t min;

	if (c < 0x80)
		return 1;
	if ((c & 0xe0) == 0xc0) {
		len = 2, min = 0x80, c &= 0x1f;
	} else if ((c & 0xf0) == 0xe0) {
		len = 3, min = 0x800, c &= 0x0f;
	} else if ((c & 0xf8) == 0xf0) {
		len = 4, min = 0x10000, c &= 0x07;
	} else {
		return 0;
	}
	if (len > n)
		return 0;
	for (size_t i = 1; i < len; i++) {
		if ((s[i] & 0xc0) != 0x80)
			return 0;
		c = c << 6 | (s[i] & 0x3f);
	}
	if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
		return 0;
	return len;
}

/*
 * Text of a property as UTF-8 (Latin-1 when `latin1`), up to the first NUL,
 * invalid sequences replaced by U+FFFD, cut at a character so that it holds
 * at most max_bytes bytes and max_chars characters. NULL when empty.
 */
static char *to_utf8(const uint8_t *s, size_t n, bool latin1, size_t max_bytes,
		     size_t max_chars)
{
	static const uint8_t replacement[] = {0xef, 0xbf, 0xbd};
	char *out = malloc(max_bytes + 1);
	size_t len = 0;
	size_t chars = 0;

	for (size_t i = 0; i < n && s[i] && chars < max_chars;) {
		uint8_t buf[4];
		const uint8_t *seq = buf;
		size_t seq_len, used;

		if (latin1) {
			if (s[i] < 0x80) {
				buf[0] = s[i];
				seq_len = 1;
			} else {
				buf[0] = 0xc0 | s[i] >> 6;
				buf[1] = 0x80 | (s[i] & 0x3f);
				seq_len = 2;
			}
			used = 1;
		} else {
			used = utf8_sequence(s + i, n - i);
			if (used) {
				seq = s + i;
				seq_len = used;
			} else {
				seq = replacement;
				seq_len = sizeof(replacement);
				used = 1;
			}
		}

		if (len + seq_len > max_bytes)
			break;
		memcpy(out + len, seq, seq_len);
		len += seq_len;
		chars++;
		i += used;
	}

	if (!len) {
		free(out);
		return NULL;
	}
	out[len] = 0;
	return out;
}

/* ------------------------------------------------------------------------ */
/* Properties                                                               */

/* A property of any type (`type` 0) or of `type`; NULL when missing, of
 * another type, or when the window is gone. At most max_bytes are read. */
static xcb_get_property_reply_t *get_property(struct x11 *x, xcb_window_t w,
					      xcb_atom_t prop, xcb_atom_t type,
					      uint32_t max_bytes)
{
	if (prop == XCB_ATOM_NONE)
		return NULL;
	xcb_get_property_cookie_t c = xcb_get_property(
		x->conn, 0, w, prop, type ? type : XCB_GET_PROPERTY_TYPE_ANY, 0,
		(max_bytes + 3) / 4);
	xcb_get_property_reply_t *r = xcb_get_property_reply(x->conn, c, NULL);
	if (r && (r->type == XCB_ATOM_NONE || (type && r->type != type))) {
		free(r);
		r = NULL;
	}
	return r;
}

/* Number of 32-bit items of a format-32 property (bounded by the read). */
static size_t items32(xcb_get_property_reply_t *r)
{
	if (!r || r->format != 32)
		return 0;
	return (size_t)xcb_get_property_value_length(r) / 4;
}

static size_t reversed_windows(const xcb_window_t *w, size_t n,
			       winlist_window_t **out)
{
	if (!n)
		return 0;
	if (n > MAX_WINDOWS)
		n = MAX_WINDOWS;
	*out = malloc(n * sizeof(**out));
	for (size_t i = 0; i < n; i++)
		(*out)[i] = w[n - 1 - i];
	return n;
}

/* Children of a window, topmost first (the server lists them bottom first). */
static size_t query_children(struct x11 *x, xcb_window_t parent,
			     winlist_window_t **out)
{
	xcb_query_tree_reply_t *r = xcb_query_tree_reply(
		x->conn, xcb_query_tree(x->conn, parent), NULL);
	if (!r)
		return 0;
	size_t n = reversed_windows(xcb_query_tree_children(r),
				    (size_t)xcb_query_tree_children_length(r),
				    out);
	free(r);
	return n;
}

static size_t x11_top_levels(void *data, winlist_window_t **out)
{
	struct x11 *x = data;
	xcb_get_property_reply_t *r = get_property(
		x, x->root, x->atoms[ATOM_NET_CLIENT_LIST_STACKING],
		XCB_ATOM_WINDOW, MAX_WINDOWS * 4);
	if (r) {
		size_t n = reversed_windows(xcb_get_property_value(r),
					    items32(r), out);
		free(r);
		return n;
	}
	return query_children(x, x->root, out);
}

static size_t x11_children(void *data, winlist_window_t parent,
			   winlist_window_t **out)
{
	if (parent > UINT32_MAX)
		return 0;
	return query_children(data, (xcb_window_t)parent, out);
}

static bool has_atom(xcb_get_property_reply_t *r, xcb_atom_t atom)
{
	const xcb_atom_t *a = r ? xcb_get_property_value(r) : NULL;
	for (size_t i = 0, n = items32(r); i < n; i++)
		if (atom != XCB_ATOM_NONE && a[i] == atom)
			return true;
	return false;
}

static bool is_tool_type(struct x11 *x, xcb_get_property_reply_t *r)
{
	/* the first type is the one the client prefers */
	if (!items32(r))
		return false;
	xcb_atom_t type = *(const xcb_atom_t *)xcb_get_property_value(r);
	for (int i = ATOM_TYPE_UTILITY; i < ATOM_COUNT; i++)
		if (type != XCB_ATOM_NONE && type == x->atoms[i])
			return true;
	return false;
}

static bool x11_get_state(void *data, winlist_window_t window,
			  struct winlist_state *state)
{
	struct x11 *x = data;
	if (window > UINT32_MAX)
		return false;
	xcb_window_t w = (xcb_window_t)window;

	xcb_get_window_attributes_cookie_t ac =
		xcb_get_window_attributes(x->conn, w);
	xcb_get_geometry_cookie_t gc = xcb_get_geometry(x->conn, w);
	xcb_query_tree_cookie_t tc = xcb_query_tree(x->conn, w);
	xcb_get_window_attributes_reply_t *attr =
		xcb_get_window_attributes_reply(x->conn, ac, NULL);
	xcb_get_geometry_reply_t *geo =
		xcb_get_geometry_reply(x->conn, gc, NULL);
	xcb_query_tree_reply_t *tree = xcb_query_tree_reply(x->conn, tc, NULL);
	bool ok = attr && geo && tree;

	if (ok) {
		xcb_get_property_reply_t *net_state =
			get_property(x, w, x->atoms[ATOM_NET_WM_STATE],
				     XCB_ATOM_ATOM, MAX_ATOMS * 4);
		xcb_get_property_reply_t *wm_state =
			get_property(x, w, x->atoms[ATOM_WM_STATE], 0, 8);
		xcb_get_property_reply_t *type =
			get_property(x, w, x->atoms[ATOM_NET_WM_WINDOW_TYPE],
				     XCB_ATOM_ATOM, MAX_ATOMS * 4);

		bool iconic = items32(wm_state) &&
			      *(const uint32_t *)xcb_get_property_value(
				      wm_state) == ICONIC_STATE;
		state->minimized =
			iconic ||
			has_atom(net_state, x->atoms[ATOM_NET_WM_STATE_HIDDEN]);
		state->visible = attr->map_state == XCB_MAP_STATE_VIEWABLE ||
				 state->minimized;
		/* a managed client sits in a frame but is no child window */
		state->child = tree->parent != x->root && !wm_state;
		state->tool = attr->override_redirect || is_tool_type(x, type);
		state->layered = geo->depth == 32;
		state->cx = geo->width;
		state->cy = geo->height;

		free(net_state);
		free(wm_state);
		free(type);
	}

	free(attr);
	free(geo);
	free(tree);
	return ok;
}

static char *text_property(struct x11 *x, xcb_window_t w, xcb_atom_t prop,
			   size_t max_bytes)
{
	xcb_get_property_reply_t *r =
		get_property(x, w, prop, 0, (uint32_t)max_bytes);
	if (!r)
		return NULL;
	char *text = NULL;
	if (r->format == 8) {
		/* STRING and COMPOUND_TEXT without escapes are Latin-1 */
		bool latin1 = r->type != x->atoms[ATOM_UTF8_STRING];
		text = to_utf8(xcb_get_property_value(r),
			       (size_t)xcb_get_property_value_length(r), latin1,
			       max_bytes, SIZE_MAX);
	}
	free(r);
	return text;
}

static char *x11_get_title(void *data, winlist_window_t window)
{
	struct x11 *x = data;
	if (window > UINT32_MAX)
		return NULL;
	char *title = text_property(x, (xcb_window_t)window,
				    x->atoms[ATOM_NET_WM_NAME],
				    WINLIST_MAX_TITLE);
	if (!title)
		title = text_property(x, (xcb_window_t)window, XCB_ATOM_WM_NAME,
				      WINLIST_MAX_TITLE);
	return title;
}

/* WM_CLASS holds the instance name and then the class name. */
static char *x11_get_class(void *data, winlist_window_t window)
{
	struct x11 *x = data;
	if (window > UINT32_MAX)
		return NULL;
	/* two names of up to WINLIST_MAX_CLASS characters each */
	const uint32_t max = 2 * (WINLIST_MAX_CLASS * 4 + 1);
	xcb_get_property_reply_t *r = get_property(x, (xcb_window_t)window,
						   XCB_ATOM_WM_CLASS,
						   XCB_ATOM_STRING, max);
	if (!r || r->format != 8) {
		free(r);
		return NULL;
	}

	const uint8_t *v = xcb_get_property_value(r);
	size_t n = (size_t)xcb_get_property_value_length(r);
	const uint8_t *nul = memchr(v, 0, n);
	if (nul && (size_t)(nul + 1 - v) < n) {
		n -= (size_t)(nul + 1 - v);
		v = nul + 1;
	}
	char *cls =
		to_utf8(v, n, true, WINLIST_MAX_CLASS * 4, WINLIST_MAX_CLASS);
	free(r);
	return cls;
}

static char *process_image(int pid)
{
	char link[64];
	char path[PATH_MAX + 1];
	snprintf(link, sizeof(link), "/proc/%d/exe", pid);
	ssize_t n = readlink(link, path, sizeof(path) - 1);
	if (n <= 0)
		return NULL;
	path[n] = 0;

	/* the program file was replaced or removed while running */
	static const char deleted[] = " (deleted)";
	size_t len = (size_t)n, dlen = sizeof(deleted) - 1;
	if (len > dlen && strcmp(path + len - dlen, deleted) == 0)
		path[len - dlen] = 0;
	return strdup(path);
}

static void x11_get_process(void *data, winlist_window_t window, int *pid,
			    char **image)
{
	struct x11 *x = data;
	if (window > UINT32_MAX)
		return;
	xcb_window_t w = (xcb_window_t)window;

	xcb_get_property_reply_t *r = get_property(
		x, w, x->atoms[ATOM_NET_WM_PID], XCB_ATOM_CARDINAL, 4);
	uint32_t id = items32(r) ? *(const uint32_t *)xcb_get_property_value(r)
				 : 0;
	free(r);
	if (!id || id > INT_MAX)
		return;

	/* a process id means nothing on another machine */
	char *machine =
		text_property(x, w, XCB_ATOM_WM_CLIENT_MACHINE, HOST_NAME_MAX);
	bool local = !machine || strcmp(machine, x->hostname) == 0;
	free(machine);
	if (!local)
		return;

	*pid = (int)id;
	*image = process_image((int)id);
}

static bool x11_get_rect(void *data, winlist_window_t window,
			 struct winlist_rect *rect)
{
	struct x11 *x = data;
	if (window > UINT32_MAX)
		return false;
	xcb_window_t w = (xcb_window_t)window;

	xcb_get_geometry_cookie_t gc = xcb_get_geometry(x->conn, w);
	xcb_translate_coordinates_cookie_t tc =
		xcb_translate_coordinates(x->conn, w, x->root, 0, 0);
	xcb_get_geometry_reply_t *geo =
		xcb_get_geometry_reply(x->conn, gc, NULL);
	xcb_translate_coordinates_reply_t *pos =
		xcb_translate_coordinates_reply(x->conn, tc, NULL);
	bool ok = geo && pos;
	if (ok) {
		rect->left = pos->dst_x;
		rect->top = pos->dst_y;
		rect->right = pos->dst_x + (int32_t)geo->width;
		rect->bottom = pos->dst_y + (int32_t)geo->height;
	}
	free(geo);
	free(pos);
	return ok;
}

static winlist_window_t x11_get_owner(void *data, winlist_window_t window)
{
	struct x11 *x = data;
	if (window > UINT32_MAX)
		return 0;
	xcb_get_property_reply_t *r = get_property(x, (xcb_window_t)window,
						   XCB_ATOM_WM_TRANSIENT_FOR,
						   XCB_ATOM_WINDOW, 4);
	winlist_window_t owner =
		items32(r) ? *(const xcb_window_t *)xcb_get_property_value(r)
			   : 0;
	free(r);
	return owner;
}

/* deeper window trees than this are not walked */
#define MAX_DEPTH 64

/* Walks up while the window is a child one (see x11_get_state): below
 * another window that is neither the root nor a managed client's frame. */
static winlist_window_t x11_get_top_level(void *data, winlist_window_t window)
{
	struct x11 *x = data;
	if (window > UINT32_MAX)
		return 0;
	xcb_window_t w = (xcb_window_t)window;
	for (int depth = 0; depth < MAX_DEPTH; depth++) {
		xcb_query_tree_reply_t *tree = xcb_query_tree_reply(
			x->conn, xcb_query_tree(x->conn, w), NULL);
		if (!tree)
			return 0;
		xcb_window_t parent = tree->parent;
		free(tree);
		if (w == x->root)
			return 0;
		if (parent == x->root || parent == XCB_WINDOW_NONE)
			return w;
		xcb_get_property_reply_t *wm_state =
			get_property(x, w, x->atoms[ATOM_WM_STATE], 0, 8);
		bool managed = wm_state != NULL;
		free(wm_state);
		if (managed)
			return w;
		w = parent;
	}
	return w;
}

const struct winlist_backend winlist_x11_backend = {
	.top_levels = x11_top_levels,
	.children = x11_children,
	.get_state = x11_get_state,
	.get_title = x11_get_title,
	.get_class = x11_get_class,
	.get_process = x11_get_process,
	.get_rect = x11_get_rect,
	.get_owner = x11_get_owner,
	.get_top_level = x11_get_top_level,
	.destroy = x11_destroy,
};
