/*
 * Window helpers for window capture (obs-window-list.h), over the window
 * list of winlist.h. Everything runs on the caller's thread.
 */
#include "obs-internal.h"
#include "obs-nix-platform.h"
#include "obs-window-list.h"

#include <X11/Xlib.h>
#include <unistd.h>

/* The largest 32-bit int, so every real rating compares lower with "<". Because searches start
   from this value, a window rated NO_MATCH can never become the best. */
#define NO_MATCH 0x7FFFFFFF
/* Added when the class matches but the program does not. A same-program class match rates 0 or 1,
   so it always beats an other-program match, which rates 0x1000 or 0x1001. */
#define OTHER_EXE_PENALTY 0x1000

/* Class of an application frame; is_uwp_window compares against it exactly and case-sensitively. */
#define UWP_FRAME_CLASS "ApplicationFrameWindow"
/* A stored class equal to this (case-insensitively) switches window_rating to title-based rules
   that ignore the class. */
#define UWP_CORE_CLASS "Windows.UI.Core.CoreWindow"

/* Programs of the desktop shell, never offered for capture. */
static const char *const internal_exes[] = {
	"applicationframehost",
	"shellexperiencehost",
	"windowsinternal",
	"winstore.app",
	"searchui",
	"lockapp",
};

/* The core's own X display unless the host chose a back end. */
static void ensure_window_list(void)
{
	/* Every public helper calls this first, so once a back end is ready the cost is a single
	   check. */
	if (winlist_ready())
		return;

	const char *name = NULL;
	/* The global core pointer may be NULL when the core is not running; then name stays NULL. */
	if (obs && obs_get_nix_platform() == OBS_NIX_PLATFORM_X11_EGL) {
		Display *display = obs_get_nix_platform_display();
		if (display)
			name = DisplayString(display);
	}
	if (!winlist_use_x11(name))
		blog(LOG_WARNING, "window list: cannot reach the X server");
}

/* Windows of this process are rejected only when a positive pid was read. An unreadable pid still
   yields a name. */
bool get_window_exe(struct dstr *name, winlist_window_t window)
{
	int pid = 0;
	char *image = NULL;

	ensure_window_list();
	winlist_get_process(window, &pid, &image);
	if (pid > 0 && pid == (int)getpid()) {
		winlist_free(image);
		return false;
	}

	/* The path is reduced to its last component, e.g. "/usr/bin/foo" gives "foo". A path ending in
	   "/" or no path at all gives "unknown". */
	const char *file = image ? strrchr(image, '/') : NULL;
	file = file ? file + 1 : image;
	dstr_copy(name, file && *file ? file : "unknown");
	winlist_free(image);
	return true;
}

void get_window_title(struct dstr *title, winlist_window_t window)
{
	ensure_window_list();
	char *text = winlist_get_title(window);
	/* An empty title leaves the dstr untouched, so callers that started with an empty dstr see a
	   NULL array. */
	if (text && *text)
		dstr_copy(title, text);
	winlist_free(text);
}

void get_window_class(struct dstr *cls, winlist_window_t window)
{
	ensure_window_list();
	char *text = winlist_get_class(window);
	dstr_copy(cls, text);
	winlist_free(text);
}

bool is_uwp_window(winlist_window_t window)
{
	struct dstr cls = {0};
	get_window_class(&cls, window);
	/* The array is NULL when no class was copied, hence the check before strcmp. */
	bool uwp = cls.array && strcmp(cls.array, UWP_FRAME_CLASS) == 0;
	dstr_free(&cls);
	return uwp;
}

static int window_pid(winlist_window_t window)
{
	int pid = 0;
	char *image = NULL;
	winlist_get_process(window, &pid, &image);
	winlist_free(image);
	return pid;
}

winlist_window_t get_uwp_actual_window(winlist_window_t frame)
{
	winlist_window_t *children = NULL;
	winlist_window_t found = 0;

	ensure_window_list();
	/* The content window is the first child whose owner differs from the frame's owner. The loop
	   stops at that child, so later children are never inspected. */
	int frame_pid = window_pid(frame);
	size_t n = winlist_children(frame, &children);
	for (size_t i = 0; i < n && !found; i++)
		if (window_pid(children[i]) != frame_pid)
			found = children[i];
	winlist_free(children);
	return found;
}

/* ------------------------------------------------------------------------ */
/* Enumeration                                                              */

static bool check_window_valid(winlist_window_t window, int mode)
{
	struct winlist_state st;
	/* Modes are cumulative. Mode 0 checks only visibility and childhood, mode 1 adds minimised and
	   zero-size windows, and mode 2 adds tool windows. */
	if (!winlist_get_state(window, &st))
		return false;
	if (!st.visible || st.child)
		return false;
	if (mode >= 1 && (st.minimized || !st.cx || !st.cy))
		return false;
	if (mode >= 2 && st.tool)
		return false;
	return true;
}

/* Top-level windows that pass the mode, topmost first; the frame of an
 * application yields its content window instead. */
struct window_walk {
	/* Array returned by winlist_top_levels, owned by the walk and freed in walk_end; next indexes
	   the first unvisited entry. */
	winlist_window_t *windows;
	size_t count;
	size_t next;
	int mode;
};

static void walk_start(struct window_walk *walk, int mode)
{
	ensure_window_list();
	walk->count = winlist_top_levels(&walk->windows);
	walk->next = 0;
	walk->mode = mode;
}

/* Returns 0 when exhausted, so a window whose handle is 0 is never produced. A frame with no
   foreign-owned child is returned itself, with *uwp false. */
static winlist_window_t walk_next(struct window_walk *walk, bool *uwp)
{
	while (walk->next < walk->count) {
		winlist_window_t w = walk->windows[walk->next++];
		if (!check_window_valid(w, walk->mode))
			continue;

		*uwp = false;
		if (is_uwp_window(w)) {
			winlist_window_t content = get_uwp_actual_window(w);
			if (content) {
				*uwp = true;
				return content;
			}
		}
		return w;
	}
	return 0;
}

static void walk_end(struct window_walk *walk)
{
	winlist_free(walk->windows);
	walk->windows = NULL;
	walk->count = 0;
}

/* ------------------------------------------------------------------------ */
/* Window values                                                            */

static void encode_part(struct dstr *out, const char *part)
{
	struct dstr s = {0};
	dstr_copy(&s, part);
	/* "#" must be encoded first; otherwise the "#" inside a just-written "#3A" would become "#22".
	   Example: "a:b#c" becomes "a#3Ab#22c". */
	dstr_replace(&s, "#", "#22");
	dstr_replace(&s, ":", "#3A");
	dstr_cat_dstr(out, &s);
	dstr_free(&s);
}

static void append_window_value(struct dstr *out, const struct dstr *title,
				const struct dstr *cls, const struct dstr *exe)
{
	encode_part(out, title->array);
	dstr_cat_ch(out, ':');
	encode_part(out, cls->array);
	dstr_cat_ch(out, ':');
	encode_part(out, exe->array);
}

static char *decode_part(const char *part)
{
	struct dstr s = {0};
	dstr_copy(&s, part);
	/* Decoding runs in the reverse order. A title that was literally "#3A" was stored as "#223A",
	   which contains no "#3A", so only the "#22" step applies and restores "#3A". */
	dstr_replace(&s, "#3A", ":");
	dstr_replace(&s, "#22", "#");
	/* an empty part is an empty string, not NULL */
	return s.array ? s.array : bstrdup("");
}

void build_window_strings(const char *value, char **cls, char **title,
			  char **exe)
{
	*cls = NULL;
	*title = NULL;
	*exe = NULL;
	if (!value)
		return;

	/* Any parts after the third, such as the ":uwpuwpuwp" and ":layerlayerlayer" suffixes, are
	   ignored. */
	char **parts = strlist_split(value, ':', true);
	if (parts && parts[0] && parts[1] && parts[2]) {
		*title = decode_part(parts[0]);
		*cls = decode_part(parts[1]);
		*exe = decode_part(parts[2]);
	}
	strlist_free(parts);
}

static bool is_internal_exe(const char *exe)
{
	/* The comparison is a case-insensitive prefix match on the entry's length, so "SearchUI.exe"
	   matches "searchui". exe is never NULL, because get_window_exe always copies a name. */
	for (size_t i = 0; i < sizeof(internal_exes) / sizeof(*internal_exes);
	     i++)
		if (astrcmpi_n(exe, internal_exes[i],
			       strlen(internal_exes[i])) == 0)
			return true;
	return false;
}

static void add_window(obs_property_t *list, winlist_window_t window, bool uwp,
		       add_window_cb callback)
{
	struct dstr title = {0}, cls = {0}, exe = {0};
	struct dstr desc = {0}, value = {0};
	struct winlist_state st;

	if (!get_window_exe(&exe, window))
		return;
	if (is_internal_exe(exe.array))
		goto out;

	get_window_title(&title, window);
	/* Shell windows without a title are skipped before the class is read or the callback runs. */
	if (dstr_cmpi(&exe, "explorer.exe") == 0 && dstr_is_empty(&title))
		goto out;

	get_window_class(&cls, window);
	/* The callback always receives non-NULL strings, with "" standing for a missing title or
	   class. */
	if (callback && !callback(title.array ? title.array : "",
				  cls.array ? cls.array : "", exe.array))
		goto out;

	dstr_printf(&desc, "[%s]: %s", exe.array,
		    title.array ? title.array : "");
	/* Suffixes follow the three encoded parts in a fixed order: the frame marker first, then the
	   layered marker. */
	append_window_value(&value, &title, &cls, &exe);
	if (uwp)
		dstr_cat(&value, ":uwpuwpuwp");
	if (winlist_get_state(window, &st) && st.layered)
		dstr_cat(&value, ":layerlayerlayer");

	obs_property_list_add_string(list, desc.array, value.array);
	blog(LOG_INFO, "add_window %s", desc.array);

out:
	dstr_free(&title);
	dstr_free(&cls);
	dstr_free(&exe);
	dstr_free(&desc);
	dstr_free(&value);
}

void fill_window_list(obs_property_t *list, int mode, add_window_cb callback)
{
	struct window_walk walk;
	winlist_window_t window;
	bool uwp;

	walk_start(&walk, mode);
	while ((window = walk_next(&walk, &uwp)) != 0)
		add_window(list, window, uwp, callback);
	walk_end(&walk);
}

bool get_window_descprtion(struct dstr *out, winlist_window_t window)
{
	struct dstr title = {0}, exe = {0};

	if (!get_window_exe(&exe, window))
		return false;
	get_window_title(&title, window);
	/* Appends rather than replaces, so out keeps whatever it held before. */
	dstr_catf(out, "[%s]: %s", exe.array, title.array ? title.array : "");
	dstr_free(&title);
	dstr_free(&exe);
	return true;
}

bool get_window_info(struct dstr *out, winlist_window_t window)
{
	struct dstr title = {0}, cls = {0}, exe = {0};

	if (!get_window_exe(&exe, window))
		return false;
	get_window_title(&title, window);
	get_window_class(&cls, window);
	append_window_value(out, &title, &cls, &exe);
	dstr_free(&title);
	dstr_free(&cls);
	dstr_free(&exe);
	return true;
}

/* ------------------------------------------------------------------------ */
/* Matching                                                                 */

/* Lower is better; NO_MATCH when the window does not qualify. */
static int window_rating(winlist_window_t window, int priority, const char *cls,
			 const char *title, const char *exe, bool uwp_window)
{
	struct dstr cur_class = {0}, cur_title = {0}, cur_exe = {0};
	int rating = NO_MATCH;

	if (!get_window_exe(&cur_exe, window))
		return NO_MATCH;
	get_window_title(&cur_title, window);
	get_window_class(&cur_class, window);

	bool class_matches = astrcmpi(cur_class.array, cls) == 0;
	bool exe_matches = astrcmpi(cur_exe.array, exe) == 0;
	bool title_matches = astrcmpi(cur_title.array, title) == 0;
	int title_distance = title_matches ? 0 : 1;

	/* For a stored content-window class the class is ignored. Only an exact title match rates 0,
	   and priority 2 also requires the program to match. Any priority outside 0 to 2 leaves
	   NO_MATCH. */
	if (uwp_window) {
		if (priority == 2 && !exe_matches)
			rating = NO_MATCH;
		else
			rating = title_matches ? 0 : NO_MATCH;
	} else if (priority == 0) {
		/* Class priority: the title adds 1 and another program adds the penalty. Example: matching
		   class, different title, other program rates 1 + 0x1000 = 0x1001. */
		if (class_matches)
			rating = title_distance +
				 (exe_matches ? 0 : OTHER_EXE_PENALTY);
	} else if (priority == 1) {
		rating = title_matches ? 0 : NO_MATCH;
	} else if (priority == 2) {
		if (exe_matches)
			rating = title_distance;
	}

	dstr_free(&cur_class);
	dstr_free(&cur_title);
	dstr_free(&cur_exe);
	return rating;
}

/* A child qualifies when it is shown, not minimised and has an area. */
static bool child_is_shown(winlist_window_t child)
{
	struct winlist_state st;
	return winlist_get_state(child, &st) && st.visible && !st.minimized &&
	       st.cx && st.cy;
}

static void rate_children(winlist_window_t parent, int priority,
			  const char *cls, const char *title, const char *exe,
			  bool uwp_window, winlist_window_t *best,
			  int *best_rating)
{
	winlist_window_t *children = NULL;
	size_t n = winlist_children(parent, &children);

	for (size_t i = 0; i < n; i++) {
		/* Only the first child, when hidden, ends the scan; later hidden children are skipped one
		   by one. */
		if (!child_is_shown(children[i])) {
			/* a hidden first child ends the search of this
			 * window's children */
			if (i == 0)
				break;
			continue;
		}
		int rating = window_rating(children[i], priority, cls, title,
					   exe, uwp_window);
		/* Strict "<" keeps the earliest child on ties; best and best_rating are shared with
		   find_window's loop. */
		if (rating < *best_rating) {
			*best_rating = rating;
			*best = children[i];
		}
	}
	winlist_free(children);
}

winlist_window_t find_window(int mode, int priority, const char *cls,
			     const char *title, const char *exe,
			     bool search_children)
{
	struct window_walk walk;
	winlist_window_t window, best = 0;
	int best_rating = NO_MATCH;
	bool uwp;

	if (!cls)
		return 0;

	bool uwp_window = astrcmpi(cls, UWP_CORE_CLASS) == 0;

	walk_start(&walk, mode);
	while ((window = walk_next(&walk, &uwp)) != 0) {
		int rating = window_rating(window, priority, cls, title, exe,
					   uwp_window);
		/* Strict "<" lets the topmost window win ties, and a rating of 0 ends the search because
		   nothing can beat it. */
		if (rating < best_rating) {
			best_rating = rating;
			best = window;
			if (rating == 0)
				break;
		}

		/* Children are rated even after their parent set best, so a child can replace its parent
		   with a lower rating. */
		if (search_children) {
			rate_children(window, priority, cls, title, exe,
				      uwp_window, &best, &best_rating);
			if (best_rating == 0)
				break;
		}
	}
	walk_end(&walk);
	return best;
}

void obs_free_window_list(void)
{
	winlist_close();
}
