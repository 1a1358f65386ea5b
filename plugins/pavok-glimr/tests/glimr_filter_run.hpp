// A camera-like source run through the glimr filter in the headless core:
// the frames it gave the filter, those the filter returned, and each
// returned frame with the one it was made from.
#pragma once

#include <core_harness.h>
#include <obs.h>
#include <core_test_rig.hpp>

#include <gtest/gtest.h>
#include <peers/files.h>

#include <cstdint>
#include <functional>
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

// Runs the camera through a filter with the settings `edit` writes until its
// last frame came back; false (and a failure) when the SDK did not start or
// the last frame did not come back.
inline bool RunGlimrFilter(const core_test::CameraSettings& settings,
                           const std::function<void(obs_data_t*)>& edit, GlimrFilterRun* run) {
    obs_data_t* filter = obs_data_create();
    edit(filter);
    const uint64_t from = core_harness_log_count();
    core_test::FilteredCamera camera(settings, "glimr_filter", filter);
    obs_data_release(filter);
    if (!core_test::WaitForLine(from, kGlimrInitDone)) {
        ADD_FAILURE() << "the SDK did not start";
        return false;
    }
    camera.Start();
    if (!camera.WaitForLastFrame()) {
        ADD_FAILURE() << "the camera's last frame did not come back";
        return false;
    }
    run->given = camera.Given();
    run->returned = camera.Returned();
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
