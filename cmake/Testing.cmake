# Helpers for tests, fuzz targets and benchmarks, shared by every folder.

# Sanitizer run-time options for every test.
set(PAVOK_TEST_ENV
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")

if(PAVOK_TSAN_ONLY AND NOT TARGET pavok_tsan_tests)
  add_custom_target(pavok_tsan_tests)
endif()

# pavok_add_gtest(<target> [TSAN] [TIMEOUT <s>] [LABELS <l>...]
#                 [ENVIRONMENT <VAR=value>...])
# Registers a GoogleTest program; each of its tests runs in a process of its
# own (a test that starts the core gets its own Xvfb and core). TSAN also
# runs it in the ThreadSanitizer tree (label "tsan").
function(pavok_add_gtest target)
  cmake_parse_arguments(arg "TSAN" "TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  set(labels ${arg_LABELS})
  if(arg_TSAN)
    list(APPEND labels tsan)
  endif()
  if(PAVOK_TSAN_ONLY)
    if(NOT arg_TSAN)
      return()
    endif()
    add_dependencies(pavok_tsan_tests ${target})
  endif()
  gtest_discover_tests(${target} PROPERTIES TIMEOUT ${arg_TIMEOUT}
                       DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests passes list-valued properties on as separate words
  # (so a second label or variable became a property name): set them from a
  # script that ctest runs after it has read the discovered tests.
  set(env ${PAVOK_TEST_ENV} ${arg_ENVIRONMENT})
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  set(text "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS}")
  string(APPEND text " PROPERTIES ENVIRONMENT \"${env}\"")
  if(labels)
    string(APPEND text " LABELS \"${labels}\"")
  endif()
  file(WRITE "${script}" "${text})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# pavok_add_test(NAME <name> COMMAND <cmd>... [TIMEOUT <s>] [LABELS <l>...]
#                [ENVIRONMENT <VAR=value>...] [TSAN])
# A test that is a program or script of its own (python peers and the like).
function(pavok_add_test)
  cmake_parse_arguments(arg "TSAN" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT"
                        ${ARGN})
  if(PAVOK_TSAN_ONLY AND NOT arg_TSAN)
    return()
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND})
  set(labels ${arg_LABELS})
  if(arg_TSAN)
    list(APPEND labels tsan)
  endif()
  set_tests_properties(
    ${arg_NAME} PROPERTIES ENVIRONMENT "${PAVOK_TEST_ENV};${arg_ENVIRONMENT}"
                           TIMEOUT ${arg_TIMEOUT})
  if(labels)
    set_tests_properties(${arg_NAME} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# In a fuzz build every library gets coverage instrumentation, so that
# libFuzzer sees into the code a target calls, not only into the target.
if(PAVOK_FUZZ AND CMAKE_C_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# pavok_add_fuzzer(<name> SOURCES <src>... [LIBS <lib>...] CORPUS <dir>)
# The sources define LLVMFuzzerTestOneInput. Always built: <name>_replay, which
# runs every file of the corpus folder once (a ctest, under the sanitizers of
# the tree). With PAVOK_FUZZ=ON and clang: <name>, a libFuzzer program
# (scripts/fuzz.sh runs them).
function(pavok_add_fuzzer name)
  cmake_parse_arguments(arg "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(PAVOK_TSAN_ONLY)
    return()
  endif()
  get_filename_component(corpus "${arg_CORPUS}" ABSOLUTE)
  add_executable(${name}_replay ${arg_SOURCES}
                                "${PROJECT_SOURCE_DIR}/harness/fuzz_replay_main.c")
  target_link_libraries(${name}_replay PRIVATE ${arg_LIBS})
  if(PAVOK_TESTS)
    pavok_add_test(NAME ${name}_corpus COMMAND ${name}_replay "${corpus}"
                   LABELS fuzz-corpus TIMEOUT 300)
  endif()
  if(PAVOK_FUZZ AND CMAKE_C_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY PAVOK_FUZZERS "${name}|${corpus}")
  endif()
endfunction()

# pavok_add_bench(<target> <src>... [LIBS <lib>...])
# A benchmark program (Google Benchmark, or a timed program printing a ratio
# against a named reference). Built everywhere, run by scripts/bench.sh.
function(pavok_add_bench target)
  cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
  if(PAVOK_TSAN_ONLY)
    return()
  endif()
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${arg_LIBS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                             "${CMAKE_BINARY_DIR}/bench")
endfunction()
