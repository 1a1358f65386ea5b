// The hook service stand-in: the entry points the SDK's accompaniment
// loader resolves, a call log, scripted results, and while hooked a mixer
// thread that adds the script's WAV sound, looped, to the engine
// stand-in's recording every 20 ms. It hooks nothing real: the process and
// window texts of a request are only logged, and no program is started.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audiohook.h"
#include "audiohook_script.h"
#include "standin_wav.h"

// Exports each entry point under its plain C name, even when the library is built with hidden
// visibility.
#define AUDIOHOOK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;
using MixInputFn = int (*)(const int16_t *samples, int frames, int sample_rate,
			   int channels);

constexpr int kMixRate = 48000;
constexpr int kTickMs = 20;
// 48000 * 20 / 1000 = 960 mono samples for each tick.
constexpr int kTickSamples = kMixRate * kTickMs / 1000;
// The engine stand-in, found among the libraries already loaded (by its
// file name) so that the sound goes to the instance the SDK uses.
constexpr const char *kEngineLibrary = "libQUOR.so";
constexpr const char *kMixInputSymbol = "quor_standin_mix_input";
constexpr int kDefaultVolume = 100;

class Service {
      public:
	~Service() { StopMixer(); }

	// Reads the script once, at the first entry point called.
	void Load()
	{
		// Without PAVOK_AUDIOHOOK_SCRIPT there is no script: usable_ stays true, calls_ stays null
		// and no call is logged.
		std::call_once(loaded_, [this] {
			origin_ = Clock::now();
			const char *path =
				std::getenv("PAVOK_AUDIOHOOK_SCRIPT");
			if (path == nullptr || path[0] == '\0')
				return;
			std::string error;
			// Parsed into a local copy, so script_ stays empty when a line fails.
			audiohook_standin::Script script;
			if (!audiohook_standin::LoadScript(path, &script,
							   &error)) {
				std::fprintf(stderr, "audiohook stand-in: %s\n",
					     error.c_str());
				// An unusable script makes every hook entry point report failure by default.
				usable_ = false;
				return;
			}
			script_ = script;
			if (!script_.calls_path.empty())
				calls_ = std::fopen(script_.calls_path.c_str(),
						    "w");
			if (!script_.sound_wav.empty()) {
				std::string reason;
				if (!quor_standin::ReadWavMono(
					    script_.sound_wav, kMixRate,
					    &sound_, &reason)) {
					std::fprintf(
						stderr,
						"audiohook stand-in: %s: %s\n",
						path, reason.c_str());
					usable_ = false;
				}
			}
		});
	}

	// Appends "<ms since Load> <entry> <arguments>" to the calls file, for example "120
	// HookProcess \"game\" 0", and drops the space when the arguments are empty.
	void Note(const char *entry, const char *format, ...)
		__attribute__((format(printf, 3, 4)))
	{
		char arguments[1024];
		va_list list;
		va_start(list, format);
		// Arguments longer than 1023 bytes are cut off.
		std::vsnprintf(arguments, sizeof(arguments), format, list);
		va_end(list);
		std::lock_guard<std::mutex> guard(calls_lock_);
		if (calls_ == nullptr)
			return;
		const auto ms =
			std::chrono::duration_cast<std::chrono::milliseconds>(
				Clock::now() - origin_)
				.count();
		std::fprintf(calls_, "%lld %s%s%s\n",
			     static_cast<long long>(ms), entry,
			     arguments[0] ? " " : "", arguments);
		std::fflush(calls_);
	}

	// The scripted result of `entry`, else `otherwise`.
	int Result(const char *entry, int otherwise)
	{
		std::lock_guard<std::mutex> guard(lock_);
		// The first result line for this entry whose count is not used up wins; a positive count
		// drops by one per call and a negative one never runs out.
		for (auto &result : script_.results) {
			if (result.entry != entry || result.times == 0)
				continue;
			if (result.times > 0)
				--result.times;
			return result.code;
		}
		return otherwise;
	}

	void Log(const char *text)
	{
		AudioHookLogFn log = nullptr;
		{
			std::lock_guard<std::mutex> guard(lock_);
			// The function is copied under the lock and called outside it, so a log callback may
			// call back into the service without deadlocking.
			log = log_;
		}
		if (log != nullptr)
			log(text);
	}

	// A hook entry point: its result, and the mixer runs while it holds.
	int Hook(const char *entry, const char *what)
	{
		// With no scripted result a hook succeeds exactly when the script was usable, and a zero
		// result leaves the mixer and the hook state untouched.
		const int hooked = Result(entry, usable_ ? 1 : 0);
		if (hooked == 0)
			return 0;
		{
			std::lock_guard<std::mutex> guard(lock_);
			// Only HookSystem sets the flag; a later HookProcess clears it.
			system_hooked_ = std::string(entry) == "HookSystem";
		}
		StartMixer();
		Log((std::string("hooked ") + what).c_str());
		return hooked;
	}

	void Unhook()
	{
		// The mixer is stopped before the flag is cleared, so nothing is mixed after "unhooked" is
		// logged.
		StopMixer();
		{
			std::lock_guard<std::mutex> guard(lock_);
			system_hooked_ = false;
		}
		Log("unhooked");
	}

	void SetLog(AudioHookLogFn log)
	{
		std::lock_guard<std::mutex> guard(lock_);
		log_ = log;
	}
	void SetInstance(void *instance)
	{
		std::lock_guard<std::mutex> guard(lock_);
		instance_ = instance;
	}
	bool SystemHooked()
	{
		std::lock_guard<std::mutex> guard(lock_);
		return system_hooked_;
	}

	int hook_volume =
		kDefaultVolume; // guarded by lock_ through the setters
	int system_volume = kDefaultVolume; // likewise
	bool accompany_enabled = false;     // likewise
	std::mutex lock_;

      private:
	void StartMixer()
	{
		std::lock_guard<std::mutex> guard(mixer_lock_);
		// A second hook while the mixer runs leaves the running thread in place.
		if (mixer_.joinable())
			return;
		{
			std::lock_guard<std::mutex> state(lock_);
			quit_ = false;
		}
		// quit_ was reset first, so a thread started after an earlier stop does not exit at once.
		mixer_ = std::thread([this] { MixLoop(); });
	}

	void StopMixer()
	{
		std::lock_guard<std::mutex> guard(mixer_lock_);
		if (!mixer_.joinable())
			return;
		{
			std::lock_guard<std::mutex> state(lock_);
			quit_ = true;
		}
		wake_.notify_all();
		// Joined under mixer_lock_, so a StartMixer cannot begin until the old thread has ended.
		mixer_.join();
	}

	void MixLoop()
	{
		// Held while mixing, so the engine library stays loaded
		// meanwhile.
		void *engine = dlopen(kEngineLibrary, RTLD_NOW | RTLD_NOLOAD);
		auto mix_input = engine != nullptr
					 ? reinterpret_cast<MixInputFn>(dlsym(
						   engine, kMixInputSymbol))
					 : nullptr;
		std::vector<int16_t> block(kTickSamples);
		size_t position = 0;
		auto next = Clock::now();
		std::unique_lock<std::mutex> guard(lock_);
		while (!quit_) {
			const bool feed = instance_ != nullptr &&
					  mix_input != nullptr &&
					  !sound_.empty();
			// The lock is released while mixing, so entry points are not blocked by mix_input.
			guard.unlock();
			if (feed) {
				for (int16_t &sample : block) {
					sample = sound_[position];
					// The sound loops: a one-second, 48000-sample WAV starts again after 50 ticks.
					position =
						(position + 1) % sound_.size();
				}
				mix_input(block.data(), kTickSamples, kMixRate,
					  1);
			}
			// Deadlines move by exactly 20 ms from the last one, so a slow mix_input shortens the
			// next wait instead of shifting the schedule.
			next += std::chrono::milliseconds(kTickMs);
			guard.lock();
			// Returns at the deadline or as soon as StopMixer sets quit_.
			wake_.wait_until(guard, next, [this] { return quit_; });
		}
		guard.unlock();
		if (engine != nullptr)
			dlclose(engine);
	}

	std::once_flag loaded_;
	Clock::time_point origin_ = Clock::now();
	bool usable_ = true;         // written once, in Load
	std::vector<int16_t> sound_; // written once, in Load; 48 kHz mono

	// Guarded by lock_.
	audiohook_standin::Script script_;
	AudioHookLogFn log_ = nullptr;
	void *instance_ = nullptr;
	bool system_hooked_ = false;
	bool quit_ = false;
	std::condition_variable wake_;

	std::mutex calls_lock_;
	FILE *calls_ =
		nullptr; // guarded by calls_lock_; open for the process's life

	std::mutex mixer_lock_; // serialises starting and stopping the mixer
	std::thread mixer_;
};

// Made on first use and destroyed at exit, when its destructor stops the mixer; every access goes
// through Load, which runs its body only once.
Service &TheService()
{
	static Service service;
	service.Load();
	return service;
}

std::string Quoted(const char *text)
{
	// A null text is logged as "".
	return "\"" + std::string(text != nullptr ? text : "") + "\"";
}

} // namespace

AUDIOHOOK_EXPORT void SetAudioHookLogFunc(AudioHookLogFn log)
{
	TheService().Note("SetAudioHookLogFunc", "%s",
			  log != nullptr ? "function" : "null");
	TheService().SetLog(log);
}

AUDIOHOOK_EXPORT void SetQuorInstance(void *engine_instance, int reserved)
{
	TheService().Note("SetQuorInstance", "%s %d",
			  engine_instance != nullptr ? "instance" : "null",
			  reserved);
	TheService().SetInstance(engine_instance);
}

AUDIOHOOK_EXPORT int HookSystem()
{
	TheService().Note("HookSystem", "%s", "");
	return TheService().Hook("HookSystem", "the system");
}

AUDIOHOOK_EXPORT int HookProcess(const char *process, int flag)
{
	TheService().Note("HookProcess", "%s %d", Quoted(process).c_str(),
			  flag);
	return TheService().Hook("HookProcess", "a process");
}

AUDIOHOOK_EXPORT int HookProcessEx(const char *process, const char *extra,
				   uint8_t flag)
{
	TheService().Note("HookProcessEx", "%s %s %d", Quoted(process).c_str(),
			  Quoted(extra).c_str(), flag);
	return TheService().Hook("HookProcessEx", "a process");
}

AUDIOHOOK_EXPORT void Unhook()
{
	TheService().Note("Unhook", "%s", "");
	TheService().Unhook();
}

AUDIOHOOK_EXPORT int SystemHookabled()
{
	TheService().Note("SystemHookabled", "%s", "");
	return TheService().Result("SystemHookabled", 1);
}

AUDIOHOOK_EXPORT int IsCurrentXpHookSystem()
{
	TheService().Note("IsCurrentXpHookSystem", "%s", "");
	return TheService().Result("IsCurrentXpHookSystem", 0);
}

AUDIOHOOK_EXPORT int IsCurrentHookSystem()
{
	TheService().Note("IsCurrentHookSystem", "%s", "");
	// Unless scripted, this reports whether the last successful hook was HookSystem.
	return TheService().Result("IsCurrentHookSystem",
				   TheService().SystemHooked() ? 1 : 0);
}

AUDIOHOOK_EXPORT int GetLevel()
{
	TheService().Note("GetLevel", "%s", "");
	return TheService().Result("GetLevel", 0);
}

AUDIOHOOK_EXPORT void Mute(int muted)
{
	// Mute is only logged; it changes no state.
	TheService().Note("Mute", "%d", muted);
}

AUDIOHOOK_EXPORT void SetAccompanyHookVolume(int volume)
{
	TheService().Note("SetAccompanyHookVolume", "%d", volume);
	std::lock_guard<std::mutex> guard(TheService().lock_);
	TheService().hook_volume = volume;
}

AUDIOHOOK_EXPORT void SetAccompanySystemVolume(int volume)
{
	TheService().Note("SetAccompanySystemVolume", "%d", volume);
	std::lock_guard<std::mutex> guard(TheService().lock_);
	TheService().system_volume = volume;
}

AUDIOHOOK_EXPORT int GetAccompanyHookVolume()
{
	TheService().Note("GetAccompanyHookVolume", "%s", "");
	int volume = 0;
	{
		std::lock_guard<std::mutex> guard(TheService().lock_);
		volume = TheService().hook_volume;
	}
	// A scripted result overrides the stored volume.
	return TheService().Result("GetAccompanyHookVolume", volume);
}

AUDIOHOOK_EXPORT int GetAccompanySystemVolume()
{
	TheService().Note("GetAccompanySystemVolume", "%s", "");
	int volume = 0;
	{
		std::lock_guard<std::mutex> guard(TheService().lock_);
		volume = TheService().system_volume;
	}
	return TheService().Result("GetAccompanySystemVolume", volume);
}

AUDIOHOOK_EXPORT void EnableAccompany(int enabled)
{
	TheService().Note("EnableAccompany", "%d", enabled);
	std::lock_guard<std::mutex> guard(TheService().lock_);
	TheService().accompany_enabled = enabled != 0;
}

AUDIOHOOK_EXPORT int IsAccompanyEnable()
{
	TheService().Note("IsAccompanyEnable", "%s", "");
	bool enabled = false;
	{
		std::lock_guard<std::mutex> guard(TheService().lock_);
		enabled = TheService().accompany_enabled;
	}
	return TheService().Result("IsAccompanyEnable", enabled ? 1 : 0);
}
