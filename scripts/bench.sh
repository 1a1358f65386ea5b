#!/usr/bin/env bash
# Builds the benchmarks without sanitizers and runs them.
#   scripts/bench.sh [NAME-PATTERN]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PAVOK_BENCH_BUILD_DIR:-$top/build/release}
pattern=${1:-}

bash "$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
	-DPAVOK_SANITIZE=OFF -DPAVOK_TESTS=OFF >/dev/null
cmake --build "$build"

shopt -s nullglob
for b in "$build"/bench/*; do
	[ -f "$b" ] && [ -x "$b" ] || continue
	[ -z "$pattern" ] || [[ "$(basename "$b")" == *$pattern* ]] || continue
	echo "== $(basename "$b")"
	"$b"
done
