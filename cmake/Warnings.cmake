# One rule for compiler warnings, applied once from the top-level
# CMakeLists.txt to every target that our folders define, so that no folder
# can forget it. The core itself is built by cmake/CoreBuild.cmake in a tree
# of its own and keeps its own flags; a target of ours that compiles someone
# else's sources says so with the target property PAVOK_WARNINGS set to OFF
# (and a comment saying why).
#
# Developer builds warn without failing; scripts/test.sh configures its
# trees with PAVOK_WERROR=ON, so that a new warning fails CI.

option(PAVOK_WERROR "Treat compiler warnings as errors" OFF)

set(PAVOK_WARNING_FLAGS -Wall -Wextra -Wshadow)
if(PAVOK_WERROR)
  list(APPEND PAVOK_WARNING_FLAGS -Werror)
endif()
# AddressSanitizer's instrumentation makes GCC report values inside the
# standard library's own std::regex (its std::function members) as maybe
# uninitialised, in every file that builds a regex; GCC's manual warns that
# sanitizers raise false -Wmaybe-uninitialized reports. That one check is
# left to the ThreadSanitizer and plain trees, which build the same code.
set(PAVOK_CXX_WARNING_FLAGS "")
if(PAVOK_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND PAVOK_CXX_WARNING_FLAGS -Wno-maybe-uninitialized)
endif()

# Adds the warning flags to <target> unless it is not compiled by us
# (interface, imported and utility targets) or opted out.
function(pavok_target_warnings target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    return()
  endif()
  get_target_property(wanted ${target} PAVOK_WARNINGS)
  if(NOT wanted STREQUAL "wanted-NOTFOUND" AND NOT wanted)
    return()
  endif()
  target_compile_options(${target} PRIVATE
                         "$<$<COMPILE_LANGUAGE:C,CXX>:${PAVOK_WARNING_FLAGS}>"
                         "$<$<COMPILE_LANGUAGE:CXX>:${PAVOK_CXX_WARNING_FLAGS}>")
endfunction()

# Applies the warning flags to every target defined in <dir> and the folders
# below it.
function(pavok_apply_warnings dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    pavok_target_warnings(${target})
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    pavok_apply_warnings("${subdir}")
  endforeach()
endfunction()
