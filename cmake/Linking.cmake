# pavok_no_undefined(<target>...)
# A shared library of ours must resolve every symbol it uses inside itself or
# the libraries it links (--no-undefined), so that a missing library shows up
# when it is built rather than when a host loads it.
#
# Not in sanitizer trees built with clang: clang links the sanitizer run time
# (and libFuzzer's coverage hooks) into the program only, and a shared library
# leaves __asan_*, __ubsan_* and __sanitizer_cov_* to be resolved by the
# program that loads it, as clang's sanitizer documentation prescribes. GCC
# links its shared run time (libasan.so, libtsan.so) into the library itself,
# so the check stays on there.
function(pavok_no_undefined)
  if(NOT PAVOK_SANITIZE STREQUAL "OFF" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endforeach()
endfunction()
