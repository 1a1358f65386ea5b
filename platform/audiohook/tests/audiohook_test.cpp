// The hook stand-in through its entry points, loaded as the SDK loads it:
// the call log, scripted results, unusable scripts, and the hooked WAV
// sound reaching the engine stand-in's recording while hooked only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "audiohook.h"
#include "peers/audio.h"
#include "peers/files.h"
#include "peers/wait.h"
#include "quor_engine.h"

namespace {

using namespace std::chrono_literals;

// The hook library, loaded fresh with the script in force.
class Hook {
      public:
	// `copy`: a copy of the library at that path, loaded as a library of
	// its own, which reads the script afresh.
	explicit Hook(const std::string &script, const std::string &copy = "")
	{
		// The script path is set before the library is opened, with overwrite on, so it replaces
		// any script path left in the environment by an earlier Hook in this process.
		setenv("PAVOK_AUDIOHOOK_SCRIPT", script.c_str(), 1);
		// If the copy cannot be made, handle_ stays null; callers check handle() against nullptr
		// before calling any entry point.
		if (!copy.empty() && !peers::CopyFile(AUDIOHOOK_LIBRARY, copy))
			return;
		// RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather
		// than at the first call; RTLD_LOCAL keeps the hook's symbols out of later global lookups.
		handle_ =
			dlopen(copy.empty() ? AUDIOHOOK_LIBRARY : copy.c_str(),
			       RTLD_NOW | RTLD_LOCAL);
	}
	// Closes only a handle that was actually opened.
	~Hook()
	{
		if (handle_ != nullptr)
			dlclose(handle_);
	}
	// Fn is the entry point's function-pointer type; dlsym's result is cast without a check, so
	// tests assert the handle first.
	template <typename Fn> Fn Get(const char *name)
	{
		return reinterpret_cast<Fn>(dlsym(handle_, name));
	}
	void *handle() const { return handle_; }

      private:
	void *handle_ = nullptr;
};

// Splits the file into lines and drops each line's first word up to and including the first space;
// a line with no space is kept whole. For "a b\nc", the result is {"b", "c"}. A trailing newline
// adds no empty entry, because `at` then equals the size and the loop ends.
std::vector<std::string> Lines(const std::string &path)
{
	std::vector<std::string> lines;
	const std::string text = peers::ReadText(path);
	size_t at = 0;
	while (at < text.size()) {
		const size_t end = text.find('\n', at);
		const std::string line = text.substr(at, end - at);
		const size_t space = line.find(' ');
		lines.push_back(space == std::string::npos
					? line
					: line.substr(space + 1));
		if (end == std::string::npos)
			break;
		at = end + 1;
	}
	return lines;
}

// A global because the log callback is a plain function pointer with no user argument; each test
// clears it before installing CollectLog.
std::vector<std::string> g_logged;
void CollectLog(const char *text)
{
	g_logged.push_back(text);
}

TEST(AudiohookStandin, CallLogAndScriptedResults)
{
	peers::TempDir dir;
	const std::string calls = dir.File("calls.txt");
	const std::string script = dir.File("script.txt");
	// A comment line, the call-log path, HookSystem returning 0 for one call only (times=1), and
	// HookProcess returning 7 on every call. Unscripted results come back as 1, as the asserts
	// below show.
	ASSERT_TRUE(peers::WriteText(
		script, "# results\ncalls path=" + calls +
				"\nresult op=HookSystem code=0 times=1\n"
				"result op=HookProcess code=7\n"));
	Hook hook(script);
	ASSERT_NE(hook.handle(), nullptr) << dlerror();
	const char *const entries[] = {"SetAudioHookLogFunc",
				       "SetQuorInstance",
				       "HookSystem",
				       "HookProcess",
				       "HookProcessEx",
				       "Unhook",
				       "SystemHookabled",
				       "IsCurrentXpHookSystem",
				       "IsCurrentHookSystem",
				       "GetLevel",
				       "Mute",
				       "SetAccompanyHookVolume",
				       "SetAccompanySystemVolume",
				       "GetAccompanyHookVolume",
				       "GetAccompanySystemVolume",
				       "EnableAccompany",
				       "IsAccompanyEnable"};
	// Every entry point the SDK loads must be exported.
	for (const char *entry : entries)
		EXPECT_NE(dlsym(hook.handle(), entry), nullptr) << entry;

	g_logged.clear();
	hook.Get<SetAudioHookLogFuncFn>("SetAudioHookLogFunc")(&CollectLog);
	// Any non-null pointer will do; the log shows it as "instance", and a null pointer as "null".
	int engine_stand_in = 0;
	hook.Get<SetQuorInstanceFn>("SetQuorInstance")(&engine_stand_in, 0);
	EXPECT_EQ(hook.Get<HookSystemFn>("HookSystem")(), 0); // scripted once
	EXPECT_EQ(hook.Get<HookSystemFn>("HookSystem")(), 1);
	EXPECT_EQ(hook.Get<IsCurrentHookSystemFn>("IsCurrentHookSystem")(), 1);
	EXPECT_EQ(hook.Get<HookProcessFn>("HookProcess")("player.exe", 1), 7);
	EXPECT_EQ(hook.Get<HookProcessFn>("HookProcess")("player.exe", 1), 7);
	EXPECT_EQ(hook.Get<HookProcessExFn>("HookProcessEx")("player.exe",
							     "Window", 1),
		  1);
	hook.Get<UnhookFn>("Unhook")();
	hook.Get<SetAccompanyVolumeFn>("SetAccompanyHookVolume")(30);
	EXPECT_EQ(hook.Get<GetAccompanyVolumeFn>("GetAccompanyHookVolume")(),
		  30);
	hook.Get<SetQuorInstanceFn>("SetQuorInstance")(nullptr, 0);

	// Calls that return nothing are logged too, and so is the getter; the getter returns the 30
	// set just before.
	const std::vector<std::string> expected = {
		"SetAudioHookLogFunc function",
		"SetQuorInstance instance 0",
		"HookSystem",
		"HookSystem",
		"IsCurrentHookSystem",
		"HookProcess \"player.exe\" 1",
		"HookProcess \"player.exe\" 1",
		"HookProcessEx \"player.exe\" \"Window\" 1",
		"Unhook",
		"SetAccompanyHookVolume 30",
		"GetAccompanyHookVolume",
		"SetQuorInstance null 0",
	};
	EXPECT_EQ(Lines(calls), expected);
	// The log callback must have received both the hook and the unhook messages.
	EXPECT_NE(std::find(g_logged.begin(), g_logged.end(),
			    "hooked the system"),
		  g_logged.end());
	EXPECT_NE(std::find(g_logged.begin(), g_logged.end(), "unhooked"),
		  g_logged.end());
}

// A kind 6 callback collecting the recorded blocks.
struct Recorded {
	// Collect and the test's waits both touch samples, so both take this lock.
	std::mutex lock;
	std::vector<int16_t> samples;
};

// *length is taken as a byte count and halved into 16-bit samples: 1920 bytes append 960 samples.
int Collect(int, int16_t *samples, int *length, quor::AudioFormat *, void *user)
{
	auto *recorded = static_cast<Recorded *>(user);
	std::lock_guard<std::mutex> guard(recorded->lock);
	recorded->samples.insert(recorded->samples.end(), samples,
				 samples + *length / 2);
	return 0;
}

// Gives the engine a network sink that drops every packet and event.
class NullSink : public quor::CNetworkSink {
      public:
	int SendNetPacket(const uint8_t *, int, int, int) override { return 0; }
	int OnNetEvent(int) override { return 0; }
};

TEST(AudiohookStandin, HookedSoundJoinsTheEngineRecordingWhileHooked)
{
	peers::TempDir dir;
	const std::string wav = dir.File("tone600.wav");
	// A 600 Hz sine of peak 8000 written at 16000 Hz, one channel; the recording is read at 48000
	// Hz, so the hook's sound must be resampled.
	ASSERT_TRUE(peers::WriteWav(wav, peers::Sine(600, 16000, 1.0, 8000),
				    16000, 1));
	const std::string engine_script = dir.File("engine.txt");
	// The engine's microphone tone is at -90, so the recording without the hook stays near
	// silence.
	ASSERT_TRUE(
		peers::WriteText(engine_script, "mic tone=1000 level=-90\n"));
	setenv("PAVOK_QUOR_SCRIPT", engine_script.c_str(), 1);
	void *engine_library = dlopen(QUOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(engine_library, nullptr) << dlerror();
	auto create = reinterpret_cast<QuorCreateInstanceFn>(
		dlsym(engine_library, "QUOR_WinDLL_CreateInstance"));
	auto destroy = reinterpret_cast<QuorDestroyInstanceFn>(
		dlsym(engine_library, "QUOR_WinDLL_DestroyInstance"));
	quor::IInstance *instance = create();
	void *out = nullptr;
	instance->QueryInterface(quor::kMainInterfaceId, &out);
	auto *main = static_cast<quor::IMainInterface *>(out);
	instance->QueryInterface(quor::kDataInterfaceId, &out);
	auto *data = static_cast<quor::IDataInterface *>(out);

	const std::string script = dir.File("hook.txt");
	ASSERT_TRUE(peers::WriteText(script, "sound wav=" + wav + "\n"));
	Hook hook(script);
	ASSERT_NE(hook.handle(), nullptr) << dlerror();

	Recorded recorded;
	NullSink sink;
	data->RegisterCallback(quor::kDataRecordPcm, &Collect, &recorded);
	main->SetNetworkSink(&sink);
	main->EnableMic(true);
	ASSERT_EQ(main->Start(), 0);
	// Clears what was collected, waits up to 10 s for at least `samples`, and returns a copy that
	// may hold more than asked for.
	const auto take = [&](size_t samples) {
		{
			std::lock_guard<std::mutex> guard(recorded.lock);
			recorded.samples.clear();
		}
		EXPECT_TRUE(peers::WaitUntil(
			[&] {
				std::lock_guard<std::mutex> guard(
					recorded.lock);
				return recorded.samples.size() >= samples;
			},
			10s));
		std::lock_guard<std::mutex> guard(recorded.lock);
		return recorded.samples;
	};
	// 24000 samples at 48000 Hz is half a second.
	EXPECT_LT(peers::Rms(take(24000)),
		  50.0); // the microphone is all but silent

	hook.Get<SetQuorInstanceFn>("SetQuorInstance")(instance, 0);
	ASSERT_EQ(hook.Get<HookSystemFn>("HookSystem")(), 1);
	// Discards 9600 samples (0.2 s) so that blocks recorded before the hook's sound arrived do not
	// dilute the measurement.
	take(9600); // what was recorded before the first addition
	const auto hooked = take(24000);
	// A sine of peak 8000 has an RMS of 8000/√2, about 5657, allowed ±800.
	EXPECT_GT(peers::ToneShare(hooked, 48000, 600), 0.8);
	EXPECT_NEAR(peers::Rms(hooked), 8000 / std::sqrt(2.0), 800.0);

	hook.Get<UnhookFn>("Unhook")();
	take(9600);
	// After Unhook, the recording must fall back to the near-silent microphone.
	EXPECT_LT(peers::Rms(take(24000)), 50.0);

	// Stops the engine before its sink and callback are removed, and destroys the instance before
	// its library is closed.
	main->Stop();
	main->SetNetworkSink(nullptr);
	data->UnregisterCallback(quor::kDataRecordPcm, &Collect);
	destroy(instance);
	dlclose(engine_library);
}

TEST(AudiohookStandin, UnusableScriptsAreReportedAndEveryHookFails)
{
	peers::TempDir dir;
	const struct {
		const char *text;
		const char *reason;
	} cases[] = {
		{"sound\n", "sound wants wav="},
		{"result op=Unhook code=1\n",
		 "no entry point with a result named \"Unhook\""},
		{"result op=HookSystem code=x\n",
		 "result wants code=<integer>"},
		{"result op=HookSystem code=1 times=0\n",
		 "times wants a count of 1 or more"},
		{"calls path=a\nbogus x=1\n", "unknown word \"bogus\""},
		{"sound wav=/no/such.wav\n", ""},
	};
	// Each case loads its own copy of the library, because opening the same path again would
	// return the already loaded library with its old script.
	int number = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		const std::string script =
			dir.File("bad" + std::to_string(++number) + ".txt");
		ASSERT_TRUE(peers::WriteText(script, c.text));
		// The capture spans the load and both calls, so the report is caught whenever the library
		// makes it.
		testing::internal::CaptureStderr();
		Hook hook(script,
			  dir.File("hook" + std::to_string(number) + ".so"));
		ASSERT_NE(hook.handle(), nullptr);
		// Under an unusable script, every hook returns 0.
		EXPECT_EQ(hook.Get<HookSystemFn>("HookSystem")(), 0);
		EXPECT_EQ(hook.Get<HookProcessFn>("HookProcess")("x", 1), 0);
		const std::string error =
			testing::internal::GetCapturedStderr();
		EXPECT_NE(error.find("audiohook stand-in: " + script),
			  std::string::npos)
			<< error;
		EXPECT_NE(error.find(c.reason), std::string::npos) << error;
		// The only newline is the last character, so the problem is reported once even though two
		// hooks were called.
		EXPECT_EQ(error.find('\n'), error.size() - 1)
			<< "reported once: " << error;
	}
}

} // namespace
