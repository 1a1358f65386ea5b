/*
 * Our layer in place of the Windows window calls the effects SDK makes to
 * give the graphics kit a window of its own: window classes, top-level
 * windows with a style, a position and a size, showing and hiding, the
 * outer size a style needs, the monitor's rectangle and the DLL search
 * folder. No real window exists: windows are entries of an in-memory table
 * and nothing is ever drawn or presented. Tests set the monitor's rectangle
 * and how much frame a style adds (winwnd_set_monitor, winwnd_set_frame)
 * and read what the caller did (winwnd_get_info).
 *
 * A window handle is an opaque value, never reused within a process, that
 * nothing outside this layer may dereference (the graphics layer ignores
 * it). Every call is safe from any thread.
 *
 * Functions return 0 or an errno value unless they say otherwise: EINVAL
 * for a handle that names no live window or a missing argument.
 */
#ifndef WINWND_H
#define WINWND_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct winwnd_opaque *winwnd_t;

/* Window styles and extended styles, in Windows' numbering. */
#define WINWND_WS_OVERLAPPED 0x00000000u
#define WINWND_WS_POPUP 0x80000000u
#define WINWND_WS_VISIBLE 0x10000000u
#define WINWND_WS_SYSMENU 0x00080000u
#define WINWND_WS_OVERLAPPEDWINDOW 0x00CF0000u
#define WINWND_WS_EX_ACCEPTFILES 0x00000010u

/* Class styles. */
#define WINWND_CS_VREDRAW 0x0001u
#define WINWND_CS_HREDRAW 0x0002u

/* The stock icon and cursor a class may name. */
#define WINWND_IDI_APPLICATION 32512
#define WINWND_IDC_ARROW 32512

/* What winwnd_show does. */
enum winwnd_show_command {
	WINWND_SW_HIDE = 0,
	WINWND_SW_SHOWNORMAL = 1,
	WINWND_SW_SHOW = 5,
	WINWND_SW_RESTORE = 9,
};

/* winwnd_set_pos flags (the others of Windows are accepted and ignored). */
#define WINWND_SWP_NOSIZE 0x0001u
#define WINWND_SWP_NOMOVE 0x0002u
#define WINWND_SWP_SHOWWINDOW 0x0040u
#define WINWND_SWP_HIDEWINDOW 0x0080u

/* The position Windows reports for a minimised window. */
#define WINWND_MINIMIZED_POS (-32000)

/* Longest class name and title kept (longer ones are cut). */
#define WINWND_NAME_MAX 63
/* Most windows and classes alive at once: callers make one or two. */
#define WINWND_MAX_WINDOWS 64
#define WINWND_MAX_CLASSES 16
/* Most styles winwnd_set_frame keeps a frame for. */
#define WINWND_MAX_FRAMES 16

struct winwnd_rect {
	int32_t left;
	int32_t top;
	int32_t right;
	int32_t bottom;
};

/* Receives the messages of a window; this layer never sends any. */
typedef intptr_t (*winwnd_proc)(winwnd_t window, uint32_t message,
				uintptr_t wparam, intptr_t lparam);

struct winwnd_class {
	const char *name;
	uint32_t style;
	void *module;
	winwnd_proc proc;
	int icon;   /* WINWND_IDI_APPLICATION or 0 */
	int cursor; /* WINWND_IDC_ARROW or 0 */
};

/* Registers a class for a module. EEXIST when a class of that name is
 * registered already (the first registration stays), ENOSPC when the
 * table is full. */
int winwnd_register_class(const struct winwnd_class *cls);

/* A top-level window of a registered class, at (x, y) with outer size w x h
 * (negative sizes count as 0). It is visible when `style` has
 * WINWND_WS_VISIBLE. NULL when the class is unknown, a parent is given that
 * names no window, or WINWND_MAX_WINDOWS windows are alive. */
winwnd_t winwnd_create(uint32_t ex_style, const char *class_name,
		       const char *title, uint32_t style, int32_t x, int32_t y,
		       int32_t w, int32_t h, winwnd_t parent, void *menu,
		       void *module);
int winwnd_destroy(winwnd_t window);
bool winwnd_is_window(winwnd_t window);

/* Shows or hides the window; true when it was visible before (false for a
 * handle that names no window). */
bool winwnd_show(winwnd_t window, int command);

/* The style with WINWND_WS_VISIBLE while the window is shown; 0 for a
 * handle that names no window. */
uint32_t winwnd_get_style(winwnd_t window);
/* Replaces the style and returns the previous one (as winwnd_get_style
 * gives it). WINWND_WS_VISIBLE in `style` is ignored: only showing and
 * hiding change visibility. */
uint32_t winwnd_set_style(winwnd_t window, uint32_t style);

/* The window's outer rectangle on the screen. */
int winwnd_get_rect(winwnd_t window, struct winwnd_rect *out);
/* The full rectangle of the monitor nearest to the window (there is one
 * monitor). */
int winwnd_monitor_rect(winwnd_t window, struct winwnd_rect *out);
/* Grows a client rectangle to the outer rectangle a window of `style`
 * needs (the frame winwnd_set_frame gave that style; none for others).
 * With `menu` the top also grows by WINWND_MENU_HEIGHT. */
#define WINWND_MENU_HEIGHT 20
int winwnd_adjust_rect(struct winwnd_rect *rect, uint32_t style, bool menu);

/* Moves and sizes the window (unless WINWND_SWP_NOMOVE / NOSIZE), then
 * shows or hides it when the flags say so. `insert_after` is accepted and
 * ignored (there is no Z order to keep). */
int winwnd_set_pos(winwnd_t window, winwnd_t insert_after, int32_t x, int32_t y,
		   int32_t w, int32_t h, uint32_t flags);
/* Counts one repaint request. */
int winwnd_update(winwnd_t window);

/* Records the folder DLLs would be searched in; nothing is searched. NULL
 * restores the default (recorded as the empty text). */
int winwnd_set_dll_directory(const char *path);

/* ---- for tests -------------------------------------------------------- */

/* Everything this layer knows of one window. */
struct winwnd_info {
	char class_name[WINWND_NAME_MAX + 1];
	char title[WINWND_NAME_MAX + 1];
	uint32_t ex_style;
	uint32_t style; /* without WINWND_WS_VISIBLE */
	bool visible;
	struct winwnd_rect rect;
	winwnd_t parent;
	uint32_t updates;   /* winwnd_update calls */
	uint32_t positions; /* winwnd_set_pos calls */
};
int winwnd_get_info(winwnd_t window, struct winwnd_info *out);

/* Windows alive now. */
size_t winwnd_count(void);
/* The newest live window, or NULL. */
winwnd_t winwnd_newest(void);
/* Copies the recorded DLL folder (NUL-terminated, cut to `size`); returns
 * how many winwnd_set_dll_directory calls there were. */
unsigned winwnd_get_dll_directory(char *out, size_t size);
/* Whether a class of that name is registered, and its record (the name
 * and module pointers point into the layer's copy). */
bool winwnd_get_class(const char *name, struct winwnd_class *out);

/* The monitor's rectangle (1920 x 1080 at (0, 0) until set). */
void winwnd_set_monitor(const struct winwnd_rect *rect);
/* The frame that `style` (WINWND_WS_VISIBLE aside) adds on each side, as
 * margins in `growth`. Until set, WINWND_WS_OVERLAPPEDWINDOW adds 8 on the
 * left, right and bottom and 31 on top, and every other style nothing.
 * ENOSPC when WINWND_MAX_FRAMES styles have frames. */
int winwnd_set_frame(uint32_t style, const struct winwnd_rect *growth);
/* Destroys every window, forgets classes, frames, the monitor and the DLL
 * folder: the state of a new process. */
void winwnd_reset(void);

#ifdef __cplusplus
}
#endif

#endif
