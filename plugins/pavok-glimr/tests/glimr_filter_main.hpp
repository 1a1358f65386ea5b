// The main of a filter test program over the plain resources: the SDK
// finds them as "GlimrResource/" under the working folder, as in a host's
// installation; a headless core runs for the whole program and the module
// loads into it.
#pragma once

#include <core_harness.h>
#include <core_test_environment.hpp>

#include <gtest/gtest.h>
#include <peers/files.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

inline int RunGlimrFilterTests(int argc, char** argv, uint32_t width, uint32_t height) {
    ::testing::InitGoogleTest(&argc, argv);
    peers::TempDir& work = peers::ScratchDir();
    std::filesystem::create_directory_symlink(GLIMR_TEST_RESOURCES, work.File("GlimrResource"));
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
