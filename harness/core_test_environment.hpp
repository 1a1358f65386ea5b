// GoogleTest environment for tests that need a running core: starts it once
// per test process (each test runs in a process of its own under ctest) and
// fails the run when core allocations leaked.
#pragma once

#include "core_harness.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

class CoreTestEnvironment : public ::testing::Environment {
      public:
	explicit CoreTestEnvironment(core_harness_config cfg = {}) : cfg_(cfg)
	{
	}

	void SetUp() override
	{
		// A failed start must fail the run, not skip its tests.
		if (!core_harness_start(&cfg_)) {
			std::fprintf(stderr, "the core did not start\n");
			std::abort();
		}
		core_harness_register_color_source();
		core_harness_register_frames_source();
		core_harness_register_probe_filter();
	}

	void TearDown() override
	{
		EXPECT_EQ(core_harness_stop(), 0) << "leaked core allocations";
	}

      private:
	core_harness_config cfg_;
};
