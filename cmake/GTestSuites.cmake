# Writes the test suites of a GoogleTest program, one a line, to OUT:
#   cmake -DPROGRAM=<program> -DOUT=<file> -P GTestSuites.cmake
# Run after each link (cmake/Testing.cmake), under the tests' sanitizer
# options. A program that cannot list its tests fails the build.
execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${err}")
endif()
# Suites start in the first column and end with a dot ("Suite." or, for
# typed and parameterised suites, "Prefix/Suite/0.  # TypeParam = ...");
# their cases follow indented.
string(REPLACE "\n" ";" lines "${out}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)
list(JOIN suites "\n" text)
file(WRITE "${OUT}.tmp" "${text}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
