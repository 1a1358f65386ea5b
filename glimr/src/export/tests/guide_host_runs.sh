#!/bin/sh
# The host program of the SDK's guide, built and run as a host writer would:
# the first ```cpp block of the guide, compiled with the guide's include and
# link line against the built library, run over the SDK's resources (one
# picture comes back, graded by the lookup image) and over a folder that is
# not a resource root (the start-up fails with the line the guide shows).
#   guide_host_runs.sh SOURCE-TREE LIBRARY-FOLDER COMPILER [FLAG...]
# The flags are the tree's sanitizer flags, which a program linking an
# instrumented library needs too.
set -u
tree=$1 lib=$2 cxx=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
	echo "FAILED: $*"
	failed=$((failed + 1))
}

awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' \
	"$tree/glimr/README.md" >"$work/glimr_host.cc"
if ! [ -s "$work/glimr_host.cc" ]; then
	echo "FAILED: the guide shows no program"
	exit 1
fi
if ! "$cxx" -std=c++17 -Wall -Wextra -Werror "$@" \
	-I "$tree/glimr/src/export" -I "$tree/glimr/vocabulary" \
	"$work/glimr_host.cc" -o "$work/glimr_host" \
	-L "$lib" -lglimr_sdk -Wl,-rpath,"$lib"; then
	echo "FAILED: the guide's program does not build"
	exit 1
fi

# Over the SDK's resources: one picture, its pixel inverted by the lookup
# (B 0x20 G 0x80 R 0xe0 becomes 223, 127, 31, within a level or two).
"$work/glimr_host" "$tree/glimr/resources/" >"$work/out" 2>"$work/err"
status=$?
[ $status -eq 0 ] || fail "over the resources: exit status $status"
[ -s "$work/err" ] && fail "over the resources: standard error is not empty: $(cat "$work/err")"
if ! awk '
	function near(value, want) { return value >= want - 2 && value <= want + 2 }
	NR == 1 && $1 == "picture" && $2 == "1:" && $3 == "640x360," &&
		near($7, 223) && near($9, 127) && near($11, 31) && $13 == 255 { good = 1 }
	END { exit !(good && NR == 1) }' "$work/out"; then
	fail "over the resources: the picture line: $(cat "$work/out")"
fi

# Over a folder that is not a resource root: exit status 1, one line of the
# SDK's naming the root on standard error (no log delegate, no debug
# switch), then the program's own.
unset PAVOK_DEBUG_OUTPUT
mkdir "$work/not-a-root"
"$work/glimr_host" "$work/not-a-root/" >"$work/out" 2>"$work/err"
status=$?
[ $status -eq 1 ] || fail "over a wrong root: exit status $status, not 1"
[ -s "$work/out" ] && fail "over a wrong root: a picture came: $(cat "$work/out")"
want="]cannot start: the resource root \"$work/not-a-root/\" has no shaders/glsl/vs_yuv2rgb.bin (nor .wmc); set the root to the SDK's resources folder"
if ! awk -v want="$want" '
	NR == 1 && /^[0-9-]+ [0-9:.]+ Quillon\[Error\]\[/ && substr($0, length($0) - length(want) + 1) == want { line1 = 1 }
	NR == 2 && $0 == "the effects SDK did not start" { line2 = 1 }
	END { exit !(line1 && line2 && NR == 2) }' "$work/err"; then
	fail "over a wrong root: standard error: $(cat "$work/err")"
fi

if [ $failed -ne 0 ]; then
	echo "$failed failed"
	exit 1
fi
echo "2 passed, 0 failed"
