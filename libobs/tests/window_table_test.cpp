// Window values and their escaping, the search modes and the rating, over
// a fixed table of windows (no core or X server needed).
#include "window_list_support.hpp"

#include <util/bmem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

// A shown 640x480 top-level window; modifiers below change it.
winlist_table_window win(winlist_window_t id, const char *title,
			 const char *cls, const char *image, int pid = 4000)
{
	// Zero-initialising leaves parent at 0 and every flag except visible false, so each modifier
	// below only has to set its own field.
	winlist_table_window w = {};
	w.id = id;
	w.title = title;
	w.cls = cls;
	w.image = image;
	w.pid = pid;
	w.state.visible = true;
	w.state.cx = 640;
	w.state.cy = 480;
	return w;
}

// Each modifier takes a window by value and returns a changed copy, so they nest, as in
// minimised(child_of(1, win(...))).
winlist_table_window child_of(winlist_window_t parent, winlist_table_window w)
{
	// Both the parent id and the child flag are set here; child_style in the listing test sets
	// only the flag and is not listed in any mode.
	w.parent = parent;
	w.state.child = true;
	return w;
}

winlist_table_window minimised(winlist_table_window w)
{
	w.state.minimized = true;
	return w;
}

winlist_table_window tool(winlist_table_window w)
{
	w.state.tool = true;
	return w;
}

// Each test installs its table through use(), and TearDown closes the list after every test, even
// one ended early by a failed assertion.
class WindowTable : public ::testing::Test {
      protected:
	void use(const std::vector<winlist_table_window> &t)
	{
		winlist_use_table(t.data(), t.size());
	}
	void TearDown() override { winlist_close(); }
};

// --------------------------------------------------------------------------
// Window values

TEST_F(WindowTable, ValuesEscapeColonAndHashAndReadBack)
{
	struct Case {
		const char *title, *cls, *image;
		const char *value; // what get_window_info appends
	};
	// Inside each field ':' becomes "#3A" and '#' becomes "#22", and the program is the last part
	// of the image path. For example, "notes.txt: draft #2" becomes "notes.txt#3A draft #222". A
	// null title or class gives an empty field.
	const Case cases[] = {
		{"notes.txt: draft #2", "Editor", "/usr/bin/editor",
		 "notes.txt#3A draft #222:Editor:editor"},
		{"#3A", "#22", "/opt/x", "#223A:#2222:x"},
		{"::", "a#:b", "/opt/we:ird#", "#3A#3A:a#22#3Ab:we#3Aird#22"},
		{"#", ":", "/bin/plain", "#22:#3A:plain"},
		{nullptr, nullptr, "/bin/quiet", "::quiet"},
		{"Ünïcode ✓", "Klasse", "/usr/bin/ü", "Ünïcode ✓:Klasse:ü"},
	};

	std::vector<winlist_table_window> t;
	// Window ids are 100 plus the case index, so case i is looked up as 100 + i; the case with
	// null title and class has index 4 and gets id 104.
	for (size_t i = 0; i < sizeof(cases) / sizeof(*cases); i++)
		t.push_back(win(100 + i, cases[i].title, cases[i].cls,
				cases[i].image));
	use(t);

	for (size_t i = 0; i < sizeof(cases) / sizeof(*cases); i++) {
		const Case &c = cases[i];
		SCOPED_TRACE(c.value);
		std::string value = window_info(100 + i);
		EXPECT_EQ(value, c.value);

		// Splitting the produced value must give back the raw title and class, so escaping and
		// unescaping are checked as a round trip.
		Parts p = split(value.c_str());
		ASSERT_FALSE(p.null);
		EXPECT_EQ(p.title, c.title ? c.title : "");
		EXPECT_EQ(p.cls, c.cls ? c.cls : "");
		std::string image = c.image;
		// The expected program is the text after the last '/'. For "/opt/we:ird#" that is
		// "we:ird#", which the value carries as "we#3Aird#22".
		EXPECT_EQ(p.exe, image.substr(image.rfind('/') + 1));
	}

	// get_window_info appends
	struct dstr out = {};
	dstr_copy(&out, "value=");
	// Id 104 has a null title and class, so only the program follows the two colons after the
	// "value=" prefix.
	ASSERT_TRUE(get_window_info(&out, 104));
	EXPECT_STREQ(out.array, "value=::quiet");
	dstr_free(&out);
}

TEST(WindowValues, SuffixesAreIgnoredAndShortValuesGiveNulls)
{
	struct Case {
		const char *value;
		bool null;
		const char *title, *cls, *exe;
	};
	// A value needs at least two colons. Fewer give all-null parts, as "t:c", "only", ":" and ""
	// show, and anything after the third field is dropped.
	const Case cases[] = {
		{"t:c:e", false, "t", "c", "e"},
		{"t:c:e:uwpuwpuwp", false, "t", "c", "e"},
		{"t:c:e:uwpuwpuwp:layerlayerlayer", false, "t", "c", "e"},
		{"t:c:e:layerlayerlayer", false, "t", "c", "e"},
		{"::", false, "", "", ""},
		{"a#3Ab#22c:#3A:x#22", false, "a:b#c", ":", "x#"},
		// "#3A" is decoded before "#22": "#223A" is "#" then "3A"
		{"#223A:#2222:y", false, "#3A", "#22", "y"},
		{"t:c", true, "", "", ""},
		{"only", true, "", "", ""},
		{":", true, "", "", ""},
		{"", true, "", "", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.value);
		Parts p = split(c.value);
		EXPECT_EQ(p.null, c.null);
		if (!c.null) {
			EXPECT_EQ(p.title, c.title);
			EXPECT_EQ(p.cls, c.cls);
			EXPECT_EQ(p.exe, c.exe);
		}
	}
	// A null value behaves like a value that is too short.
	EXPECT_TRUE(split(nullptr).null);
}

// --------------------------------------------------------------------------
// Listing

std::vector<std::string> seen_by_callback;

// Records each window offered and rejects only those whose program is "player". The record is
// global because the callback gets only the three strings and no context.
bool skip_player(const char *title, const char *cls, const char *exe)
{
	seen_by_callback.push_back(std::string(title) + "|" + cls + "|" + exe);
	return strcmp(exe, "player") != 0;
}

TEST_F(WindowTable, ModesLeaveOutWhatTheyShould)
{
	int self = (int)getpid();
	winlist_table_window empty =
		win(3, "Empty", "EmptyClass", "/usr/bin/empty");
	empty.state.cy = 0;
	winlist_table_window hidden = win(5, "Hidden", "H", "/usr/bin/hidden");
	hidden.state.visible = false;
	winlist_table_window child_style = win(6, "Child", "C", "/usr/bin/c");
	child_style.state.child = true;
	winlist_table_window layered =
		win(15, "Overlay", "OverlayClass", "/usr/bin/overlay");
	layered.state.layered = true;

	// The mode lists below omit windows 5 (hidden), 6 (child flag), 7 (this process), 9, 10, 13
	// and 16. Window 8 has no image, so its program reads "unknown". The Calculator entry carries
	// the class and program of content child 14. The layered window's value gets a
	// "layerlayerlayer" suffix.
	use({
		win(1, "notes.txt - Editor", "EditorClass", "/usr/bin/editor"),
		minimised(win(2, "Player", "PlayerClass", "/usr/bin/player")),
		empty,
		tool(win(4, "Palette", "PaletteClass", "/usr/bin/paint")),
		hidden,
		child_style,
		win(7, "Mine", "MineClass", "/usr/bin/me", self),
		win(8, "Mystery", "MysteryClass", nullptr, 300),
		win(9, "Search", "S", "/w/SearchUI.exe"),
		win(10, "", "Shell", "/w/explorer.exe"),
		win(11, "Files", "CabinetWClass", "/w/Explorer.EXE"),
		win(12, "Calculator", "ApplicationFrameWindow",
		    "/w/ApplicationFrameHost.exe", 500),
		child_of(12, win(13, "", "Bar", "/w/ApplicationFrameHost.exe",
				 500)),
		child_of(12, win(14, "Calculator", "Windows.UI.Core.CoreWindow",
				 "/apps/Calculator.exe", 501)),
		layered,
		win(16, "Lock", "L", "/w/LockApp.exe"),
	});

	// The lists are built up from the strictest mode. Mode 1 adds the tool window, and mode 0 adds
	// the minimised and the zero-height window, each at its table position.
	const std::vector<Listed> mode2 = {
		{"[editor]: notes.txt - Editor",
		 "notes.txt - Editor:EditorClass:editor"},
		{"[unknown]: Mystery", "Mystery:MysteryClass:unknown"},
		{"[Explorer.EXE]: Files", "Files:CabinetWClass:Explorer.EXE"},
		{"[Calculator.exe]: Calculator",
		 "Calculator:Windows.UI.Core.CoreWindow:Calculator.exe:"
		 "uwpuwpuwp"},
		{"[overlay]: Overlay",
		 "Overlay:OverlayClass:overlay:layerlayerlayer"},
	};
	std::vector<Listed> mode1 = mode2;
	mode1.insert(mode1.begin() + 1,
		     {"[paint]: Palette", "Palette:PaletteClass:paint"});
	std::vector<Listed> mode0 = mode1;
	mode0.insert(mode0.begin() + 1,
		     {{"[player]: Player", "Player:PlayerClass:player"},
		      {"[empty]: Empty", "Empty:EmptyClass:empty"}});

	EXPECT_EQ(list_windows(0), mode0);
	EXPECT_EQ(list_windows(1), mode1);
	EXPECT_EQ(list_windows(2), mode2);

	// the callback decides for what passed the other checks
	seen_by_callback.clear();
	// Player sits at index 1 of mode0. The callback is offered all eight mode-0 windows and
	// rejecting Player removes only that entry, so it is consulted after the mode's own checks.
	std::vector<Listed> filtered = mode0;
	filtered.erase(filtered.begin() + 1);
	EXPECT_EQ(list_windows(0, skip_player), filtered);
	EXPECT_EQ(seen_by_callback.size(), mode0.size());
	EXPECT_EQ(seen_by_callback[1], "Player|PlayerClass|player");

	// descriptions; a window of this process has none
	EXPECT_EQ(description(1), "[editor]: notes.txt - Editor");
	EXPECT_EQ(description(8), "[unknown]: Mystery");
	// Window 7 has this process's pid, so both the description and the value fail rather than
	// produce text.
	EXPECT_EQ(description(7), "<false>");
	EXPECT_EQ(window_info(7), "<false>");

	struct dstr exe = {};
	// The preset text shows that a failing get_window_exe leaves the dstr as it was.
	dstr_copy(&exe, "untouched");
	EXPECT_FALSE(get_window_exe(&exe, 7));
	EXPECT_STREQ(exe.array, "untouched");
	dstr_free(&exe);

	// Window 12 has the frame class with content child 14, so asking for its actual window gives
	// 14; window 1 is a plain window and gives 0.
	EXPECT_TRUE(is_uwp_window(12));
	EXPECT_FALSE(is_uwp_window(14));
	EXPECT_EQ(get_uwp_actual_window(12), 14u);
	EXPECT_EQ(get_uwp_actual_window(1), 0u);
}

TEST_F(WindowTable, ListingWhileTheTableIsReplaced)
{
	// The two tables have no window in common, so a field seen by a reader can be traced to one
	// table or to the empty text of a window gone.
	const std::vector<winlist_table_window> a = {
		win(1, "one", "A", "/usr/bin/a"),
		win(2, "two", "A", "/usr/bin/a")};
	const std::vector<winlist_table_window> b = {
		win(7, "seven", "B", "/usr/bin/b")};
	use(a);

	std::atomic<bool> stop{false};
	std::vector<std::thread> readers;
	for (int t = 0; t < 3; t++) {
		readers.emplace_back([&] {
			while (!stop) {
				// A listing that meets a replacement may miss
				// windows, and may read a window's fields on
				// either side of it (as on a desktop where a
				// window closes while it is listed: a field of
				// a window gone reads empty, its program
				// "unknown"). What it shows is
				// made of what the tables hold, never of freed
				// or torn text.
				std::vector<Listed> got = list_windows(0);
				// The larger table holds two windows, so no listing may exceed two, even one that
				// spans a swap.
				EXPECT_LE(got.size(), 2u);
				for (const Listed &l : got) {
					std::string v = l.value;
					// Splitting at the first two colons works because no title or class here
					// contains ':'; a value without a second colon ends that reader thread with a
					// failure.
					size_t c1 = v.find(':');
					size_t c2 = v.find(':', c1 + 1);
					ASSERT_NE(c2, std::string::npos) << v;
					std::string title = v.substr(0, c1);
					std::string cls =
						v.substr(c1 + 1, c2 - c1 - 1);
					std::string exe = v.substr(c2 + 1);
					EXPECT_TRUE(title == "one" ||
						    title == "two" ||
						    title == "seven" ||
						    title.empty())
						<< v;
					EXPECT_TRUE(cls == "A" || cls == "B" ||
						    cls.empty())
						<< v;
					// A window gone has no known program.
					EXPECT_TRUE(exe == "a" || exe == "b" ||
						    exe == "unknown")
						<< v;
				}
				// Searching runs under the same swaps; its result is not checked, only that it
				// runs alongside listing.
				find_window(0, 0, "A", "two", "a", true);
			}
		});
	}
	// Odd i installs a and even i installs b, so the last install, at i = 199, leaves table a in
	// place.
	for (int i = 0; i < 200; i++)
		use(i % 2 ? a : b);
	stop = true;
	for (auto &t : readers)
		t.join();
}

// --------------------------------------------------------------------------
// Matching

struct FindCase {
	// This labels the case in failure output; mode and priority go to find_window unchanged, and
	// an expected value of 0 means no window is found.
	const char *what;
	std::vector<winlist_table_window> table;
	int mode, priority;
	const char *cls, *title, *exe;
	bool children;
	winlist_window_t expected;
};

// Under priority 0 a lower rating wins and a different title costs less than a different program.
// So the first case picks window 2, which has the same program and another title, over window 1,
// which has the same title and another program. With equal ratings the earlier window is kept.
TEST_F(WindowTable, FindWindowPicksTheBestRating)
{
	const char *E = "/usr/bin/editor";
	const char *O = "/usr/bin/other";
	// clang-format off
	const std::vector<FindCase> cases = {
		{"priority 0: another title (1) beats another program (4096)",
		 {win(1, "notes", "Ed", O), win(2, "draft", "Ed", E)},
		 0, 0, "Ed", "notes", "editor", false, 2},
		{"priority 0: an exact match further down wins",
		 {win(1, "draft", "Ed", E), win(2, "notes", "Ed", E)},
		 0, 0, "Ed", "notes", "editor", false, 2},
		{"priority 0: the class must match",
		 {win(1, "notes", "Other", E)},
		 0, 0, "Ed", "notes", "editor", false, 0},
		{"priority 0: the first of equal ratings wins",
		 {win(1, "a", "Ed", E), win(2, "b", "Ed", E)},
		 0, 0, "Ed", "notes", "editor", false, 1},
		{"priority 0: case does not matter",
		 {win(1, "NOTES", "ED", "/usr/bin/EDITOR")},
		 0, 0, "ed", "notes", "editor", false, 1},
		{"priority 1: only the title counts",
		 {win(1, "draft", "Ed", E), win(2, "notes", "Zz", O)},
		 0, 1, "Ed", "notes", "editor", false, 2},
		{"priority 1: no title, no match",
		 {win(1, "draft", "Ed", E)},
		 0, 1, "Ed", "notes", "editor", false, 0},
		{"priority 2: the program must match, the title decides",
		 {win(1, "notes", "Ed", O), win(2, "draft", "Zz", E),
		  win(3, "notes", "Yy", E)},
		 0, 2, "Ed", "notes", "editor", false, 3},
		{"priority 2: the program alone is enough",
		 {win(1, "notes", "Ed", O), win(2, "draft", "Zz", E)},
		 0, 2, "Ed", "notes", "editor", false, 2},
		{"no class given",
		 {win(1, "notes", "Ed", E)},
		 0, 0, nullptr, "notes", "editor", false, 0},
		{"a null title counts as empty",
		 {win(1, nullptr, "Ed", O), win(2, "x", "Ed", O)},
		 0, 0, "Ed", nullptr, "editor", false, 1},
		{"mode 1 drops a minimised window",
		 {minimised(win(1, "notes", "Ed", E))},
		 1, 0, "Ed", "notes", "editor", false, 0},
		{"mode 1 keeps a tool window",
		 {tool(win(1, "notes", "Ed", E))},
		 1, 0, "Ed", "notes", "editor", false, 1},
		{"mode 2 drops a tool window",
		 {tool(win(1, "notes", "Ed", E))},
		 2, 0, "Ed", "notes", "editor", false, 0},
		{"a window of this process is never found",
		 {win(1, "notes", "Ed", E, (int)getpid())},
		 0, 0, "Ed", "notes", "editor", false, 0},
		{"application content: found by its title",
		 {win(1, "Calculator", "ApplicationFrameWindow", "/w/afh.exe",
		      500),
		  child_of(1, win(2, "Calculator", "Windows.UI.Core.CoreWindow",
				  "/apps/Calculator.exe", 501))},
		 0, 0, "Windows.UI.Core.CoreWindow", "calculator",
		 "Calculator.exe", false, 2},
		{"application content: another title is no match",
		 {win(1, "Calculator", "ApplicationFrameWindow", "/w/afh.exe",
		      500),
		  child_of(1, win(2, "Calculator", "Windows.UI.Core.CoreWindow",
				  "/apps/Calculator.exe", 501))},
		 0, 0, "Windows.UI.Core.CoreWindow", "Notes", "Calculator.exe",
		 false, 0},
		{"application content: priority 2 wants the program",
		 {win(1, "Calculator", "ApplicationFrameWindow", "/w/afh.exe",
		      500),
		  child_of(1, win(2, "Calculator", "Windows.UI.Core.CoreWindow",
				  "/apps/Calculator.exe", 501))},
		 0, 2, "Windows.UI.Core.CoreWindow", "Calculator", "Other.exe",
		 false, 0},
		{"children are not searched unless asked",
		 {win(1, "frame", "Frame", E),
		  child_of(1, win(2, "notes", "Ed", E))},
		 0, 0, "Ed", "notes", "editor", false, 0},
		{"a child beats its parent",
		 {win(1, "frame", "Ed", E),
		  child_of(1, win(2, "notes", "Ed", E))},
		 0, 0, "Ed", "notes", "editor", true, 2},
		{"a hidden first child ends the search of the children",
		 {win(1, "frame", "Frame", E),
		  minimised(child_of(1, win(2, "notes", "Ed", E))),
		  child_of(1, win(3, "notes", "Ed", E))},
		 0, 0, "Ed", "notes", "editor", true, 0},
		{"a hidden later child is skipped",
		 {win(1, "frame", "Frame", E),
		  child_of(1, win(2, "other", "Zz", E)),
		  minimised(child_of(1, win(3, "notes", "Ed", E))),
		  child_of(1, win(4, "notes", "Ed", E))},
		 0, 0, "Ed", "notes", "editor", true, 4},
	};
	// clang-format on

	for (const FindCase &c : cases) {
		SCOPED_TRACE(c.what);
		// Each case installs its own table before searching, so windows from an earlier case take
		// no part.
		use(c.table);
		EXPECT_EQ(find_window(c.mode, c.priority, c.cls, c.title, c.exe,
				      c.children),
			  c.expected);
	}
}

} // namespace

// Nothing the window helpers allocate may outlive a test.
class NoLeaks : public ::testing::Environment {
	// This runs once after all tests. bnum_allocs counts core allocations still live, so any
	// string or dstr the helpers failed to free fails the run.
	void TearDown() override
	{
		EXPECT_EQ(bnum_allocs(), 0) << "leaked core allocations";
	}
};

// The environment must be registered before RUN_ALL_TESTS so that its TearDown runs after the last
// test; gtest takes ownership of the object passed to it.
int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new NoLeaks());
	return RUN_ALL_TESTS();
}
