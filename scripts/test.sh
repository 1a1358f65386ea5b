#!/usr/bin/env bash
# Builds everything (the core included) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; then builds the tests
# labelled tsan with ThreadSanitizer and runs them.
#   scripts/test.sh                     all tests
#   scripts/test.sh -R KeyedCallbacks   extra arguments go to ctest (ASan tree only)
#   PAVOK_JOBS=3 scripts/test.sh        fewer build and test jobs (shared machines)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
asan=${PAVOK_BUILD_DIR:-$top/build/asan}
tsan=${PAVOK_TSAN_BUILD_DIR:-$top/build/tsan}
jobs=${PAVOK_JOBS:-$(nproc)}

bash "$top/scripts/setup.sh"

cmake -S "$top" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DPAVOK_SANITIZE=address -DPAVOK_TESTS=ON
cmake --build "$asan" -j "$jobs"
ctest --test-dir "$asan" -j "$jobs" --output-on-failure --timeout 600 "$@"

if [ $# -eq 0 ]; then
	cmake -S "$top" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPAVOK_SANITIZE=thread -DPAVOK_TESTS=ON
	cmake --build "$tsan" -j "$jobs" --target pavok_tsan_tests
	ctest --test-dir "$tsan" -j "$jobs" -L tsan --output-on-failure --timeout 600
fi
