// The window table: what a window records of the calls made on it, the
// frame a style adds, the monitor, handles that go stale, the bounds of the
// table, and the table under threads that make and destroy windows at once.
#include "winwnd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Found by argument lookup: beside the C record, outside the test namespace.
bool operator==(const winwnd_rect& a, const winwnd_rect& b) {
    // EXPECT_EQ on two winwnd_rect values needs this equality.
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// gtest prints rectangles through this when an expectation on them fails.
std::ostream& operator<<(std::ostream& out, const winwnd_rect& r) {
    return out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace {

// Each test starts from the state of a new process.
class Windows : public ::testing::Test {
protected:
    // Resetting before and after keeps windows, classes and frames left by one test, even a failed
    // one, out of the next.
    void SetUp() override { winwnd_reset(); }
    void TearDown() override { winwnd_reset(); }

    // "bgfx" is the class `make` creates windows of. The ASSERT leaves only this helper on
    // failure, not the calling test.
    void registerClass(const char* name = "bgfx") {
        winwnd_class cls{name,
                         WINWND_CS_HREDRAW | WINWND_CS_VREDRAW,
                         &module_,
                         nullptr,
                         WINWND_IDI_APPLICATION,
                         WINWND_IDC_ARROW};
        ASSERT_EQ(winwnd_register_class(&cls), 0);
    }
    // Makes a top-level "bgfx" window, passing module_'s address as the module.
    winwnd_t make(uint32_t style, int x, int y, int w, int h) {
        return winwnd_create(0, "bgfx", "BGFX", style, x, y, w, h, nullptr, nullptr, &module_);
    }
    winwnd_info info(winwnd_t window) {
        winwnd_info out{};
        // EXPECT rather than ASSERT because the helper returns a value; on failure the test goes
        // on with a zeroed record.
        EXPECT_EQ(winwnd_get_info(window, &out), 0);
        return out;
    }

    // Only its address is used: the test checks the registered class keeps that pointer.
    int module_ = 0;
};

TEST_F(Windows, AWindowNeedsARegisteredClassAndKeepsWhatItWasMadeWith) {
    // Fails before any class is registered.
    EXPECT_EQ(make(0, 0, 0, 10, 10), nullptr) << "no class yet";
    registerClass();
    // A second registration with other fields, to show that the refusal keeps the first one's
    // fields.
    winwnd_class again{"bgfx", 0, nullptr, nullptr, 0, 0};
    EXPECT_EQ(winwnd_register_class(&again), EEXIST);
    winwnd_class kept{};
    ASSERT_TRUE(winwnd_get_class("bgfx", &kept));
    EXPECT_EQ(kept.style, WINWND_CS_HREDRAW | WINWND_CS_VREDRAW) << "the first registration stays";
    EXPECT_EQ(kept.module, &module_);
    EXPECT_EQ(kept.icon, WINWND_IDI_APPLICATION);
    EXPECT_EQ(kept.cursor, WINWND_IDC_ARROW);

    // Hidden because its style lacks WINWND_WS_VISIBLE; the ex-style and style are checked back
    // below.
    winwnd_t hidden =
        winwnd_create(WINWND_WS_EX_ACCEPTFILES, "bgfx", "BGFX", WINWND_WS_OVERLAPPEDWINDOW, 0, 0,
                      1280, 720, nullptr, nullptr, &module_);
    ASSERT_NE(hidden, nullptr);
    const winwnd_info h = info(hidden);
    EXPECT_STREQ(h.class_name, "bgfx");
    EXPECT_STREQ(h.title, "BGFX");
    EXPECT_EQ(h.ex_style, WINWND_WS_EX_ACCEPTFILES);
    EXPECT_EQ(h.style, WINWND_WS_OVERLAPPEDWINDOW);
    EXPECT_FALSE(h.visible);
    EXPECT_EQ(h.rect, (winwnd_rect{0, 0, 1280, 720}));
    EXPECT_EQ(winwnd_get_style(hidden), WINWND_WS_OVERLAPPEDWINDOW);

    // Width -3 is clamped to 0, so right stays at x: {5, 6, 5, 13}.
    winwnd_t shown = make(WINWND_WS_OVERLAPPEDWINDOW | WINWND_WS_VISIBLE, 5, 6, -3, 7);
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(info(shown).visible);
    EXPECT_EQ(info(shown).rect, (winwnd_rect{5, 6, 5, 13})) << "a negative size counts as 0";
    EXPECT_EQ(winwnd_count(), 2u);
    // The shown window got the larger handle, so it is the newest.
    EXPECT_EQ(winwnd_newest(), shown);

    // A parent handle that is not a live window makes creation fail.
    EXPECT_EQ(winwnd_create(0, "bgfx", "child", 0, 0, 0, 1, 1, (winwnd_t)12345, nullptr, nullptr),
              nullptr)
        << "a parent that names no window";
}

TEST_F(Windows, StyleVisibilityAndPositionFollowTheCalls) {
    registerClass();
    winwnd_t w = make(WINWND_WS_OVERLAPPEDWINDOW, 0, 0, 1280, 720);
    ASSERT_NE(w, nullptr);

    // Each call returns the visibility before it.
    EXPECT_FALSE(winwnd_show(w, WINWND_SW_SHOWNORMAL)) << "it was hidden";
    EXPECT_TRUE(winwnd_show(w, WINWND_SW_HIDE)) << "it was shown";
    EXPECT_FALSE(info(w).visible);

    const uint32_t popup = WINWND_WS_POPUP | WINWND_WS_SYSMENU;
    // The old word lacks WINWND_WS_VISIBLE because the window was hidden just above.
    EXPECT_EQ(winwnd_set_style(w, popup | WINWND_WS_VISIBLE), WINWND_WS_OVERLAPPEDWINDOW);
    EXPECT_EQ(winwnd_get_style(w), popup) << "the style word does not show the window";
    // A restore counts as showing: any command but WINWND_SW_HIDE does.
    winwnd_show(w, WINWND_SW_RESTORE);
    EXPECT_EQ(winwnd_get_style(w), popup | WINWND_WS_VISIBLE);

    // Sized and placed: 10 + 800 = 810, 20 + 600 = 620.
    EXPECT_EQ(winwnd_set_pos(w, nullptr, 10, 20, 800, 600, WINWND_SWP_HIDEWINDOW), 0);
    winwnd_info i = info(w);
    EXPECT_EQ(i.rect, (winwnd_rect{10, 20, 810, 620}));
    EXPECT_FALSE(i.visible);
    EXPECT_EQ(winwnd_set_pos(w, nullptr, 0, 0, 0, 0, WINWND_SWP_NOSIZE | WINWND_SWP_SHOWWINDOW), 0);
    i = info(w);
    EXPECT_EQ(i.rect, (winwnd_rect{0, 0, 800, 600})) << "moved, size kept";
    EXPECT_TRUE(i.visible);
    // NOMOVE keeps left and top at (0, 0) while the size becomes 640 by 360.
    EXPECT_EQ(winwnd_set_pos(w, nullptr, 99, 99, 640, 360, WINWND_SWP_NOMOVE), 0);
    EXPECT_EQ(info(w).rect, (winwnd_rect{0, 0, 640, 360})) << "sized, place kept";
    // All three winwnd_set_pos calls are counted, whatever their flags.
    EXPECT_EQ(info(w).positions, 3u);

    EXPECT_EQ(winwnd_update(w), 0);
    EXPECT_EQ(winwnd_update(w), 0);
    EXPECT_EQ(info(w).updates, 2u);

    winwnd_rect r{};
    ASSERT_EQ(winwnd_get_rect(w, &r), 0);
    EXPECT_EQ(r, (winwnd_rect{0, 0, 640, 360}));
}

TEST_F(Windows, TheOuterRectangleGrowsByTheStylesFrame) {
    // One input rectangle grown by a style, with or without a menu, and the outer rectangle
    // expected.
    struct Case {
        const char* what;
        uint32_t style;
        bool menu;
        winwnd_rect grown;
    } defaults[] = {
        {"overlapped window", WINWND_WS_OVERLAPPEDWINDOW, false, {-8, -31, 808, 608}},
        {"overlapped window, visible",
         WINWND_WS_OVERLAPPEDWINDOW | WINWND_WS_VISIBLE,
         false,
         {-8, -31, 808, 608}},
        {"overlapped window with a menu", WINWND_WS_OVERLAPPEDWINDOW, true, {-8, -51, 808, 608}},
        {"pop-up with system menu", WINWND_WS_POPUP | WINWND_WS_SYSMENU, false, {0, 0, 800, 600}},
        {"bare overlapped (0)", WINWND_WS_OVERLAPPED, false, {0, 0, 800, 600}},
    };
    // Each case starts from 800 by 600 at the origin; the default overlapped frame {8, 31, 8, 8}
    // gives {-8, -31, 808, 608}, and a menu raises the top further, to -51.
    for (const Case& c : defaults) {
        winwnd_rect r{0, 0, 800, 600};
        ASSERT_EQ(winwnd_adjust_rect(&r, c.style, c.menu), 0);
        EXPECT_EQ(r, c.grown) << c.what;
    }

    const winwnd_rect thin{1, 2, 3, 4};
    ASSERT_EQ(winwnd_set_frame(WINWND_WS_POPUP, &thin), 0);
    winwnd_rect r{10, 10, 20, 20};
    winwnd_adjust_rect(&r, WINWND_WS_POPUP, false);
    // Worked: left 10 - 1, top 10 - 2, right 20 + 3, bottom 20 + 4.
    EXPECT_EQ(r, (winwnd_rect{9, 8, 23, 24}));
    r = {0, 0, 800, 600};
    winwnd_adjust_rect(&r, WINWND_WS_OVERLAPPEDWINDOW, false);
    // The first winwnd_set_frame copied the default overlapped entry into the table.
    EXPECT_EQ(r, (winwnd_rect{-8, -31, 808, 608})) << "other styles keep their frames";

    const winwnd_rect none{0, 0, 0, 0};
    // A zero frame replaces the default and still takes up its entry.
    ASSERT_EQ(winwnd_set_frame(WINWND_WS_OVERLAPPEDWINDOW, &none), 0);
    r = {0, 0, 800, 600};
    winwnd_adjust_rect(&r, WINWND_WS_OVERLAPPEDWINDOW, false);
    EXPECT_EQ(r, (winwnd_rect{0, 0, 800, 600}));

    // Each new style in the loop takes one free entry until all WINWND_MAX_FRAMES are used.
    int filled = 2;  // the overlapped window and the pop-up
    for (uint32_t style = 1; filled < WINWND_MAX_FRAMES; ++style, ++filled)
        ASSERT_EQ(winwnd_set_frame(style, &thin), 0);
    // A style not yet in the full table finds no slot.
    EXPECT_EQ(winwnd_set_frame(0x4000, &thin), ENOSPC);
    EXPECT_EQ(winwnd_set_frame(WINWND_WS_POPUP, &none), 0) << "a kept style can change";
}

TEST_F(Windows, TheMonitorIs1920x1080UntilSet) {
    registerClass();
    winwnd_t w = make(0, 0, 0, 1, 1);
    winwnd_rect r{};
    // No monitor set yet, so the default comes back.
    ASSERT_EQ(winwnd_monitor_rect(w, &r), 0);
    EXPECT_EQ(r, (winwnd_rect{0, 0, 1920, 1080}));
    const winwnd_rect wide{-100, 0, 2460, 1440};
    winwnd_set_monitor(&wide);
    ASSERT_EQ(winwnd_monitor_rect(w, &r), 0);
    EXPECT_EQ(r, wide);
    // A handle that names no window is refused even though the monitor does not depend on the
    // window.
    EXPECT_EQ(winwnd_monitor_rect((winwnd_t)999, &r), EINVAL);
}

TEST_F(Windows, StaleHandlesNameNoWindowAndAreNeverReused) {
    registerClass();
    winwnd_t first = make(0, 0, 0, 10, 10);
    ASSERT_EQ(winwnd_destroy(first), 0);
    EXPECT_FALSE(winwnd_is_window(first));
    // A second destroy finds no window.
    EXPECT_EQ(winwnd_destroy(first), EINVAL);
    winwnd_t second = make(0, 0, 0, 10, 10);
    ASSERT_NE(second, nullptr);
    // The freed slot is taken again, but under a larger handle.
    EXPECT_NE(second, first) << "the freed slot is used again, its handle is not";

    winwnd_rect r{};
    winwnd_info i{};
    EXPECT_EQ(winwnd_get_rect(first, &r), EINVAL);
    EXPECT_EQ(winwnd_get_info(first, &i), EINVAL);
    EXPECT_EQ(winwnd_set_pos(first, nullptr, 1, 1, 1, 1, 0), EINVAL);
    EXPECT_EQ(winwnd_update(first), EINVAL);
    // Each call on a stale handle returns its failure value: 0 for styles, false for show.
    EXPECT_EQ(winwnd_get_style(first), 0u);
    EXPECT_EQ(winwnd_set_style(first, WINWND_WS_POPUP), 0u);
    EXPECT_FALSE(winwnd_show(first, WINWND_SW_SHOW));
    // The live window was made with style 0, so 0 here shows the stale set_style reached no other
    // window.
    EXPECT_EQ(winwnd_get_style(second), 0u) << "nothing reached the live window";

    // A reset also drops windows that are still alive.
    winwnd_reset();
    EXPECT_FALSE(winwnd_is_window(second));
    EXPECT_EQ(winwnd_count(), 0u);
    EXPECT_EQ(winwnd_newest(), nullptr);
}

TEST_F(Windows, TheTablesAreBounded) {
    // Fills the class table exactly.
    for (int i = 0; i < WINWND_MAX_CLASSES; ++i)
        registerClass(("class" + std::to_string(i)).c_str());
    winwnd_class extra{"one too many", 0, nullptr, nullptr, 0, 0};
    EXPECT_EQ(winwnd_register_class(&extra), ENOSPC);
    // The empty name is refused for itself, before fullness is checked.
    winwnd_class nameless{"", 0, nullptr, nullptr, 0, 0};
    EXPECT_EQ(winwnd_register_class(&nameless), EINVAL);

    std::vector<winwnd_t> windows;
    for (int i = 0; i < WINWND_MAX_WINDOWS; ++i) {
        windows.push_back(
            winwnd_create(0, "class0", "w", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr));
        ASSERT_NE(windows.back(), nullptr);
    }
    EXPECT_EQ(winwnd_create(0, "class0", "w", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr), nullptr);
    // Freeing one slot lets exactly one more window in.
    winwnd_destroy(windows[7]);
    EXPECT_NE(winwnd_create(0, "class0", "w", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr), nullptr);

    const std::string longName(200, 'x');
    winwnd_t longTitle =
        winwnd_create(0, "class1", longName.c_str(), 0, 0, 0, 1, 1, nullptr, nullptr, nullptr);
    // The window made just above took the slot freed at windows[7].
    EXPECT_EQ(longTitle, nullptr) << "the table is full again";
    winwnd_destroy(windows[8]);
    longTitle =
        winwnd_create(0, "class1", longName.c_str(), 0, 0, 0, 1, 1, nullptr, nullptr, nullptr);
    ASSERT_NE(longTitle, nullptr);
    // Assumes WINWND_NAME_MAX is below 200, so the title is cut.
    EXPECT_EQ(std::string(info(longTitle).title), longName.substr(0, WINWND_NAME_MAX));
}

TEST_F(Windows, TheDllFolderIsRecorded) {
    // Starts non-empty to show that winwnd_get_dll_directory writes the empty string.
    char folder[16] = "unset";
    // The count is 0 after the reset in SetUp.
    EXPECT_EQ(winwnd_get_dll_directory(folder, sizeof(folder)), 0u);
    EXPECT_STREQ(folder, "");
    EXPECT_EQ(winwnd_set_dll_directory("."), 0);
    EXPECT_EQ(winwnd_get_dll_directory(folder, sizeof(folder)), 1u);
    EXPECT_STREQ(folder, ".");
    winwnd_set_dll_directory("a folder longer than the buffer");
    EXPECT_EQ(winwnd_get_dll_directory(folder, sizeof(folder)), 2u);
    // A 16-byte buffer keeps 15 characters and the NUL.
    EXPECT_STREQ(folder, "a folder longer");
    // NULL clears the stored folder.
    winwnd_set_dll_directory(nullptr);
    winwnd_get_dll_directory(folder, sizeof(folder));
    EXPECT_STREQ(folder, "");
}

TEST_F(Windows, ThreadsMakingAndDestroyingWindowsKeepTheTableWhole) {
    registerClass();
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Each thread makes, moves, reads back and destroys its own windows; a table torn by the
    // threads would show as a failed call or a rectangle with another thread's place.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                winwnd_t w = make(0, t, i, 10, 10);
                winwnd_rect r{};
                if (w == nullptr || winwnd_set_pos(w, nullptr, t, i, 20, 20, 0) != 0 ||
                    winwnd_get_rect(w, &r) != 0 || r.left != t || r.top != i ||
                    winwnd_destroy(w) != 0)
                    ++failures;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // Every window made was destroyed, so none is left.
    EXPECT_EQ(winwnd_count(), 0u);
}

}  // namespace
