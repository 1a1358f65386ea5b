# Builds `core`: libobs 29.0.2 from Debian's source package, with our patch
# series (libobs/patches/series) and our own new files (libobs/*.c, *.h, and
# the platform layers in CORE_LAYERS), into a private prefix inside the build
# tree. Runs at configure time so that the rest of the build can
# find_package() it; a stamp over every input makes a second configure free.
#
# Result: the INTERFACE target `core` (wrapping OBS::libobs) and the
# variables CORE_PREFIX, CORE_LIBDIR, CORE_DATADIR.

set(CORE_DEB_VERSION "29.0.2+dfsg-1")
set(CORE_DSC "obs-studio_${CORE_DEB_VERSION}.dsc")
set(CORE_DSC_SHA256
    "7692ceb8631b32dc1603789e7ce3043597735ed454d42206308dd14b330e4202")

set(CORE_TOP "${CMAKE_BINARY_DIR}/_core")
set(CORE_PREFIX "${CORE_TOP}/prefix")
set(CORE_LIBDIR "${CORE_PREFIX}/lib")
set(CORE_DATADIR "${CORE_PREFIX}/share/obs/libobs")
set(CORE_SRC "${CORE_TOP}/src")
set(CORE_BUILD "${CORE_TOP}/build")
set(CORE_OURS "${PROJECT_SOURCE_DIR}/libobs")

# The download is verified against the pinned .dsc checksum (and dpkg-source
# verifies the tarballs against the .dsc), so it can be shared between trees.
if(DEFINED ENV{XDG_CACHE_HOME})
  set(_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(_cache "$ENV{HOME}/.cache")
endif()
set(CORE_DL "${_cache}/pavok/debian-src/obs-studio-${CORE_DEB_VERSION}")

# --- inputs of the stamp ---------------------------------------------------
file(GLOB _core_new_files CONFIGURE_DEPENDS "${CORE_OURS}/*.c"
     "${CORE_OURS}/*.h")
# Our platform layers that are compiled into the core, copied beside its
# files like them.
set(CORE_LAYERS "${PROJECT_SOURCE_DIR}/platform/registry"
                "${PROJECT_SOURCE_DIR}/platform/winlist")
foreach(_layer IN LISTS CORE_LAYERS)
  file(GLOB _layer_files CONFIGURE_DEPENDS "${_layer}/*.c" "${_layer}/*.h")
  list(APPEND _core_new_files ${_layer_files})
endforeach()
file(STRINGS "${CORE_OURS}/patches/series" _core_series REGEX "^[^#]")
set(_core_patches "")
foreach(_p IN LISTS _core_series)
  string(STRIP "${_p}" _p)
  if(_p)
    list(APPEND _core_patches "${CORE_OURS}/patches/${_p}")
  endif()
endforeach()
set_property(
  DIRECTORY
  APPEND
  PROPERTY CMAKE_CONFIGURE_DEPENDS "${CORE_OURS}/patches/series"
           ${_core_patches} ${_core_new_files} "${CMAKE_CURRENT_LIST_FILE}")

# The core is optimised and instrumented like the AddressSanitizer tree that
# loads it. The ThreadSanitizer tree loads a plain core: the sanitizer's
# run time intercepts the pthread calls the core makes, so our code's
# synchronisation through it is still seen, and races inside the core itself
# (not ours to mend) are not reported from code without instrumentation.
set(CORE_C_FLAGS "-g")
set(CORE_OPT_FLAGS "-O2 -g -DNDEBUG")
if(PAVOK_SANITIZE_FLAGS AND NOT PAVOK_SANITIZE STREQUAL "thread")
  set(CORE_C_FLAGS "${PAVOK_SANITIZE_FLAGS}")
  set(CORE_OPT_FLAGS "${PAVOK_SANITIZE_OPT_FLAGS}")
endif()
set(_core_cmake_args
    -G Ninja
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=${CORE_OPT_FLAGS}"
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${CORE_OPT_FLAGS}"
    "-DCMAKE_C_COMPILER_LAUNCHER=${PAVOK_COMPILER_LAUNCHER}"
    "-DCMAKE_CXX_COMPILER_LAUNCHER=${PAVOK_COMPILER_LAUNCHER}"
    "-DCMAKE_INSTALL_PREFIX=${CORE_PREFIX}"
    "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
    "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
    "-DCMAKE_C_FLAGS=${CORE_C_FLAGS}"
    "-DCMAKE_CXX_FLAGS=${CORE_C_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${CORE_C_FLAGS} ${PAVOK_LINKER_FLAGS}"
    "-DCMAKE_MODULE_LINKER_FLAGS=${CORE_C_FLAGS} ${PAVOK_LINKER_FLAGS}"
    -DOBS_VERSION_OVERRIDE=29.0.2
    -DENABLE_UI=OFF
    -DENABLE_SCRIPTING=OFF
    -DENABLE_PLUGINS=OFF
    -DENABLE_WAYLAND=OFF
    -DENABLE_PULSEAUDIO=OFF)

execute_process(
  COMMAND
    dpkg-query -W -f=\${Package}=\${Version}\\n libavcodec-dev libavformat-dev
    libavutil-dev libswscale-dev libswresample-dev libcurl4-openssl-dev
    libjansson-dev libsimde-dev zlib1g-dev libx11-dev libxcb1-dev libgl-dev
    libopengl-dev libegl-dev gcc
  OUTPUT_VARIABLE _core_pkg_versions
  ERROR_QUIET)

set(_core_stamp_text
    "${CORE_DSC_SHA256}\n${_core_cmake_args}\n${_core_pkg_versions}\n")
foreach(_f IN LISTS _core_patches _core_new_files)
  file(SHA256 "${_f}" _h)
  string(APPEND _core_stamp_text "${_f}=${_h}\n")
endforeach()
file(SHA256 "${CMAKE_CURRENT_LIST_FILE}" _h)
string(APPEND _core_stamp_text "build=${_h}\n")
string(SHA256 _core_stamp "${_core_stamp_text}")

set(_core_stamp_file "${CORE_TOP}/stamp")
set(_core_old_stamp "")
if(EXISTS "${_core_stamp_file}" AND EXISTS "${CORE_LIBDIR}/libcore.so")
  file(READ "${_core_stamp_file}" _core_old_stamp)
endif()

function(_core_run what)
  execute_process(
    COMMAND ${ARGN}
    RESULT_VARIABLE _rc
    OUTPUT_VARIABLE _out
    ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "core: ${what} failed (${_rc}):\n${_out}")
  endif()
endfunction()

if(NOT _core_old_stamp STREQUAL _core_stamp)
  message(STATUS "core: building libobs ${CORE_DEB_VERSION} with our changes "
                 "(minutes the first time; later only what changed)")
  file(REMOVE "${_core_stamp_file}")

  # 1. Debian's source package, checksum pinned.
  set(_dsc "${CORE_DL}/${CORE_DSC}")
  set(_dsc_ok FALSE)
  if(EXISTS "${_dsc}")
    file(SHA256 "${_dsc}" _h)
    if(_h STREQUAL CORE_DSC_SHA256)
      set(_dsc_ok TRUE)
    endif()
  endif()
  if(NOT _dsc_ok)
    file(REMOVE_RECURSE "${CORE_DL}")
    file(MAKE_DIRECTORY "${CORE_DL}")
    _core_run("apt-get source (run scripts/setup.sh first)" sh -c
              "cd '${CORE_DL}' && apt-get source --download-only obs-studio=${CORE_DEB_VERSION}")
    file(SHA256 "${_dsc}" _h)
    if(NOT _h STREQUAL CORE_DSC_SHA256)
      message(FATAL_ERROR "core: ${CORE_DSC} has checksum ${_h}, "
                          "expected ${CORE_DSC_SHA256}")
    endif()
  endif()

  # 2. A fresh patched tree in a staging folder ...
  set(_stage "${CORE_TOP}/stage")
  file(REMOVE_RECURSE "${_stage}")
  file(MAKE_DIRECTORY "${CORE_TOP}")
  _core_run("dpkg-source -x" dpkg-source --no-copy -x "${_dsc}" "${_stage}")
  foreach(_p IN LISTS _core_patches)
    get_filename_component(_n "${_p}" NAME)
    execute_process(
      COMMAND patch -p1 --fuzz=0 --forward --no-backup-if-mismatch -i "${_p}"
      WORKING_DIRECTORY "${_stage}"
      RESULT_VARIABLE _rc
      OUTPUT_VARIABLE _out
      ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "core: patch ${_n} does not apply:\n${_out}")
    endif()
  endforeach()
  foreach(_f IN LISTS _core_new_files)
    file(COPY "${_f}" DESTINATION "${_stage}/libobs")
  endforeach()

  # ... synchronised into the working tree by content, so that files that did
  # not change keep their times and ninja rebuilds only what did.
  file(MAKE_DIRECTORY "${CORE_SRC}")
  _core_run("rsync" rsync -a --checksum --delete "${_stage}/" "${CORE_SRC}/")
  file(REMOVE_RECURSE "${_stage}")

  # 3. Configure (once per build tree), build the two targets, install each
  # subdirectory (a top-level install fails on the unbuilt front-end API).
  set(_args_file "${CORE_TOP}/cmake-args")
  set(_old_args "")
  if(EXISTS "${_args_file}")
    file(READ "${_args_file}" _old_args)
  endif()
  if(NOT EXISTS "${CORE_BUILD}/build.ninja" OR NOT _old_args STREQUAL
                                                "${_core_cmake_args}")
    file(REMOVE_RECURSE "${CORE_BUILD}")
    _core_run("configure" ${CMAKE_COMMAND} -S "${CORE_SRC}" -B "${CORE_BUILD}"
              ${_core_cmake_args})
    file(WRITE "${_args_file}" "${_core_cmake_args}")
  endif()
  # Minutes on a cold machine: the build's progress is shown as it goes
  # (its output is not captured), its lines kept in a log.
  set(_build_log "${CORE_TOP}/build.log")
  execute_process(
    COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/core_build_progress.sh"
            "${_build_log}" ${CMAKE_COMMAND} --build "${CORE_BUILD}" --target
            libobs libobs-opengl RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "core: build failed (${_rc}); its log: ${_build_log}")
  endif()
  file(REMOVE_RECURSE "${CORE_PREFIX}")
  foreach(_d libobs libobs-opengl deps/glad)
    _core_run("install ${_d}" ${CMAKE_COMMAND} --install "${CORE_BUILD}/${_d}")
  endforeach()

  # Without libopengl/libegl the build succeeds but the graphics module fails
  # to load at run time; catch that here rather than in every test.
  execute_process(
    COMMAND nm -D "${CORE_LIBDIR}/libobsglad.so"
    OUTPUT_VARIABLE _syms
    ERROR_QUIET)
  if(NOT _syms MATCHES "gladLoadEGL")
    message(FATAL_ERROR "core: libobsglad lacks EGL (libegl-dev missing?)")
  endif()

  file(WRITE "${_core_stamp_file}" "${_core_stamp}")
endif()

find_package(libobs 29 REQUIRED CONFIG PATHS "${CORE_PREFIX}" NO_DEFAULT_PATH)
add_library(core INTERFACE)
target_link_libraries(core INTERFACE OBS::libobs)
