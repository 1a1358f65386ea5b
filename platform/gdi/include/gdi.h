/*
 * Screen and window copies and the mouse cursor, over X11: our layer in
 * place of the device contexts, DIB sections and cursor calls that screen
 * capture uses.
 *
 * A gdi_display is one connection to an X server; its calls may come from
 * any thread (they are serialised on the connection). Pictures are
 * gdi_bitmaps: 24-bit B, G, R pixels, rows bottom-up, each row `stride`
 * bytes (width * 3 rounded up to a multiple of 4), as a DIB section holds
 * them.
 *
 * Errors: functions returning int give GDI_OK or a negative GDI_ERR_*;
 * bool functions give false and leave their output untouched. No X error
 * ends the process: errors on a gdi_display's connection are caught and
 * turned into results.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
	GDI_OK = 0,
	GDI_ERR_ARGUMENT = -1, /* null, empty or too large a bitmap */
	GDI_ERR_OUTSIDE = -2,  /* nothing of the source lies on the screen */
	GDI_ERR_X = -3, /* the X server refused (window gone, unmapped) */
	GDI_ERR_NO_CURSOR = -4 /* no cursor image (XFixes missing) */
};

/* Bitmaps wider or taller than this are refused. */
#define GDI_MAX_SIDE 16384

typedef uint64_t gdi_window_t;

struct gdi_rect {
	int32_t left;
	int32_t top;
	int32_t right; /* one past the last column */
	int32_t bottom;
};

struct gdi_bitmap {
	uint8_t *bits; /* stride * height bytes, zeroed when made */
	int32_t width;
	int32_t height;
	size_t stride;
	size_t size; /* stride * height */
};

struct gdi_display;

/* Connects to `display_name` (NULL: $DISPLAY); NULL when unreachable. */
struct gdi_display *gdi_open(const char *display_name);
void gdi_close(struct gdi_display *display);

/* The primary screen and the whole desktop. Both are the root window
 * here (one screen, origin 0, 0). */
bool gdi_primary_screen_rect(struct gdi_display *display,
			     struct gdi_rect *rect);
bool gdi_desktop_rect(struct gdi_display *display, struct gdi_rect *rect);

/* A zeroed bitmap; NULL when a side is below 1 or above GDI_MAX_SIDE. */
struct gdi_bitmap *gdi_bitmap_create(int32_t width, int32_t height);
void gdi_bitmap_destroy(struct gdi_bitmap *bitmap);

/* Copies the bitmap's size of the screen from (x, y) on. Only the part on
 * the screen is copied; the rest of the bitmap becomes black. A copy that
 * fails leaves the bitmap as it was (the last picture). */
int gdi_copy_screen(struct gdi_display *display, struct gdi_bitmap *bitmap,
		    int32_t x, int32_t y);

/* Copies the bitmap's size of the window's own contents from (x, y) of
 * the window on: only the part inside both the window and the screen (the
 * rest becomes black; a failed copy leaves the bitmap as it was). Covered
 * parts come back as the server has them (undefined without a compositor
 * or backing store). */
int gdi_copy_window(struct gdi_display *display, struct gdi_bitmap *bitmap,
		    gdi_window_t window, int32_t x, int32_t y);

/* Draws the current cursor image, blended by its alpha, with its top-left
 * corner at the pointer's position minus (origin_x, origin_y): the hot
 * spot is not subtracted. Parts outside the bitmap are left out. */
int gdi_draw_cursor(struct gdi_display *display, struct gdi_bitmap *bitmap,
		    int32_t origin_x, int32_t origin_y);

#ifdef __cplusplus
}
#endif
