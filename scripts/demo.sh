#!/usr/bin/env bash
# Runs the demo host: the core headless, with what it composited printed.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PAVOK_DEMO_BUILD_DIR:-$top/build/release}

bash "$top/scripts/setup.sh"

mkdir -p "$build"
log="$build/demo-build.log"
if ! { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DPAVOK_SANITIZE=OFF -DPAVOK_TESTS=OFF &&
	cmake --build "$build" --target demo_host; } >"$log" 2>&1; then
	tail -n 40 "$log" >&2
	echo "demo: build failed (whole log: $log)" >&2
	exit 1
fi

exec "$build/bin/demo_host" "$@"
