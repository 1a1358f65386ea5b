#!/usr/bin/env bash
# Builds the tree with clang (ASan and UBSan, libFuzzer coverage) and runs
# each libFuzzer target for a while, growing its corpus in a scratch folder;
# new inputs that matter can be copied into the target's corpus folder in the
# tree.
#   scripts/fuzz.sh [SECONDS] [NAME-PATTERN]   build, then fuzz (60 s each)
#   scripts/fuzz.sh --build-only               build the fuzz targets only (what
#                                              CI runs), and check that each was made
#   PAVOK_JOBS=3 scripts/fuzz.sh ...           fewer build jobs (shared machines)
# Every fuzz target is built before any runs; a build error stops the script.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PAVOK_FUZZ_BUILD_DIR:-$top/build/fuzz}
jobs=${PAVOK_JOBS:-$(nproc)}

build_only=0
if [ "${1:-}" = "--build-only" ]; then
	build_only=1
	shift
fi
secs=${1:-60}
pattern=${2:-}

bash "$top/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVOK_SANITIZE=address \
	-DPAVOK_FUZZ=ON -DPAVOK_TESTS=OFF -DPAVOK_WERROR=ON >/dev/null

# fuzzers.txt lists what configure registered; an empty list means the tree
# was not configured for fuzzing (another compiler), which is an error here.
mapfile -t fuzzers < <(grep -h '^fuzzer ' "$build/fuzzers.txt" 2>/dev/null || true)
if [ ${#fuzzers[@]} -eq 0 ]; then
	echo "fuzz: no fuzz targets in $build/fuzzers.txt" >&2
	exit 1
fi
# Only the fuzz targets and what they link: the rest of the tree is the
# ASan tree's business.
targets=()
for line in "${fuzzers[@]}"; do
	read -r _ name _ <<<"$line"
	targets+=("$name")
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
for line in "${fuzzers[@]}"; do
	read -r _ name _ <<<"$line"
	if [ ! -x "$build/bin/$name" ]; then
		echo "fuzz: $name was not built" >&2
		exit 1
	fi
done
if [ $build_only -eq 1 ]; then
	echo "fuzz: ${#fuzzers[@]} fuzz targets built in $build"
	exit 0
fi

# The tests' undefined-behaviour options: every report stops the target,
# except those of libraries not ours that the suppressions name.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$top/cmake/ubsan-suppressions.txt}"
for line in "${fuzzers[@]}"; do
	read -r _ name corpus max_len <<<"$line"
	[ -z "$pattern" ] || [[ "$name" == *$pattern* ]] || continue
	work="$build/corpus/$name"
	mkdir -p "$work"
	# A target registered with MAX_LEN gets inputs up to that length.
	limits=()
	[ -z "$max_len" ] || limits=(-max_len="$max_len")
	echo "== $name ($secs s)"
	"$build/bin/$name" -max_total_time="$secs" -print_final_stats=1 "${limits[@]}" \
		"$work" "$corpus"
done
