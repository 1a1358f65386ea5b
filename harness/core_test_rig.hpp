// C++ helpers for tests of asynchronous video filters in the headless core:
// the core's log and report records read as lists, and a camera (the
// harness's frames source) carrying a filter between two probes, one that
// sees what the filter is given and one that sees what it returns.
#pragma once

#include "core_harness.h"

#include <obs.h>
#include <peers/wait.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace core_test {

// ---- the core's log and reports ----

struct LogEntry {
	int level;
	std::string text;
};

inline std::vector<LogEntry> LogSince(uint64_t from)
{
	std::vector<LogEntry> out;
	for (uint64_t i = from; i < core_harness_log_count(); ++i) {
		char text[CORE_HARNESS_LOG_LINE_MAX];
		int level = 0;
		if (core_harness_log_line(i, &level, text, sizeof(text)))
			out.push_back({level, text});
	}
	return out;
}

// Lines since `from` that end with `text` (plug-ins put prefixes before
// theirs).
inline std::vector<LogEntry> LinesEndingWith(uint64_t from,
					     const std::string &text)
{
	std::vector<LogEntry> out;
	for (const LogEntry &e : LogSince(from))
		if (e.text.size() >= text.size() &&
		    e.text.compare(e.text.size() - text.size(), text.size(),
				   text) == 0)
			out.push_back(e);
	return out;
}

inline bool
WaitForLine(uint64_t from, const std::string &text,
	    std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
	return peers::WaitUntil(
		[&] { return !LinesEndingWith(from, text).empty(); }, timeout);
}

inline std::vector<core_harness_report> ReportsSince(uint64_t from,
						     const std::string &event)
{
	std::vector<core_harness_report> out;
	for (uint64_t i = from; i < core_harness_report_count(); ++i) {
		core_harness_report r;
		if (core_harness_report_get(i, &r) && event == r.event)
			out.push_back(r);
	}
	return out;
}

// ---- probed frames ----

inline void FreeFrames(std::vector<core_harness_probed_frame> &frames)
{
	for (core_harness_probed_frame &f : frames)
		core_harness_probed_frame_free(&f);
	frames.clear();
}

// The frames' numbers (the frames source counts from 1).
inline std::vector<uint64_t>
Numbers(const std::vector<core_harness_probed_frame> &frames)
{
	std::vector<uint64_t> out;
	for (const core_harness_probed_frame &f : frames)
		out.push_back(f.reserved);
	return out;
}

inline std::vector<uint8_t> Plane0(const core_harness_probed_frame &f)
{
	return std::vector<uint8_t>(f.data[0], f.data[0] + f.size[0]);
}

// ---- a camera carrying a filter ----

struct CameraSettings {
	std::vector<std::string> paths;
	int frames_per_picture = 0;
	video_format format = VIDEO_FORMAT_BGRA;
	uint64_t effect_flags = 1;
	bool flip = false;
	int past_ms = 40;
	int limit = 12; // 0: no end
	int fps = 60;
};

inline obs_data_t *CameraData(const CameraSettings &c, bool active)
{
	obs_data_t *s = obs_data_create();
	std::string paths;
	for (const std::string &p : c.paths)
		paths += p + "\n";
	obs_data_set_string(s, "paths", paths.c_str());
	obs_data_set_int(s, "frames_per_picture", c.frames_per_picture);
	obs_data_set_int(s, "format", c.format);
	obs_data_set_int(s, "effect_flags", int64_t(c.effect_flags));
	obs_data_set_bool(s, "flip", c.flip);
	obs_data_set_int(s, "past_ms", c.past_ms);
	obs_data_set_int(s, "limit", c.limit);
	obs_data_set_int(s, "fps", c.fps);
	obs_data_set_bool(s, "active", active);
	return s;
}

// The frames source on output channel 0 with, in this order, a probe of
// what the filter is given, the filter, and a probe of what it returns. The
// camera holds its frames until Start(), so that the filter can get ready
// first. Going, it waits for the core's destruction thread, so the filter
// has been destroyed when the next test step begins.
class FilteredCamera {
      public:
	FilteredCamera(const CameraSettings &settings, const char *filter_id,
		       obs_data_t *filter_settings)
	    : settings_(settings)
	{
		obs_data_t *data = CameraData(settings_, false);
		source = core_harness_show_source("harness_frames_source",
						  "camera", data);
		obs_data_release(data);
		before = obs_source_create("harness_probe_filter", "before",
					   nullptr, nullptr);
		filter = obs_source_create(filter_id, "filter", filter_settings,
					   nullptr);
		after = obs_source_create("harness_probe_filter", "after",
					  nullptr, nullptr);
		obs_source_filter_add(source, before);
		obs_source_filter_add(source, filter);
		obs_source_filter_add(source, after);
	}
	~FilteredCamera()
	{
		obs_set_output_source(0, nullptr);
		for (obs_source_t *f : {after, filter, before}) {
			obs_source_filter_remove(source, f);
			obs_source_release(f);
		}
		obs_source_release(source);
		// Needs the core's audio (core_harness_config.audio).
		obs_wait_for_destroy_queue();
	}
	FilteredCamera(const FilteredCamera &) = delete;
	FilteredCamera &operator=(const FilteredCamera &) = delete;

	void Start() { Update(settings_); }
	void Update(const CameraSettings &settings)
	{
		settings_ = settings;
		obs_data_t *data = CameraData(settings_, true);
		obs_source_update(source, data);
		obs_data_release(data);
	}
	// Waits until the filter has returned the camera's last frame (limit
	// set, and a filter that returns it).
	bool WaitForLastFrame(
		std::chrono::milliseconds timeout = std::chrono::seconds(30))
	{
		return peers::WaitUntil(
			[&] {
				const uint64_t n =
					core_harness_probe_count(after);
				core_harness_probed_frame f;
				if (n == 0 ||
				    !core_harness_probe_frame(after, n - 1, &f))
					return false;
				const bool last = f.reserved ==
						  uint64_t(settings_.limit);
				core_harness_probed_frame_free(&f);
				return last;
			},
			timeout);
	}
	// Waits until the filter has been given `count` frames for which
	// `counted` holds (every frame when it is empty). An unbuffered source
	// hands the core's graphics thread only its newest frame: a frame that
	// waits while the one before is still being filtered is passed over,
	// and on a slow or busy machine many are, so a run that needs so many
	// frames filtered waits for them here rather than for a frame number.
	bool WaitForGiven(
		uint64_t count,
		const std::function<bool(const core_harness_probed_frame &)>
			&counted = nullptr,
		std::chrono::milliseconds timeout = std::chrono::seconds(60))
	{
		if (!counted)
			return core_harness_probe_wait(
				before, count, uint32_t(timeout.count()));
		uint64_t next = 0, found = 0;
		return peers::WaitUntil(
			[&] {
				const uint64_t n =
					core_harness_probe_count(before);
				for (; next < n && found < count; ++next) {
					core_harness_probed_frame f;
					if (!core_harness_probe_frame(before,
								      next, &f))
						continue;
					found += counted(f) ? 1 : 0;
					core_harness_probed_frame_free(&f);
				}
				return found >= count;
			},
			timeout);
	}
	// Copies of what the filter was given and what it returned, taken on
	// the core's graphics thread between two of its ticks (the filters run
	// in its ticks), so the two agree: every given frame the filter
	// returned is among the returned ones. Free them with FreeFrames.
	void TakeFrames(std::vector<core_harness_probed_frame> *given,
			std::vector<core_harness_probed_frame> *returned)
	{
		struct Taking {
			FilteredCamera *camera;
			std::vector<core_harness_probed_frame> *given;
			std::vector<core_harness_probed_frame> *returned;
		} taking = {this, given, returned};
		obs_queue_task(
			OBS_TASK_GRAPHICS,
			[](void *param) {
				auto *t = static_cast<Taking *>(param);
				*t->given = Frames(t->camera->before);
				*t->returned = Frames(t->camera->after);
			},
			&taking, true);
	}
	// Copies of what the filter was given and what it returned; free them
	// with FreeFrames.
	std::vector<core_harness_probed_frame> Given()
	{
		return Frames(before);
	}
	std::vector<core_harness_probed_frame> Returned()
	{
		return Frames(after);
	}

	obs_source_t *source = nullptr;
	obs_source_t *before = nullptr;
	obs_source_t *filter = nullptr;
	obs_source_t *after = nullptr;

      private:
	static std::vector<core_harness_probed_frame>
	Frames(obs_source_t *probe)
	{
		std::vector<core_harness_probed_frame> out;
		const uint64_t n = core_harness_probe_count(probe);
		for (uint64_t i = 0; i < n; ++i) {
			core_harness_probed_frame f;
			if (core_harness_probe_frame(probe, i, &f))
				out.push_back(f);
		}
		return out;
	}
	CameraSettings settings_;
};

} // namespace core_test
