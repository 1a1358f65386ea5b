// Real windows of another program on the test's own X server (the
// harness's Xvfb), listed and found again through the core's X display.
#include "core_test_environment.hpp"
#include "window_list_support.hpp"

#include <gtest/gtest.h>
#include <peers/process.h>

#include <xcb/xcb.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Another program with windows on the test's X server: it prints the ids
// of its windows and "ready", and ends when its input closes.
class WindowMaker {
      public:
	// Runs the maker with the specs as its arguments and reads its output one line at a time,
	// waiting up to 10 seconds for each line. Lines before "ready" are hexadecimal ids, which base
	// 16 parsing accepts with their "0x", so ids_[i] is the window made for specs[i]. If output
	// ends or times out first, ready_ stays false and ids_ may be short.
	explicit WindowMaker(const std::vector<std::string> &specs)
	{
		std::vector<std::string> argv = {WINDOW_MAKER};
		argv.insert(argv.end(), specs.begin(), specs.end());
		peers::ProcessOptions options;
		options.input_pipe = true;
		options.out = peers::Sink::Pipe();
		maker_.Start(argv, options);
		std::string line;
		while (maker_.ReadLine(&line, std::chrono::seconds(10))) {
			if (line == "ready") {
				ready_ = true;
				break;
			}
			ids_.push_back(std::stoull(line, nullptr, 16));
		}
	}

	// Killed (by the holder) when it does not end in time.
	~WindowMaker()
	{
		// Closing its input ends the maker's read loop, so it disconnects and exits; the wait
		// allows 2 seconds for that.
		maker_.CloseInput();
		maker_.Wait(std::chrono::seconds(2));
	}

	bool ready() const { return ready_; }
	// at() throws when fewer than i + 1 ids were read.
	winlist_window_t id(size_t i) const { return ids_.at(i); }

      private:
	peers::Process maker_;
	bool ready_ = false;
	std::vector<winlist_window_t> ids_;
};

// A window of the test process itself, as a toolkit would make it.
class OwnWindow {
      public:
	OwnWindow()
	{
		// A connection of its own to the default display, so the window belongs to another client
		// than the core's while carrying this process's pid.
		conn_ = xcb_connect(nullptr, nullptr);
		xcb_screen_t *screen =
			xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
		id_ = xcb_generate_id(conn_);
		xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id_,
				  screen->root, 0, 0, 300, 200, 0,
				  XCB_WINDOW_CLASS_INPUT_OUTPUT,
				  screen->root_visual, 0, nullptr);
		uint32_t pid = (uint32_t)getpid();
		xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id_,
				    intern("_NET_WM_PID"), XCB_ATOM_CARDINAL,
				    32, 1, &pid);
		// Instance and class, each ended by a NUL: sizeof also counts the array's terminator, so
		// 13 bytes are sent.
		const char cls[] = "own\0OwnClass";
		xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id_,
				    XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
				    sizeof(cls), cls);
		const char title[] = "Own window";
		// The title is stored without its terminator, which is 10 bytes.
		xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id_,
				    XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
				    sizeof(title) - 1, title);
		xcb_map_window(conn_, id_);
		// A request with a reply that is waited for, so the server has handled the window's
		// creation, properties and mapping before the test reads them.
		free(xcb_get_input_focus_reply(
			conn_, xcb_get_input_focus(conn_), nullptr));
	}
	// Closing the connection also destroys the window on the server.
	~OwnWindow() { xcb_disconnect(conn_); }

	winlist_window_t id() const { return id_; }

      private:
	xcb_atom_t intern(const char *name)
	{
		xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
			conn_, xcb_intern_atom(conn_, 0, strlen(name), name),
			nullptr);
		// When there is no reply, the atom is XCB_ATOM_NONE.
		xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
		free(r);
		return a;
	}

	xcb_connection_t *conn_;
	xcb_window_t id_;
};

TEST(RealWindows, AnotherProgramsWindowsAreListedAndFoundAgain)
{
	OwnWindow own;
	// Maker window i is spec i: 0 plain, 1 minimised, 2 tool, 3 unmapped, 4 Latin-1 title, 5 no
	// pid, 6 remote machine, 7 frame, 8 the frame's child.
	WindowMaker maker({
		"|Plain window: #1|plain|PlainClass",
		"h|Minimised window|mini|MiniClass",
		"t|Tool window|tool|ToolClass",
		"u|Unmapped window|unmapped|UnmappedClass",
		"l|Latin window \xc3\xa9t\xc3\xa9|latin|LatinClass",
		"n|No pid window|nopid|NoPidClass",
		"r|Remote window|remote|RemoteClass",
		"|Frame window|frame|FrameClass",
		"c|Inner child|inner|InnerClass",
	});
	ASSERT_TRUE(maker.ready());
	const std::string exe = "x11_window_maker";

	// topmost first: the maker's windows in reverse order of creation
	const std::vector<Listed> mode2 = {
		{"[" + exe + "]: Frame window",
		 "Frame window:FrameClass:" + exe},
		{"[unknown]: Remote window",
		 "Remote window:RemoteClass:unknown"},
		{"[unknown]: No pid window",
		 "No pid window:NoPidClass:unknown"},
		{"[" + exe + "]: Latin window \xc3\xa9t\xc3\xa9",
		 "Latin window \xc3\xa9t\xc3\xa9:LatinClass:" + exe},
		{"[" + exe + "]: Plain window: #1",
		 "Plain window#3A #221:PlainClass:" + exe},
	};
	// Mode 1 adds the tool window, and mode 0 also the minimised one. Both were created just after
	// the plain window, so each goes in just before the last entry, making mode 0 end Latin, Tool,
	// Minimised, Plain. The unmapped window and the child are in no list.
	std::vector<Listed> mode1 = mode2;
	mode1.insert(mode1.end() - 1, {"[" + exe + "]: Tool window",
				       "Tool window:ToolClass:" + exe});
	std::vector<Listed> mode0 = mode1;
	mode0.insert(mode0.end() - 1, {"[" + exe + "]: Minimised window",
				       "Minimised window:MiniClass:" + exe});

	// The plain window's ':' and '#' appear escaped in its stored value, leaving ':' only as the
	// separator between title, class and executable.
	EXPECT_EQ(list_windows(0), mode0);
	EXPECT_EQ(list_windows(1), mode1);
	EXPECT_EQ(list_windows(2), mode2);

	// found again from the stored value, by each priority
	for (int priority = 0; priority < 3; priority++) {
		SCOPED_TRACE(priority);
		// The plain window's stored value, split back into class, title and executable, leads to
		// maker.id(0) under every priority.
		Parts p = split(mode0.back().value.c_str());
		EXPECT_EQ(find_window(0, priority, p.cls.c_str(),
				      p.title.c_str(), p.exe.c_str(), false),
			  maker.id(0));
	}
	// The minimised window is found in mode 0 but not mode 1, the tool window is not found in mode
	// 2, the unmapped window is never found, and the child is found only when the last argument is
	// true.
	EXPECT_EQ(find_window(0, 0, "MiniClass", "Minimised window",
			      exe.c_str(), false),
		  maker.id(1));
	EXPECT_EQ(find_window(1, 0, "MiniClass", "Minimised window",
			      exe.c_str(), false),
		  0u);
	EXPECT_EQ(find_window(2, 0, "ToolClass", "Tool window", exe.c_str(),
			      false),
		  0u);
	EXPECT_EQ(find_window(0, 0, "UnmappedClass", "Unmapped window",
			      exe.c_str(), false),
		  0u);
	EXPECT_EQ(find_window(0, 0, "InnerClass", "Inner child", exe.c_str(),
			      true),
		  maker.id(8));
	EXPECT_EQ(find_window(0, 0, "InnerClass", "Inner child", exe.c_str(),
			      false),
		  0u);

	// the test's own window is neither listed nor found
	EXPECT_EQ(find_window(0, 0, "OwnClass", "Own window", "", false), 0u);
	// The window carrying this process's pid gets "<false>" as its description, yet its title can
	// still be read directly.
	EXPECT_EQ(description(own.id()), "<false>");
	struct dstr title = {};
	get_window_title(&title, own.id());
	EXPECT_STREQ(title.array, "Own window");
	dstr_free(&title);

	EXPECT_EQ(window_info(maker.id(0)),
		  "Plain window#3A #221:PlainClass:" + exe);
	// Without _NET_WM_PID, the executable shows as "[unknown]", as it does for the remote-machine
	// window.
	EXPECT_EQ(description(maker.id(5)), "[unknown]: No pid window");
}

} // namespace

// The core's test environment is registered before any test runs.
int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new CoreTestEnvironment());
	return RUN_ALL_TESTS();
}
