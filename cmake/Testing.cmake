# Helpers for tests, fuzz targets and benchmarks, shared by every folder.
# Each is one call: it makes the program, links what every program of its
# kind needs and registers it with ctest under its subsystem's label.

# Sanitizer run-time options for every test.
set(PAVOK_TEST_ENV
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/ubsan-suppressions.txt"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan-suppressions.txt")

option(PAVOK_UNITY_TESTS "Compile each test program as one unit" ON)
# Off by default: GCC's precompiled headers are not reproducible, so ccache
# misses every test program's compile whenever the header is rebuilt (each
# fresh clone); with a warm cache that costs far more than the header saves
# a cold build (about a third of a small test program's compile).
option(PAVOK_TEST_PCH "Precompile GoogleTest's header once for every test program" OFF)

if(PAVOK_TSAN_ONLY AND NOT TARGET pavok_tsan_tests)
  add_custom_target(pavok_tsan_tests)
endif()

# The subsystem label of every test, by the folder that registers it: one
# label per deliverable or layer, so that `ctest -L rtcpeer` runs one
# subsystem's tests. The longest matching folder wins.
set(PAVOK_SUBSYSTEM_LABELS
    "libobs=core"
    "harness=harness"
    "common=common"
    "platform=platform"
    "pavok-core/pavok-rtmp=rtmp"
    "pavok-core/pavok-airplay=airplay"
    "pavok-core/pavok-phonemanager=phonemanager"
    "pavok-core/pavok-cef-process=cef-process"
    "pavok-core/pavok-util=upload"
    "pavok-core/pavok-upload=upload"
    "plugins/pavok-flv-capture=flv-capture"
    "plugins/pavok-glimr=pavok-glimr"
    "glimr=glimr"
    "cpp=brindo"
    "src=brindo"
    "module=brindo"
    "rtcpeer=rtcpeer"
    "ventrel=ventrel"
    "gpuprobe=gpuprobe"
    "demo=demo"
    "bench=bench")

# Sets <out> to the subsystem label of the calling folder.
function(pavok_subsystem_label out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(best "")
  set(best_len 0)
  foreach(entry IN LISTS PAVOK_SUBSYSTEM_LABELS)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 dir)
    list(GET pair 1 label)
    string(LENGTH "${dir}" len)
    if((rel STREQUAL dir OR rel MATCHES "^${dir}/") AND len GREATER best_len)
      set(best "${label}")
      set(best_len ${len})
    endif()
  endforeach()
  if(NOT best)
    message(FATAL_ERROR "no subsystem label for the folder ${rel}: add it to "
                        "PAVOK_SUBSYSTEM_LABELS in cmake/Testing.cmake")
  endif()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The labels of a test: its subsystem's, the caller's, and tsan when it also
# runs in the ThreadSanitizer tree.
function(_pavok_test_labels out tsan)
  pavok_subsystem_label(subsystem)
  set(labels ${subsystem} ${ARGN})
  if(tsan)
    list(APPEND labels tsan)
  endif()
  list(REMOVE_DUPLICATES labels)
  set(${out} "${labels}" PARENT_SCOPE)
endfunction()

# pavok_add_gtest(<name> SOURCES <src>... [LIBS <lib>...] [CORE] [OWN_MAIN]
#                 [TSAN | TSAN_CASES <filter>] [NO_UNITY] [PER_CASE]
#                 [TIMEOUT <s>] [LABELS <l>...] [ENV <VAR=value>...])
# A GoogleTest program: links GoogleTest (with its main unless OWN_MAIN: a
# source defines main), pavok_test_peers, and with CORE the headless core
# harness. Each test suite of the program is one ctest test, named after the
# suite, that runs the suite's cases in one process: what a program sets up
# once (a core with its Xvfb, a GL context, a server) serves all of a suite's
# cases, and ctest -R <Suite> still picks one out. PER_CASE gives each case a
# process of its own (ctest names Suite.Case), for programs whose cases must
# not share one. TIMEOUT bounds a case with PER_CASE (120 s by default); a
# suite gets at least 900 s. TSAN also runs it in the ThreadSanitizer tree;
# TSAN_CASES (with PER_CASE) only the cases a GoogleTest filter names (a
# program whose other cases would add nothing there but time). The sources are
# compiled as one unit (GoogleTest's headers are read once) unless NO_UNITY:
# for sources whose file-local names clash. Further target_* calls on <name>
# may follow.
function(pavok_add_gtest name)
  cmake_parse_arguments(arg "CORE;OWN_MAIN;TSAN;NO_UNITY;PER_CASE" "TIMEOUT;TSAN_CASES"
                        "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pavok_add_gtest(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "pavok_add_gtest(${name}): SOURCES missing")
  endif()
  set(case_filter "")
  if(arg_TSAN_CASES)
    if(NOT arg_PER_CASE OR arg_TSAN)
      message(FATAL_ERROR "pavok_add_gtest(${name}): TSAN_CASES needs PER_CASE, without TSAN")
    endif()
    if(PAVOK_TSAN_ONLY)
      set(arg_TSAN TRUE)
      set(case_filter "${arg_TSAN_CASES}")
    endif()
  endif()
  add_executable(${name} ${arg_SOURCES})
  if(PAVOK_UNITY_TESTS AND NOT arg_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  # In the sanitizer trees a test program's own code (GoogleTest's macros,
  # mostly) is compiled without optimisation: that halves the cost of its
  # compile (58 s of processor time against 24 for the largest), and the
  # code under test stays as optimised as the libraries it lives in.
  if(PAVOK_SANITIZE_FLAGS)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  _pavok_gtest_pch(${name})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} pavok_test_peers GTest::gtest)
  if(NOT arg_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(arg_CORE)
    target_link_libraries(${name} PRIVATE core_harness)
  endif()
  _pavok_test_labels(labels "${arg_TSAN}" ${arg_LABELS})
  if(PAVOK_TSAN_ONLY)
    if(NOT arg_TSAN)
      return()
    endif()
    add_dependencies(pavok_tsan_tests ${name})
  endif()
  set(env ${PAVOK_TEST_ENV} ${arg_ENV})
  if(arg_PER_CASE)
    if(NOT arg_TIMEOUT)
      set(arg_TIMEOUT 120)
    endif()
    _pavok_gtest_per_case(${name} ${arg_TIMEOUT} "${env}" "${labels}" "${case_filter}")
  else()
    # A suite runs many cases: its bound is at least that of a long case
    # times a few, on a slow machine.
    if(NOT arg_TIMEOUT OR arg_TIMEOUT LESS 900)
      set(arg_TIMEOUT 900)
    endif()
    _pavok_gtest_per_suite(${name} ${arg_TIMEOUT} "${env}" "${labels}")
  endif()
endfunction()

# GoogleTest's header is half of what a small test program's compile reads:
# it is precompiled once, by a small program compiled exactly as the test
# programs are, and every test program reuses it.
function(_pavok_gtest_pch name)
  if(NOT PAVOK_TEST_PCH)
    return()
  endif()
  if(NOT TARGET pavok_gtest_pch)
    # Test programs with C sources reuse a C header from it too (a small
    # one: there is nothing heavy to save there).
    set(host "${CMAKE_BINARY_DIR}/pavok_gtest_pch.cc")
    file(WRITE "${host}" "int main() { return 0; }\n")
    file(WRITE "${CMAKE_BINARY_DIR}/pavok_gtest_pch_c.c" "int pavok_gtest_pch_c;\n")
    add_executable(pavok_gtest_pch EXCLUDE_FROM_ALL "${host}"
                                   "${CMAKE_BINARY_DIR}/pavok_gtest_pch_c.c")
    if(PAVOK_SANITIZE_FLAGS)
      target_compile_options(pavok_gtest_pch PRIVATE -O0)
    endif()
    target_link_libraries(pavok_gtest_pch PRIVATE pavok_test_peers GTest::gtest)
    target_compile_definitions(pavok_gtest_pch PRIVATE _REENTRANT)
    target_precompile_headers(pavok_gtest_pch PRIVATE
                              "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
                              "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
  endif()
  target_precompile_headers(${name} REUSE_FROM pavok_gtest_pch)
  # GCC drops a precompiled header when a macro its headers test is defined
  # differently: _REENTRANT (from some libraries' pkg-config flags; glibc
  # ignores it) is defined for every test program alike. Should another
  # such macro turn up, the program compiles without the header, with a
  # warning that does not fail the build.
  target_compile_definitions(${name} PRIVATE _REENTRANT)
  target_compile_options(${name} PRIVATE -Wno-error=invalid-pch)
endfunction()

# One ctest test a case: GoogleTest's own discovery (of the cases `filter`
# names, when given).
function(_pavok_gtest_per_case name timeout env labels filter)
  set(only)
  if(filter)
    set(only TEST_FILTER "${filter}")
  endif()
  gtest_discover_tests(${name} ${only} PROPERTIES TIMEOUT ${timeout}
                       DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests passes list-valued properties on as separate words
  # (so a second label or variable became a property name): set them from a
  # script that ctest runs after it has read the discovered tests.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  set(text "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS}")
  string(APPEND text " PROPERTIES ENVIRONMENT \"${env}\"")
  string(APPEND text " LABELS \"${labels}\"")
  # Before its first build the program is one test, <name>_NOT_BUILT: with
  # the program's labels, `ctest -L` (and scripts/test.sh) see it.
  string(APPEND text ")\nelseif(NOT EXISTS \"${CMAKE_CURRENT_BINARY_DIR}/${name}[1]_tests.cmake\")\n")
  string(APPEND text "  set_tests_properties(${name}_NOT_BUILT PROPERTIES LABELS \"${labels}\"")
  file(WRITE "${script}" "${text})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# One ctest test a suite. After each link the program lists its suites
# (cmake/GTestSuites.cmake) into <name>_suites.txt; a script that ctest
# reads adds a test for each, running the program filtered to that suite.
function(_pavok_gtest_per_suite name timeout env labels)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.txt")
  add_custom_command(
    TARGET ${name}
    POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E env ${env} "${CMAKE_COMMAND}"
            "-DPROGRAM=$<TARGET_FILE:${name}>" "-DOUT=${list_file}"
            -P "${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake"
    BYPRODUCTS "${list_file}"
    VERBATIM)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  file(
    GENERATE
    OUTPUT "${script}"
    CONTENT
      "if(EXISTS \"${list_file}\")
  file(STRINGS \"${list_file}\" _suites)
  foreach(_suite IN LISTS _suites)
    add_test(\"\${_suite}\" \"$<TARGET_FILE:${name}>\" \"--gtest_filter=\${_suite}.*\")
    set_tests_properties(\"\${_suite}\" PROPERTIES TIMEOUT ${timeout}
      WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\"
      ENVIRONMENT \"${env}\" LABELS \"${labels}\")
  endforeach()
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
  set_tests_properties(${name}_NOT_BUILT PROPERTIES LABELS \"${labels}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# pavok_add_test(NAME <name> COMMAND <cmd>... [TSAN] [TIMEOUT <s>]
#                [LABELS <l>...] [ENV <VAR=value>...])
# A test that is a program or script of its own (python peers and the like).
function(pavok_add_test)
  cmake_parse_arguments(arg "TSAN" "NAME;TIMEOUT" "COMMAND;LABELS;ENV" ${ARGN})
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pavok_add_test(${arg_NAME}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(PAVOK_TSAN_ONLY AND NOT arg_TSAN)
    return()
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  _pavok_test_labels(labels "${arg_TSAN}" ${arg_LABELS})
  add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND})
  # What the test runs beyond its first word (a target there is found by its
  # file): the targets its arguments name, for scripts/test.sh.
  string(REGEX MATCHALL "\\$<TARGET_[A-Z_]*:[^>]+>" named "${arg_COMMAND};${arg_ENV}")
  set(targets "")
  foreach(expression IN LISTS named)
    string(REGEX REPLACE "^\\$<TARGET_[A-Z_]*:([^>]+)>$" "\\1" target "${expression}")
    list(APPEND targets "${target}")
  endforeach()
  list(GET arg_COMMAND 0 first)
  list(APPEND targets "${first}")
  list(JOIN targets " " targets)
  set_property(GLOBAL APPEND PROPERTY PAVOK_TEST_NEEDS "${arg_NAME} ${targets}")
  set_tests_properties(
    ${arg_NAME} PROPERTIES ENVIRONMENT "${PAVOK_TEST_ENV};${arg_ENV}"
                           TIMEOUT ${arg_TIMEOUT} LABELS "${labels}")
endfunction()

# In a fuzz build every library gets coverage instrumentation, so that
# libFuzzer sees into the code a target calls, not only into the target.
if(PAVOK_FUZZ AND CMAKE_C_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# pavok_add_fuzzer(<name> SOURCES <src>... [LIBS <lib>...] CORPUS <dir>
#                  [MAX_LEN <bytes>])
# The sources define LLVMFuzzerTestOneInput. Always built: <name>_replay, which
# runs every file of the corpus folder once (a ctest, under the sanitizers of
# the tree). With clang: <name>, a libFuzzer program (scripts/fuzz.sh runs
# them, with -max_len MAX_LEN when given: for inputs that only fail when
# large, such as deeply nested documents). In a PAVOK_FUZZ tree the libraries
# carry coverage too; in the clang ASan test tree only the target's own
# sources do: there it is built so that CI sees every target link, from the
# objects the tests use, not to be run.
function(pavok_add_fuzzer name)
  cmake_parse_arguments(arg "" "CORPUS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES OR NOT arg_CORPUS)
    message(FATAL_ERROR "pavok_add_fuzzer(${name} SOURCES ... [LIBS ...] CORPUS <dir> [MAX_LEN <n>])")
  endif()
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
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang" AND (PAVOK_FUZZ OR PAVOK_SANITIZE STREQUAL "address"))
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(entry "${name}|${corpus}")
    if(arg_MAX_LEN)
      string(APPEND entry "|${arg_MAX_LEN}")
    endif()
    set_property(GLOBAL APPEND PROPERTY PAVOK_FUZZERS "${entry}")
  endif()
endfunction()

# pavok_add_bench(<name> SOURCES <src>... [LIBS <lib>...])
# A benchmark program (a timed program printing a ratio against a named
# reference, as the median and range of repeated runs: peers/stats.h), with
# the test helpers at hand. Benchmarks are measured in the plain Release tree
# of scripts/bench.sh; the target pavok_benches builds them all. In the
# sanitizer trees only their sources are compiled with the rest, so that a
# change that breaks one fails CI without CI linking programs it never runs:
# there <name> is the object library (further target_* calls on <name> apply
# to the compile as everywhere) and <name>_program, linked on request, the
# program. The ThreadSanitizer tree leaves them out.
function(pavok_add_bench name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "pavok_add_bench(${name} SOURCES ... [LIBS ...])")
  endif()
  if(PAVOK_TSAN_ONLY)
    return()
  endif()
  if(NOT TARGET pavok_benches)
    add_custom_target(pavok_benches)
  endif()
  set(program ${name})
  if(PAVOK_SANITIZE STREQUAL "OFF")
    add_executable(${name} ${arg_SOURCES})
  else()
    add_library(${name} OBJECT ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBS} pavok_test_peers)
    set(program ${name}_program)
    add_executable(${program} EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${name}>)
    set_target_properties(${program} PROPERTIES OUTPUT_NAME ${name})
  endif()
  target_link_libraries(${program} PRIVATE ${arg_LIBS} pavok_test_peers)
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                              "${CMAKE_BINARY_DIR}/bench")
  add_dependencies(pavok_benches ${program})
endfunction()

# test-targets.txt in the build tree, for scripts/test.sh to build only what
# the tests it is asked to run need: "file <target> <path>" for every program
# and library the build makes (a test whose command, arguments or
# environment hold the path runs it) and "test <name> <target>..." for the
# targets a pavok_add_test names. A test program's run-time needs (libraries
# it loads, programs it starts) are its add_dependencies: building it builds
# them. Written once every folder has been read.
function(_pavok_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _pavok_collect_targets("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

function(_pavok_write_test_targets)
  _pavok_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  set(text "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      string(APPEND text "file ${target} $<TARGET_FILE:${target}>\n")
    endif()
  endforeach()
  get_property(needs GLOBAL PROPERTY PAVOK_TEST_NEEDS)
  foreach(entry IN LISTS needs)
    string(APPEND text "test ${entry}\n")
  endforeach()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/test-targets.txt" CONTENT "${text}")
endfunction()

if(PAVOK_TESTS)
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _pavok_write_test_targets)
endif()
