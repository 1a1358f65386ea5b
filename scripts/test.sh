#!/usr/bin/env bash
# Builds everything (the core included) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test.
#   scripts/test.sh                 all tests
#   scripts/test.sh -R KeyedCallbacks   extra arguments go to ctest
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PAVOK_BUILD_DIR:-$top/build/asan}

bash "$top/scripts/setup.sh"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DPAVOK_SANITIZE=ON -DPAVOK_TESTS=ON
cmake --build "$build"

jobs=$(nproc)
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "$@"
