#!/usr/bin/env bash
# Builds everything (the core included) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, and checks that every fuzz
# target was linked there; then builds the tests labelled tsan with
# ThreadSanitizer (clang too), beside the ASan tests, and runs them. Ends
# with the wall and CPU time of each phase. (clang compiles the sanitized
# trees in about two thirds of gcc's time; scripts/fuzz.sh keeps a tree of
# its own for fuzzing.)
#   scripts/test.sh                     all tests
#   scripts/test.sh -R KeyedCallbacks   extra arguments go to ctest (ASan tree only)
#   scripts/test.sh -L rtcpeer          one subsystem's tests
# Given -L/-LE/-R/-E/-I, it builds only the programs and libraries the
# selected tests run (what they load or start comes with them), not
# everything; before a program's first build its suites are not known, so
# a -R or -E that unbuilt programs might match builds everything, as does a
# selection that matches no test.
#   PAVOK_JOBS=3 scripts/test.sh        fewer build and test jobs (shared machines)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
asan=${PAVOK_BUILD_DIR:-$top/build/asan}
tsan=${PAVOK_TSAN_BUILD_DIR:-$top/build/tsan}
jobs=${PAVOK_JOBS:-$(nproc)}
export PAVOK_JOBS=$jobs

# --- phase times -------------------------------------------------------------
# CPU time is that of every process the phase waited for (user + system), as
# bash's `times` counts the children of this shell: it must run in this
# shell, not in a command substitution's subshell, so it writes to a file.
phase_report=()
times_file=$(mktemp)
cpu_seconds() {
	times >"$times_file"
	tail -n 1 "$times_file" | awk '{
		s = 0
		for (i = 1; i <= 2; i++) {
			split($i, t, "m"); sub("s", "", t[2]); s += t[1] * 60 + t[2]
		}
		printf "%.1f\n", s
	}'
}
phase() {
	local name=$1
	shift
	local w0 w1 c0 c1 rc=0
	w0=$(date +%s.%N)
	cpu_seconds >"$times_file.c0"
	"$@" || rc=$?
	w1=$(date +%s.%N)
	cpu_seconds >"$times_file.c1"
	c0=$(cat "$times_file.c0")
	c1=$(cat "$times_file.c1")
	phase_report+=("$(awk -v n="$name" -v w0="$w0" -v w1="$w1" \
		-v c0="$c0" -v c1="$c1" -v rc="$rc" 'BEGIN {
			printf "%-14s %8.1f s wall %8.1f s CPU%s", n, w1 - w0, c1 - c0,
				rc ? "  (failed)" : ""
		}')")
	return "$rc"
}
print_phases() {
	[ ${#phase_report[@]} -gt 0 ] || return 0
	echo
	echo "== phase times ($jobs jobs, $(nproc) processors usable)"
	printf '%s\n' "${phase_report[@]}"
	if command -v ccache >/dev/null; then
		echo "ccache, this run:"
		ccache --show-stats 2>/dev/null | grep -E '^ *(Hits|Misses|Cache size)' || true
	fi
}
# --- the ThreadSanitizer tree, built in the background ------------------------
tsan_pid=
tsan_log=$(dirname "$tsan")/tsan-build.log
kill_tree() {
	local child
	for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
	kill "$1" 2>/dev/null || true
}
start_tsan_tree() {
	mkdir -p "$(dirname "$tsan_log")"
	(
		renice -n 10 -p "$BASHPID" >/dev/null
		w0=$(date +%s.%N)
		configure_clang "$tsan" -DPAVOK_SANITIZE=thread
		w1=$(date +%s.%N)
		cmake --build "$tsan" -j "$jobs" --target pavok_tsan_tests
		w2=$(date +%s.%N)
		awk -v w0="$w0" -v w1="$w1" -v w2="$w2" 'BEGIN {
			printf "%-14s %8.1f s wall  (beside asan-tests)\n", "tsan-configure", w1 - w0
			printf "%-14s %8.1f s wall  (beside asan-tests)\n", "tsan-build", w2 - w1
		}' >"$tsan_log.times"
	) >"$tsan_log" 2>&1 &
	tsan_pid=$!
}
wait_tsan_tree() {
	local rc=0
	wait "$tsan_pid" || rc=$?
	tsan_pid=
	if [ "$rc" -ne 0 ]; then
		echo "test: the ThreadSanitizer tree failed to configure or build; the end of $tsan_log:" >&2
		tail -n 60 "$tsan_log" >&2
		return "$rc"
	fi
	while read -r line; do phase_report+=("$line"); done <"$tsan_log.times"
}
trap '[ -z "$tsan_pid" ] || kill_tree "$tsan_pid"; print_phases; rm -f "$times_file" "$times_file".c?' EXIT

# --- the trees ---------------------------------------------------------------
configure() {
	local dir=$1
	shift
	cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPAVOK_TESTS=ON -DPAVOK_WERROR=ON "$@"
}

# Both sanitizer trees are clang's: a tree made before with another
# compiler is made anew (CMake cannot change a tree's compiler).
configure_clang() {
	local dir=$1
	if [ -f "$dir/CMakeCache.txt" ] &&
		! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$dir/CMakeCache.txt"; then
		echo "test: $dir was configured with another compiler; making it anew with clang"
		rm -rf "$dir"
	fi
	configure "$@" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
}

check_fuzzers() {
	local dir=$1 line name missing=0 count=0
	while read -r _ name _; do
		count=$((count + 1))
		[ -x "$dir/bin/$name" ] || { echo "test: fuzz target $name was not built" >&2; missing=1; }
	done < <(grep '^fuzzer ' "$dir/fuzzers.txt" 2>/dev/null || true)
	if [ "$count" -eq 0 ]; then
		echo "test: no fuzz targets listed in $dir/fuzzers.txt" >&2
		return 1
	fi
	[ "$missing" -eq 0 ] && echo "test: $count fuzz targets built"
}

# Sets build_targets to what the tests that these ctest arguments select
# need, from the build tree's test-targets.txt (cmake/Testing.cmake); leaves
# it empty (build everything) when the arguments select no test by label or
# name, or when what they select cannot be known before a build.
select_targets() {
	local dir=$1 line
	shift
	[ -f "$dir/test-targets.txt" ] || return 0
	while IFS= read -r line; do
		case $line in
		target\ *) build_targets+=("${line#target }") ;;
		nothing) build_nothing=1 ;;
		*) echo "test: $line" ;;
		esac
	done < <(python3 - "$dir" "$@" <<'PY'
import json, re, subprocess, sys

tree, args = sys.argv[1], sys.argv[2:]
# ctest's options that pick tests by name, and those that pick any way.
NAME = {"-R", "--tests-regex", "-E", "--exclude-regex", "-I", "--tests-information"}
LABEL = {"-L", "--label-regex", "-LE", "--label-exclude"}

def option(arg):
    return arg.split("=", 1)[0] if arg.startswith("--") else arg

if not any(option(a) in NAME | LABEL for a in args):
    sys.exit(0)
without_names, skip = [], False
for arg in args:
    if skip:
        skip = False
    elif option(arg) in NAME:
        skip = "=" not in arg
    else:
        without_names.append(arg)

def selected(ctest_args):
    out = subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"] + ctest_args,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out).get("tests", [])

tests = selected(args)
if not tests:
    print("no test matches the selection yet: building everything (a program lists its "
          "suites once built)")
    sys.exit(0)
if without_names != args:
    names = {t["name"] for t in tests}
    unbuilt = [t["name"] for t in selected(without_names)
               if t["name"].endswith("_NOT_BUILT") and t["name"] not in names]
    if unbuilt:
        print(f"{len(unbuilt)} test programs are not built yet, so their suites are not "
              "known to match or not: building everything")
        sys.exit(0)

files, needs = {}, {}
with open(f"{tree}/test-targets.txt") as manifest:
    for line in manifest:
        kind, name, *rest = line.split()
        if kind == "file" and rest:
            files[name] = rest[0]
        elif kind == "test":
            needs[name] = rest
paths = re.compile("|".join(re.escape(p) for p in sorted(files.values(), key=len, reverse=True))
                   + r"(?![\w.+-])")
by_path = {p: t for t, p in files.items()}
wanted = set()
for test in tests:
    name = test["name"]
    wanted.update(t for t in needs.get(name, []) if t in files)
    if name.endswith("_NOT_BUILT") and name[: -len("_NOT_BUILT")] in files:
        wanted.add(name[: -len("_NOT_BUILT")])
    words = list(test.get("command", []))
    for prop in test.get("properties", []):
        if prop.get("name") == "ENVIRONMENT":
            words += prop.get("value", [])
    for word in words:
        wanted.update(by_path[m.group(0)] for m in paths.finditer(word))
print(f"{len(tests)} tests selected; building {len(wanted)} targets for them")
for target in sorted(wanted):
    print("target", target)
if not wanted:
    print("nothing")
PY
	)
}

phase setup bash "$top/scripts/setup.sh"
# The hit rate printed at the end is this run's.
! command -v ccache >/dev/null || ccache --zero-stats >/dev/null
phase format bash "$top/scripts/format-check.sh"

# Configuring builds the core (once per tree; then only when its inputs change).
phase asan-configure configure_clang "$asan" -DPAVOK_SANITIZE=address
build_targets=()
build_nothing=
[ $# -eq 0 ] || select_targets "$asan" "$@"
[ -n "$build_nothing" ] ||
	phase asan-build cmake --build "$asan" -j "$jobs" ${build_targets[@]+--target "${build_targets[@]}"}
# The ThreadSanitizer tree is configured and built beside the ASan tests,
# which mostly wait on servers, peers and X: on two cores that hides most
# of its build. It runs at a lower priority, so the tests keep the
# processors they ask for, and writes to a log of its own.
[ $# -gt 0 ] || start_tsan_tree
phase asan-tests ctest --test-dir "$asan" -j "$jobs" --output-on-failure --timeout 600 "$@"

if [ $# -eq 0 ]; then
	phase tsan-build-rest wait_tsan_tree
	phase tsan-tests ctest --test-dir "$tsan" -j "$jobs" -L tsan --output-on-failure --timeout 600
	# The fuzz targets come from the ASan tree's own objects (built above,
	# not run): a change that breaks one fails here.
	phase fuzz-check check_fuzzers "$asan"
fi
