// One running core (with audio) for each test process of
// core_queries_test.
#include <core_test_environment.hpp>

static auto *const env = ::testing::AddGlobalTestEnvironment(
	new CoreTestEnvironment(core_harness_config{0, 0, 0, true}));
