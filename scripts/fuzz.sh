#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan) and runs each for
# a while, growing its corpus in a scratch folder; new inputs that matter can
# be copied into the target's corpus folder in the tree.
#   scripts/fuzz.sh [SECONDS] [NAME-PATTERN]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PAVOK_FUZZ_BUILD_DIR:-$top/build/fuzz}
secs=${1:-60}
pattern=${2:-}

bash "$top/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVOK_SANITIZE=address \
	-DPAVOK_FUZZ=ON -DPAVOK_TESTS=OFF >/dev/null
cmake --build "$build"

grep -h '^fuzzer ' "$build"/fuzzers.txt 2>/dev/null | while read -r _ name corpus; do
	[ -z "$pattern" ] || [[ "$name" == *$pattern* ]] || continue
	work="$build/corpus/$name"
	mkdir -p "$work"
	echo "== $name ($secs s)"
	"$build/bin/$name" -max_total_time="$secs" -print_final_stats=1 \
		"$work" "$corpus"
done
