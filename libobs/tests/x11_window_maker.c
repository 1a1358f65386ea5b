/*
 * Makes top-level X windows for the window-list tests, as another program
 * would: one per argument "flags|title|instance|class", in that order (so
 * the last one is on top). Flags:
 *   h  minimised (_NET_WM_STATE_HIDDEN)     t  tool window (type UTILITY)
 *   u  never mapped                         c  child of the window before
 *   n  no _NET_WM_PID                       l  title only in WM_NAME, Latin-1
 *   r  WM_CLIENT_MACHINE of another machine
 * Prints each window id ("0x..."), then "ready" once the server has them,
 * and exits when its standard input closes.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

static xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
	xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
		c, xcb_intern_atom(c, 0, strlen(name), name), NULL);
	xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
	free(r);
	return a;
}

static void set_prop(xcb_connection_t *c, xcb_window_t w, xcb_atom_t prop,
		     xcb_atom_t type, uint8_t format, uint32_t len,
		     const void *data)
{
	xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, format,
			    len, data);
}

/* UTF-8 to Latin-1 (characters above U+00FF become '?'). */
static size_t to_latin1(const char *in, char *out)
{
	size_t n = 0;
	for (const unsigned char *s = (const unsigned char *)in; *s;) {
		if (*s < 0x80) {
			out[n++] = (char)*s++;
		} else if ((*s & 0xe0) == 0xc0 && s[1]) {
			unsigned cp = (unsigned)(*s & 0x1f) << 6 |
				      (s[1] & 0x3f);
			out[n++] = cp <= 0xff ? (char)cp : '?';
			s += 2;
		} else {
			out[n++] = '?';
			s++;
			while ((*s & 0xc0) == 0x80)
				s++;
		}
	}
	return n;
}

int main(int argc, char **argv)
{
	xcb_connection_t *c = xcb_connect(NULL, NULL);
	if (xcb_connection_has_error(c)) {
		fprintf(stderr, "window maker: no X display\n");
		return 1;
	}
	xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
	xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME");
	xcb_atom_t utf8 = atom(c, "UTF8_STRING");
	xcb_atom_t net_wm_pid = atom(c, "_NET_WM_PID");
	xcb_atom_t net_wm_state = atom(c, "_NET_WM_STATE");
	xcb_atom_t hidden = atom(c, "_NET_WM_STATE_HIDDEN");
	xcb_atom_t wm_type = atom(c, "_NET_WM_WINDOW_TYPE");
	xcb_atom_t utility = atom(c, "_NET_WM_WINDOW_TYPE_UTILITY");
	uint32_t pid = (uint32_t)getpid();
	char host[256] = {0};
	gethostname(host, sizeof(host) - 1);

	xcb_window_t last_top = screen->root;
	for (int i = 1; i < argc; i++) {
		char spec[1024];
		snprintf(spec, sizeof(spec), "%s", argv[i]);
		char *fields[4] = {0};
		char *p = spec;
		for (int f = 0; f < 4; f++)
			fields[f] = strsep(&p, "|");
		const char *flags = fields[0];
		const char *title = fields[1] ? fields[1] : "";
		const char *inst = fields[2] ? fields[2] : "";
		const char *cls = fields[3] ? fields[3] : "";
		int child = strchr(flags, 'c') != NULL;

		xcb_window_t w = xcb_generate_id(c);
		xcb_create_window(c, XCB_COPY_FROM_PARENT, w,
				  child ? last_top : screen->root, 10, 10,
				  child ? 50 : 200, child ? 40 : 150, 0,
				  XCB_WINDOW_CLASS_INPUT_OUTPUT,
				  screen->root_visual, 0, NULL);
		if (!child)
			last_top = w;

		if (strchr(flags, 'l')) {
			char latin[1024];
			size_t n = to_latin1(title, latin);
			set_prop(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
				 (uint32_t)n, latin);
		} else {
			set_prop(c, w, net_wm_name, utf8, 8,
				 (uint32_t)strlen(title), title);
		}

		char wm_class[512];
		size_t il = strlen(inst), cl = strlen(cls);
		if (il + cl + 2 <= sizeof(wm_class)) {
			memcpy(wm_class, inst, il + 1);
			memcpy(wm_class + il + 1, cls, cl + 1);
			set_prop(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
				 (uint32_t)(il + cl + 2), wm_class);
		}

		if (!strchr(flags, 'n'))
			set_prop(c, w, net_wm_pid, XCB_ATOM_CARDINAL, 32, 1,
				 &pid);
		const char *machine = strchr(flags, 'r') ? "elsewhere" : host;
		set_prop(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
			 (uint32_t)strlen(machine), machine);
		if (strchr(flags, 'h'))
			set_prop(c, w, net_wm_state, XCB_ATOM_ATOM, 32, 1,
				 &hidden);
		if (strchr(flags, 't'))
			set_prop(c, w, wm_type, XCB_ATOM_ATOM, 32, 1, &utility);
		if (!strchr(flags, 'u'))
			xcb_map_window(c, w);

		printf("0x%x\n", w);
	}

	/* a round trip: the server has handled everything above */
	free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
	printf("ready\n");
	fflush(stdout);

	char buf[64];
	while (read(0, buf, sizeof(buf)) > 0)
		;
	xcb_disconnect(c);
	return 0;
}
