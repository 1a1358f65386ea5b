// The window list's rectangles, owners and top-level windows, from a fixed
// table and from windows on a private Xvfb. (The rest of the layer is
// tested through the core's window helpers.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include "peers/xscreen.h"
#include "peers/xvfb.h"
#include "winlist.h"

// Last: Xlib's macros (None, Status...) clash with GoogleTest's names.
#include <X11/Xlib.h>

namespace {

winlist_table_window Window(winlist_window_t id, winlist_window_t parent = 0)
{
	winlist_table_window w = {};
	w.id = id;
	w.parent = parent;
	w.title = "w";
	return w;
}

TEST(WindowListTable, RectOwnerAndTopLevelFromTheTable)
{
	winlist_table_window main_window = Window(1);
	main_window.rect = {10, 20, 110, 70};
	winlist_table_window dialog = Window(2);
	dialog.owner = 1;
	winlist_table_window child = Window(3, 1);
	winlist_table_window grandchild = Window(4, 3);
	// parents in a circle: the walk stops
	winlist_table_window loop_a = Window(5, 6);
	winlist_table_window loop_b = Window(6, 5);
	const winlist_table_window table[] = {main_window, dialog, child,
					      grandchild,  loop_a, loop_b};
	winlist_use_table(table, 6);

	winlist_rect r;
	ASSERT_TRUE(winlist_get_rect(1, &r));
	EXPECT_EQ(r.left, 10);
	EXPECT_EQ(r.top, 20);
	EXPECT_EQ(r.right, 110);
	EXPECT_EQ(r.bottom, 70);
	EXPECT_FALSE(winlist_get_rect(99, &r));
	EXPECT_EQ(winlist_get_owner(2), 1u);
	EXPECT_EQ(winlist_get_owner(1), 0u);
	EXPECT_EQ(winlist_get_top_level(4), 1u);
	EXPECT_EQ(winlist_get_top_level(1), 1u);
	EXPECT_EQ(winlist_get_top_level(99), 0u);
	winlist_window_t looped = winlist_get_top_level(5);
	EXPECT_TRUE(looped == 5 || looped == 6);
	winlist_close();
	EXPECT_EQ(winlist_get_top_level(1), 0u);
}

TEST(WindowListX11, RectOwnerAndTopLevelOfRealWindows)
{
	peers::Xvfb server(640, 480);
	ASSERT_TRUE(server.ok());
	peers::XScreen x(server.display());
	ASSERT_TRUE(x.ok());
	ASSERT_TRUE(winlist_use_x11(server.display().c_str()));

	uint64_t main_window =
		x.CreateWindow(30, 40, 200, 100, 0x202020, "main");
	uint64_t dialog =
		x.CreateWindow(50, 60, 80, 40, 0x202020, "dialog", main_window);
	x.Map(main_window);
	// a child window of the main one, made with Xlib itself
	Display *display = XOpenDisplay(server.display().c_str());
	ASSERT_NE(display, nullptr);
	::Window child = XCreateSimpleWindow(display,
					     static_cast<::Window>(main_window),
					     5, 7, 20, 10, 0, 0, 0);
	::Window grandchild =
		XCreateSimpleWindow(display, child, 1, 1, 5, 5, 0, 0, 0);
	XMapWindow(display, child);
	XMapWindow(display, grandchild);
	XSync(display, False);

	winlist_rect r;
	ASSERT_TRUE(winlist_get_rect(main_window, &r));
	EXPECT_EQ(r.left, 30);
	EXPECT_EQ(r.top, 40);
	EXPECT_EQ(r.right, 230);
	EXPECT_EQ(r.bottom, 140);
	ASSERT_TRUE(winlist_get_rect(grandchild, &r));
	EXPECT_EQ(r.left, 36);
	EXPECT_EQ(r.top, 48);
	EXPECT_EQ(winlist_get_owner(dialog), main_window);
	EXPECT_EQ(winlist_get_owner(main_window), 0u);
	EXPECT_EQ(winlist_get_top_level(grandchild), main_window);
	EXPECT_EQ(winlist_get_top_level(main_window), main_window);
	EXPECT_EQ(winlist_get_top_level(DefaultRootWindow(display)), 0u);

	x.Destroy(dialog);
	EXPECT_FALSE(winlist_get_rect(dialog, &r));
	EXPECT_EQ(winlist_get_owner(dialog), 0u);
	EXPECT_EQ(winlist_get_top_level(dialog), 0u);
	XCloseDisplay(display);
	winlist_close();
}

} // namespace
