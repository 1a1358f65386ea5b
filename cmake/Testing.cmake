# Test helpers shared by every folder with tests.

# Sanitizer run-time options for every test.
set(PAVOK_TEST_ENV
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# A GoogleTest program whose tests run one process each (so a test that
# starts the core gets its own Xvfb and core).
function(pavok_add_gtest target)
  gtest_discover_tests(
    ${target}
    PROPERTIES ENVIRONMENT "${PAVOK_TEST_ENV}" TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endfunction()
