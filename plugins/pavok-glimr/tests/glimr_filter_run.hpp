// A camera-like source run through the glimr filter in the headless core:
// the frames it gave the filter, those the filter returned, and each
// returned frame with the one it was made from.
#pragma once

#include <core_harness.h>
#include <obs.h>
#include <core_test_rig.hpp>

#include <gtest/gtest.h>
#include <peers/files.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// The SDK's line once it has started.
inline constexpr char kGlimrInitDone[] = "GlimrManager::internalInit complete init_success 1";

// The frames of one run; they go back when the run does.
struct GlimrFilterRun {
    std::vector<core_harness_probed_frame> given;
    std::vector<core_harness_probed_frame> returned;
    GlimrFilterRun() = default;
    GlimrFilterRun(const GlimrFilterRun&) = delete;
    GlimrFilterRun& operator=(const GlimrFilterRun&) = delete;
    ~GlimrFilterRun() {
        core_test::FreeFrames(given);
        core_test::FreeFrames(returned);
    }
};

// The glimr filter with the settings `edit` writes on a camera, which holds
// its frames until Start().
class GlimrCamera {
public:
    GlimrCamera(const core_test::CameraSettings& settings,
                const std::function<void(obs_data_t*)>& edit)
        : from_(core_harness_log_count()),
          camera_(settings, "glimr_filter", filterData(edit).get()) {}

    // Starts the camera once the SDK has started; false (and a failure) when
    // it did not.
    bool Start() {
        if (!core_test::WaitForLine(from_, kGlimrInitDone, std::chrono::seconds(60))) {
            ADD_FAILURE() << "the SDK did not start";
            return false;
        }
        camera_.Start();
        return true;
    }
    // Waits until the filter has been given `count` frames (those for which
    // `counted` holds); false (and a failure) when it was not within the
    // bound, which only a stalled core misses.
    bool WaitForGiven(
        uint64_t count,
        const std::function<bool(const core_harness_probed_frame&)>& counted = nullptr) {
        if (camera_.WaitForGiven(count, counted))
            return true;
        ADD_FAILURE() << "the filter was not given " << count << " frames";
        return false;
    }
    void Update(const core_test::CameraSettings& settings) { camera_.Update(settings); }
    // What the filter was given and what it returned so far, at one moment.
    void Take(GlimrFilterRun* run) {
        core_test::FreeFrames(run->given);
        core_test::FreeFrames(run->returned);
        camera_.TakeFrames(&run->given, &run->returned);
    }

private:
    static std::unique_ptr<obs_data_t, void (*)(obs_data_t*)> filterData(
        const std::function<void(obs_data_t*)>& edit) {
        std::unique_ptr<obs_data_t, void (*)(obs_data_t*)> data(obs_data_create(),
                                                                obs_data_release);
        edit(data.get());
        return data;
    }
    uint64_t from_;
    core_test::FilteredCamera camera_;
};

// Runs the camera through a filter with the settings `edit` writes until the
// filter has been given `settings.limit` frames; false (and a failure) when
// the SDK did not start or the frames did not reach the filter. The camera
// runs on without a limit: the core passes over a frame that waits while
// the one before is still being filtered (on a busy machine the SDK's first
// frames can outlast a whole run), so a run ends on the frames the filter
// was given, not on a frame number it may never see.
inline bool RunGlimrFilter(const core_test::CameraSettings& settings,
                           const std::function<void(obs_data_t*)>& edit, GlimrFilterRun* run) {
    core_test::CameraSettings endless = settings;
    endless.limit = 0;
    GlimrCamera camera(endless, edit);
    if (!camera.Start() || !camera.WaitForGiven(uint64_t(settings.limit)))
        return false;
    camera.Take(run);
    return true;
}

// A returned frame with the frame it was made from.
struct FramePair {
    uint64_t number;
    peers::Bytes given;
    peers::Bytes returned;
};

// In the order they came back. A frame that waits while the one before is
// still being filtered can be passed over by the core: not every number
// comes back.
inline std::vector<FramePair> PairFrames(const GlimrFilterRun& run) {
    std::vector<FramePair> pairs;
    for (const core_harness_probed_frame& r : run.returned) {
        for (const core_harness_probed_frame& g : run.given)
            if (g.reserved == r.reserved)
                pairs.push_back({r.reserved, core_test::Plane0(g), core_test::Plane0(r)});
    }
    return pairs;
}
