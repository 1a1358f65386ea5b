// What the core reads and sets up while it starts: the Game Bar and Game DVR
// settings from the registry store, and its video state; and what it does
// when its X server goes away before it shuts down. The flags are
// process-wide and only ever set, so every case starts a core of its own in
// a child process, under a private XDG_CONFIG_HOME.
#include <peers/files.h>
#include <peers/process.h>
#include <peers/wait.h>
#include "log_capture.hpp"

#include <core_harness.h>
#include <obs.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct Outcome {
	bool started = false;
	bool gamebar = false;
	bool gamedvr = false;
	bool video_before = true, video_running = false, video_after = true;
	std::string log; // the gaming lines, one a line
};

// Starts and stops a core in a child with the given store contents (none
// when null).
Outcome start_core_with_store(const char *store)
{
	peers::TempDir dir;
	if (store)
		peers::WriteText(dir.File("pavok/registry.reg"), store);
	std::string result = dir.File("result");

	int status = peers::RunInChild([&] {
		setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
		Outcome o;
		LogCapture log;
		o.video_before = obs_core_get_video() != nullptr;
		o.started = core_harness_start(nullptr);
		if (o.started) {
			o.gamebar = get_gamebar_enabled();
			o.gamedvr = get_gamedvr_enabled();
			o.video_running = obs_core_get_video() != nullptr;
			core_harness_stop();
			o.video_after = obs_core_get_video() != nullptr;
		}
		for (const auto &l : log.lines())
			if (l.first == LOG_INFO &&
			    l.second.find("Gam") != std::string::npos)
				o.log += l.second + "\n";
		std::string text = std::to_string(o.started) +
				   std::to_string(o.gamebar) +
				   std::to_string(o.gamedvr) +
				   std::to_string(o.video_before) +
				   std::to_string(o.video_running) +
				   std::to_string(o.video_after) + "\n" + o.log;
		return peers::WriteText(result, text) ? 0 : 1;
	});
	EXPECT_EQ(status, 0) << "the child failed";

	std::string text = peers::ReadText(result);
	Outcome o;
	if (text.size() < 7)
		return o;
	o.started = text[0] == '1';
	o.gamebar = text[1] == '1';
	o.gamedvr = text[2] == '1';
	o.video_before = text[3] == '1';
	o.video_running = text[4] == '1';
	o.video_after = text[5] == '1';
	o.log = text.substr(7);
	return o;
}

struct GamingCase {
	const char *name;
	const char *store; // null: no store at all
	bool gamebar, gamedvr;
	const char *log;
};

void PrintTo(const GamingCase &c, std::ostream *os)
{
	*os << c.name;
}

#define BAR \
	"[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR]\n"
#define POLICY \
	"[HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Microsoft\\Windows\\GameDVR]\n"
#define STORE "[HKEY_CURRENT_USER\\System\\GameConfigStore]\n"

const GamingCase gaming_cases[] = {
	{"no_store", nullptr, false, false, ""},
	{"empty_store", "", false, false, ""},
	{"game_bar_on", BAR "\"AppCaptureEnabled\"=dword:00000001\n", true,
	 false, "Gaming Features:\n\tGame Bar: On\n"},
	{"game_bar_any_nonzero", BAR "\"AppCaptureEnabled\"=dword:00000100\n",
	 true, false, "Gaming Features:\n\tGame Bar: On\n"},
	{"game_bar_off", BAR "\"AppCaptureEnabled\"=dword:0\n", false, false,
	 "Gaming Features:\n\tGame Bar: Off\n"},
	{"dvr_policy_only", POLICY "\"AllowGameDVR\"=dword:1\n", false, true,
	 "Gaming Features:\n\tGame DVR Allowed: Yes\n"},
	{"user_setting_overrides_policy",
	 POLICY "\"AllowGameDVR\"=dword:1\n" STORE
		"\"GameDVR_Enabled\"=dword:0\n",
	 false, false,
	 "Gaming Features:\n\tGame DVR Allowed: Yes\n\tGame DVR: Off\n"},
	{"user_setting_over_a_refusing_policy",
	 STORE "\"GameDVR_Enabled\"=dword:1\n" POLICY
	       "\"AllowGameDVR\"=dword:0\n",
	 false, true,
	 "Gaming Features:\n\tGame DVR Allowed: No\n\tGame DVR: On\n"},
	{"all_on_keys_in_any_case",
	 "[hkey_current_user\\software\\microsoft\\windows\\currentversion\\gamedvr]\n\"appcaptureenabled\"=dword:1\n"
	 "[HKEY_CURRENT_USER\\SYSTEM\\GAMECONFIGSTORE]\n\"GAMEDVR_ENABLED\"=dword:1\n",
	 true, true, "Gaming Features:\n\tGame Bar: On\n\tGame DVR: On\n"},
	{"text_values_are_not_read", BAR "\"AppCaptureEnabled\"=\"1\"\n", false,
	 false, ""},
	{"other_users_root_is_not_read",
	 "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR]\n\"AppCaptureEnabled\"=dword:1\n",
	 false, false, ""},
};

class GamingFeatures : public ::testing::TestWithParam<GamingCase> {};

TEST_P(GamingFeatures, FlagsFollowTheStoreAtStartUp)
{
	const GamingCase &c = GetParam();
	Outcome o = start_core_with_store(c.store);
	ASSERT_TRUE(o.started);
	EXPECT_EQ(o.gamebar, c.gamebar);
	EXPECT_EQ(o.gamedvr, c.gamedvr);
	EXPECT_EQ(o.log, c.log);
}

INSTANTIATE_TEST_SUITE_P(Stores, GamingFeatures,
			 ::testing::ValuesIn(gaming_cases),
			 [](const auto &param_info) {
				 return std::string(param_info.param.name);
			 });

TEST(CoreVideoState, OnlyWhileTheCoreRuns)
{
	Outcome o = start_core_with_store(nullptr);
	ASSERT_TRUE(o.started);
	EXPECT_FALSE(o.video_before);
	EXPECT_TRUE(o.video_running);
	EXPECT_FALSE(o.video_after);
}

// A host's private X server may end before the core is shut down (a Ctrl-C
// that reached the server first). The hotkey thread asks the server for the
// keyboard every 25 ms: it must say once that the connection broke, never
// read the NULL replies that follow, and the core must still shut down.
TEST(CoreDisplay, ServerGoneUnderARunningCoreIsLoggedOnceAndShutdownCompletes)
{
	static const char lost[] =
		"hotkeys: the connection to the X server broke";
	peers::TempDir dir;
	std::string result = dir.File("result");
	int status = peers::RunInChild([&] {
		LogCapture log;
		if (!core_harness_start(nullptr))
			return 2;
		if (kill(core_harness_display_pid(), SIGKILL) != 0)
			return 3;
		// a failure bound only: the thread asks every 25 ms
		bool said =
			peers::WaitUntil([&] { return log.count(lost) > 0; },
					 std::chrono::seconds(60));
		core_harness_stop();
		return peers::WriteText(result,
					std::to_string(said) + " " +
						std::to_string(log.count(lost)))
			       ? 0
			       : 4;
	});
	EXPECT_EQ(status, 0) << "the child ended badly (a crash under the "
				"sanitizers ends it with a signal or 1)";
	EXPECT_EQ(peers::ReadText(result), "1 1");
}

} // namespace
