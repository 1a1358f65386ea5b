/*
 * Screen and window copies and the cursor over Xlib, XShm and XFixes.
 *
 * Xlib's default error handler ends the process, and a copy can always
 * fail: the window may be unmapped or destroyed between two requests, or
 * a rectangle may pass the screen's edge. So every request runs inside a
 * trap: the process-wide handler this layer installs records errors of the
 * connection the calling thread has trapped and hands any other error to
 * the handler that was in place before. Rectangles are clipped to the
 * window and the screen before they are asked for, so that only races
 * still fail.
 */
#include "gdi.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <libyuv/convert_from_argb.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

/* Cursor images larger than this (a side, in pixels) are not drawn. */
#define MAX_CURSOR_SIDE 1024

struct gdi_display {
	pthread_mutex_t lock; /* every use of dpy and of the shared image */
	Display *dpy;
	Window root;
	int screen_width;
	int screen_height;
	bool has_fixes;
	/* The shared-memory image of the last screen copy's size; none while
	 * use_shm is false (no extension, or attaching failed once). */
	bool use_shm;
	XImage *shm_image;
	XShmSegmentInfo shm_info;
};

/* ------------------------------------------------------------------------ */
/* Error trap                                                               */

struct trap {
	Display *dpy;
	int error; /* the first error code seen, 0 for none */
};

static __thread struct trap *current_trap;
static pthread_mutex_t handler_lock = PTHREAD_MUTEX_INITIALIZER;
static int (*previous_handler)(Display *, XErrorEvent *);

static int on_x_error(Display *dpy, XErrorEvent *event)
{
	struct trap *trap = current_trap;
	if (trap && trap->dpy == dpy) {
		if (!trap->error)
			trap->error = event->error_code ? event->error_code
							: -1;
		return 0;
	}
	return previous_handler ? previous_handler(dpy, event) : 0;
}

static void install_handler(void)
{
	pthread_mutex_lock(&handler_lock);
	int (*old)(Display *, XErrorEvent *) = XSetErrorHandler(on_x_error);
	if (old != on_x_error)
		previous_handler = old;
	pthread_mutex_unlock(&handler_lock);
}

static void trap_begin(struct trap *trap, Display *dpy)
{
	trap->dpy = dpy;
	trap->error = 0;
	current_trap = trap;
}

/* Waits until the server has answered every request made so far. */
static int trap_end(struct trap *trap)
{
	XSync(trap->dpy, False);
	current_trap = NULL;
	return trap->error;
}

/* ------------------------------------------------------------------------ */
/* Connection                                                               */

struct gdi_display *gdi_open(const char *display_name)
{
	Display *dpy = XOpenDisplay(display_name);
	if (!dpy)
		return NULL;
	install_handler();

	struct gdi_display *d = calloc(1, sizeof(*d));
	if (!d) {
		XCloseDisplay(dpy);
		return NULL;
	}
	pthread_mutex_init(&d->lock, NULL);
	d->dpy = dpy;
	d->root = DefaultRootWindow(dpy);
	d->screen_width = DisplayWidth(dpy, DefaultScreen(dpy));
	d->screen_height = DisplayHeight(dpy, DefaultScreen(dpy));
	d->use_shm = XShmQueryExtension(dpy);
	int event_base, error_base;
	d->has_fixes = XFixesQueryExtension(dpy, &event_base, &error_base);
	return d;
}

static void drop_shm_image(struct gdi_display *d)
{
	if (!d->shm_image)
		return;
	struct trap trap;
	trap_begin(&trap, d->dpy);
	XShmDetach(d->dpy, &d->shm_info);
	trap_end(&trap);
	XDestroyImage(d->shm_image);
	shmdt(d->shm_info.shmaddr);
	d->shm_image = NULL;
}

void gdi_close(struct gdi_display *display)
{
	if (!display)
		return;
	drop_shm_image(display);
	XCloseDisplay(display->dpy);
	pthread_mutex_destroy(&display->lock);
	free(display);
}

static void set_rect(struct gdi_rect *rect, int width, int height)
{
	rect->left = 0;
	rect->top = 0;
	rect->right = width;
	rect->bottom = height;
}

bool gdi_primary_screen_rect(struct gdi_display *display, struct gdi_rect *rect)
{
	if (!display)
		return false;
	set_rect(rect, display->screen_width, display->screen_height);
	return true;
}

bool gdi_desktop_rect(struct gdi_display *display, struct gdi_rect *rect)
{
	return gdi_primary_screen_rect(display, rect);
}

/* ------------------------------------------------------------------------ */
/* Bitmaps                                                                  */

struct gdi_bitmap *gdi_bitmap_create(int32_t width, int32_t height)
{
	if (width < 1 || height < 1 || width > GDI_MAX_SIDE ||
	    height > GDI_MAX_SIDE)
		return NULL;
	struct gdi_bitmap *b = calloc(1, sizeof(*b));
	if (!b)
		return NULL;
	b->width = width;
	b->height = height;
	b->stride = ((size_t)width * 3 + 3) & ~(size_t)3;
	b->size = b->stride * (size_t)height;
	b->bits = calloc(1, b->size);
	if (!b->bits) {
		free(b);
		return NULL;
	}
	return b;
}

void gdi_bitmap_destroy(struct gdi_bitmap *bitmap)
{
	if (!bitmap)
		return;
	free(bitmap->bits);
	free(bitmap);
}

static int mask_shift(unsigned long mask)
{
	int shift = 0;
	while (mask && !(mask & 1)) {
		mask >>= 1;
		shift++;
	}
	return shift;
}

static uint8_t channel(unsigned long pixel, unsigned long mask, int shift)
{
	unsigned long v = (pixel & mask) >> shift;
	unsigned long max = mask >> shift;
	return max ? (uint8_t)(v * 255 / max) : 0;
}

/* Puts the image's pixels at (dx, dy) of the bitmap (top-down position;
 * the bitmap's rows are bottom-up). The caller keeps the image inside. */
static void put_image(struct gdi_bitmap *b, XImage *img, int dx, int dy)
{
	bool bgrx = img->bits_per_pixel == 32 && img->byte_order == LSBFirst &&
		    img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
		    img->blue_mask == 0xff;
	int rs = mask_shift(img->red_mask), gs = mask_shift(img->green_mask),
	    bs = mask_shift(img->blue_mask);

	if (bgrx) {
		/* the bitmap's rows run bottom-up: start at the image's top row
		 * in the bitmap and step backwards */
		uint8_t *top = b->bits +
			       (size_t)(b->height - 1 - dy) * b->stride +
			       (size_t)dx * 3;
		ARGBToRGB24((const uint8_t *)img->data, img->bytes_per_line,
			    top, -(int)b->stride, img->width, img->height);
		return;
	}
	for (int y = 0; y < img->height; y++) {
		uint8_t *out = b->bits +
			       (size_t)(b->height - 1 - (dy + y)) * b->stride +
			       (size_t)dx * 3;
		for (int x = 0; x < img->width; x++) {
			unsigned long p = XGetPixel(img, x, y);
			out[0] = channel(p, img->blue_mask, bs);
			out[1] = channel(p, img->green_mask, gs);
			out[2] = channel(p, img->red_mask, rs);
			out += 3;
		}
	}
}

/* Source positions beyond this are refused, so that a position plus a
 * bitmap side never overflows. */
#define MAX_POSITION (1 << 30)

static bool in_range(int32_t v)
{
	return v > -MAX_POSITION && v < MAX_POSITION;
}

static void intersect(struct gdi_rect *r, int32_t left, int32_t top,
		      int32_t right, int32_t bottom)
{
	if (r->left < left)
		r->left = left;
	if (r->top < top)
		r->top = top;
	if (r->right > right)
		r->right = right;
	if (r->bottom > bottom)
		r->bottom = bottom;
}

/* The part of [x, x + w) x [y, y + h) inside [0, max_x) x [0, max_y). */
static bool clip(int32_t *x, int32_t *y, int32_t *w, int32_t *h, int max_x,
		 int max_y)
{
	int64_t x0 = *x < 0 ? 0 : *x, y0 = *y < 0 ? 0 : *y;
	int64_t x1 = (int64_t)*x + *w, y1 = (int64_t)*y + *h;
	if (x1 > max_x)
		x1 = max_x;
	if (y1 > max_y)
		y1 = max_y;
	if (x1 <= x0 || y1 <= y0)
		return false;
	*x = (int32_t)x0;
	*y = (int32_t)y0;
	*w = (int32_t)(x1 - x0);
	*h = (int32_t)(y1 - y0);
	return true;
}

/* ------------------------------------------------------------------------ */
/* Copies                                                                   */

static bool make_shm_image(struct gdi_display *d, int width, int height)
{
	if (d->shm_image && d->shm_image->width == width &&
	    d->shm_image->height == height)
		return true;
	drop_shm_image(d);

	int screen = DefaultScreen(d->dpy);
	XImage *img = XShmCreateImage(d->dpy, DefaultVisual(d->dpy, screen),
				      (unsigned)DefaultDepth(d->dpy, screen),
				      ZPixmap, NULL, &d->shm_info,
				      (unsigned)width, (unsigned)height);
	if (!img)
		return false;
	d->shm_info.shmid = shmget(IPC_PRIVATE,
				   (size_t)img->bytes_per_line * (size_t)height,
				   IPC_CREAT | 0600);
	if (d->shm_info.shmid < 0) {
		XDestroyImage(img);
		return false;
	}
	d->shm_info.shmaddr = img->data = shmat(d->shm_info.shmid, NULL, 0);
	d->shm_info.readOnly = False;
	bool attached = false;
	if (d->shm_info.shmaddr != (char *)-1) {
		struct trap trap;
		trap_begin(&trap, d->dpy);
		attached = XShmAttach(d->dpy, &d->shm_info);
		attached = trap_end(&trap) == 0 && attached;
	}
	/* freed once both sides have detached */
	shmctl(d->shm_info.shmid, IPC_RMID, NULL);
	if (!attached) {
		if (d->shm_info.shmaddr != (char *)-1)
			shmdt(d->shm_info.shmaddr);
		img->data = NULL;
		XDestroyImage(img);
		return false;
	}
	d->shm_image = img;
	return true;
}

/* The whole bitmap from the screen at (x, y), through shared memory. */
static bool copy_screen_shm(struct gdi_display *d, struct gdi_bitmap *b,
			    int32_t x, int32_t y)
{
	if (!d->use_shm)
		return false;
	if (!make_shm_image(d, b->width, b->height)) {
		d->use_shm = false;
		return false;
	}
	struct trap trap;
	trap_begin(&trap, d->dpy);
	Status ok =
		XShmGetImage(d->dpy, d->root, d->shm_image, x, y, AllPlanes);
	if (trap_end(&trap) != 0 || !ok)
		return false;
	put_image(b, d->shm_image, 0, 0);
	return true;
}

/* Zeroes the bitmap outside the w x h rectangle at (dx, dy) (top-down
 * position), so that a copy of part of the bitmap leaves no old picture
 * around it. */
static void clear_outside(struct gdi_bitmap *b, int dx, int dy, int w, int h)
{
	const size_t row = (size_t)b->width * 3;
	for (int y = 0; y < b->height; y++) {
		uint8_t *line =
			b->bits + (size_t)(b->height - 1 - y) * b->stride;
		if (y < dy || y >= dy + h) {
			memset(line, 0, row);
			continue;
		}
		memset(line, 0, (size_t)dx * 3);
		memset(line + (size_t)(dx + w) * 3, 0,
		       row - (size_t)(dx + w) * 3);
	}
}

/* The rectangle (drawable coordinates) of `from` to (dx, dy) of the
 * bitmap, through a plain image request. */
static int copy_plain(struct gdi_display *d, struct gdi_bitmap *b,
		      Drawable from, int32_t x, int32_t y, int32_t w, int32_t h,
		      int dx, int dy)
{
	struct trap trap;
	trap_begin(&trap, d->dpy);
	XImage *img = XGetImage(d->dpy, from, x, y, (unsigned)w, (unsigned)h,
				AllPlanes, ZPixmap);
	int error = trap_end(&trap);
	if (!img)
		return GDI_ERR_X;
	if (!error) {
		clear_outside(b, dx, dy, img->width, img->height);
		put_image(b, img, dx, dy);
	}
	XDestroyImage(img);
	return error ? GDI_ERR_X : GDI_OK;
}

int gdi_copy_screen(struct gdi_display *display, struct gdi_bitmap *bitmap,
		    int32_t x, int32_t y)
{
	if (!display || !bitmap || !in_range(x) || !in_range(y))
		return GDI_ERR_ARGUMENT;
	int32_t cx = x, cy = y, cw = bitmap->width, ch = bitmap->height;
	if (!clip(&cx, &cy, &cw, &ch, display->screen_width,
		  display->screen_height))
		return GDI_ERR_OUTSIDE;

	pthread_mutex_lock(&display->lock);
	int result = GDI_OK;
	bool whole = cw == bitmap->width && ch == bitmap->height;
	if (!whole || !copy_screen_shm(display, bitmap, x, y))
		result = copy_plain(display, bitmap, display->root, cx, cy, cw,
				    ch, cx - x, cy - y);
	pthread_mutex_unlock(&display->lock);
	return result;
}

int gdi_copy_window(struct gdi_display *display, struct gdi_bitmap *bitmap,
		    gdi_window_t window, int32_t x, int32_t y)
{
	if (!display || !bitmap || !window || window > UINT32_MAX ||
	    !in_range(x) || !in_range(y))
		return GDI_ERR_ARGUMENT;
	Display *dpy = display->dpy;
	Window w = (Window)window;

	pthread_mutex_lock(&display->lock);
	struct trap trap;
	XWindowAttributes attr;
	int rx = 0, ry = 0;
	Window child;
	trap_begin(&trap, dpy);
	Status got = XGetWindowAttributes(dpy, w, &attr);
	if (got)
		XTranslateCoordinates(dpy, w, display->root, 0, 0, &rx, &ry,
				      &child);
	int error = trap_end(&trap);
	int result = GDI_ERR_X;
	if (got && !error && attr.map_state == IsViewable) {
		/* the requested part, inside the window, inside the screen
		 * (all in window coordinates) */
		struct gdi_rect part = {x, y, x + bitmap->width,
					y + bitmap->height};
		intersect(&part, 0, 0, attr.width, attr.height);
		intersect(&part, -rx, -ry, display->screen_width - rx,
			  display->screen_height - ry);
		result = GDI_ERR_OUTSIDE;
		if (part.right > part.left && part.bottom > part.top)
			result = copy_plain(display, bitmap, w, part.left,
					    part.top, part.right - part.left,
					    part.bottom - part.top,
					    part.left - x, part.top - y);
	}
	pthread_mutex_unlock(&display->lock);
	return result;
}

/* ------------------------------------------------------------------------ */
/* Cursor                                                                   */

/* Blends premultiplied A, R, G, B over the bitmap's B, G, R. */
static void blend_cursor(struct gdi_bitmap *b, const XFixesCursorImage *cur,
			 int32_t left, int32_t top)
{
	for (int cy = 0; cy < cur->height; cy++) {
		int64_t y = (int64_t)top + cy;
		if (y < 0 || y >= b->height)
			continue;
		uint8_t *row =
			b->bits + (size_t)(b->height - 1 - y) * b->stride;
		for (int cx = 0; cx < cur->width; cx++) {
			int64_t x = (int64_t)left + cx;
			if (x < 0 || x >= b->width)
				continue;
			/* Xlib hands the 32-bit pixels in longs */
			uint32_t p =
				(uint32_t)cur->pixels[(size_t)cy * cur->width +
						      (size_t)cx];
			unsigned a = p >> 24;
			if (!a)
				continue;
			uint8_t *out = row + (size_t)x * 3;
			unsigned keep = 255 - a;
			unsigned src[3] = {p & 0xff, (p >> 8) & 0xff,
					   (p >> 16) & 0xff};
			for (int c = 0; c < 3; c++) {
				unsigned v =
					src[c] + (out[c] * keep + 127) / 255;
				out[c] = (uint8_t)(v > 255 ? 255 : v);
			}
		}
	}
}

int gdi_draw_cursor(struct gdi_display *display, struct gdi_bitmap *bitmap,
		    int32_t origin_x, int32_t origin_y)
{
	if (!display || !bitmap || !in_range(origin_x) || !in_range(origin_y))
		return GDI_ERR_ARGUMENT;
	if (!display->has_fixes)
		return GDI_ERR_NO_CURSOR;

	pthread_mutex_lock(&display->lock);
	struct trap trap;
	trap_begin(&trap, display->dpy);
	XFixesCursorImage *cur = XFixesGetCursorImage(display->dpy);
	int error = trap_end(&trap);
	pthread_mutex_unlock(&display->lock);
	if (!cur || error) {
		if (cur)
			XFree(cur);
		return GDI_ERR_NO_CURSOR;
	}
	if (cur->width <= MAX_CURSOR_SIDE && cur->height <= MAX_CURSOR_SIDE)
		blend_cursor(bitmap, cur, cur->x - origin_x, cur->y - origin_y);
	XFree(cur);
	return GDI_OK;
}
