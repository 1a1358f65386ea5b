// The main of a filter test program: the SDK finds its resources as
// "GlimrResource/" under the working folder, as in a host's installation;
// a headless core runs for the whole program and the module loads into it.
#pragma once

#include <core_harness.h>
#include <core_test_environment.hpp>

#include <gtest/gtest.h>
#include <peers/facetracker.h>
#include <peers/files.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

// The resources as shipped, or with `pictureTracker` the face tracker in
// picture mode over the faces it scripts in place of the shipped
// configuration (every other resource linked as it is).
inline void LayGlimrResources(const std::string& root,
                              const std::function<peers::FaceTrackerScript()>& pictureTracker) {
    if (!pictureTracker) {
        std::filesystem::create_directory_symlink(GLIMR_TEST_RESOURCES, root);
        return;
    }
    const std::string tracker = root + "/heliq/face-tracker/models";
    std::filesystem::create_directories(tracker);
    for (const auto& entry : std::filesystem::directory_iterator(GLIMR_TEST_RESOURCES))
        if (entry.path().filename() != "heliq")
            std::filesystem::create_symlink(entry.path(),
                                            root + "/" + entry.path().filename().string());
    peers::WriteFaceTracker(tracker, "picture", pictureTracker());
}

inline int RunGlimrFilterTests(
    int argc, char** argv, uint32_t width, uint32_t height,
    const std::function<peers::FaceTrackerScript()>& pictureTracker = nullptr) {
    ::testing::InitGoogleTest(&argc, argv);
    // ctest's discovery lists the cases at every build: that needs no core,
    // no module and none of the faces a picture tracker draws.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    peers::TempDir& work = peers::ScratchDir();
    LayGlimrResources(work.File("GlimrResource"), pictureTracker);
    peers::WorkingFolder folder(work.path());
    core_harness_config config = {};
    config.width = width;
    config.height = height;
    config.fps = 60;
    // The core waits for its destruction queue only with audio running.
    config.audio = true;
    ::testing::AddGlobalTestEnvironment(new CoreTestEnvironment(config));
    // The environment starts the core before any test; the module loads
    // once it runs.
    class ModuleEnvironment : public ::testing::Environment {
    public:
        void SetUp() override {
            if (!core_harness_load_module(PAVOK_GLIMR_MODULE, PAVOK_GLIMR_DATA))
                std::abort();
        }
    };
    ::testing::AddGlobalTestEnvironment(new ModuleEnvironment);
    return RUN_ALL_TESTS();
}
