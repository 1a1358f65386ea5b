#!/usr/bin/env bash
# Builds the benchmarks without sanitizers, in a Release tree of their own
# (build/bench: the demo's RelWithDebInfo tree in build/release is left
# alone), and runs them. Each prints the median and range of repeated runs.
#   scripts/bench.sh [NAME-PATTERN]
# PAVOK_BENCH_BUILD_DIR chooses another tree; CMAKE_BUILD_PARALLEL_LEVEL
# bounds the build's jobs.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PAVOK_BENCH_BUILD_DIR:-$top/build/bench}
pattern=${1:-}

bash "$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
	-DPAVOK_SANITIZE=OFF -DPAVOK_TESTS=OFF >/dev/null
cmake --build "$build" --target pavok_benches

# Benchmarks start the python peers (harness/peers/python) as tests do.
export PYTHONPATH="$top/harness/peers/python${PYTHONPATH:+:$PYTHONPATH}"

shopt -s nullglob
for b in "$build"/bench/*; do
	[ -f "$b" ] && [ -x "$b" ] || continue
	[ -z "$pattern" ] || [[ "$(basename "$b")" == *$pattern* ]] || continue
	echo "== $(basename "$b")"
	"$b"
done
