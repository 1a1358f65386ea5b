#!/bin/sh
# The host the guide shows is, line for line, the file the tests build and
# run: the first ```cpp block of the guide that opens with the file's first
# line.
#   guide_shows_host.sh GUIDE HOST-SOURCE
set -u
guide=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
first=$(head -n 1 "$source")
awk -v first="$first" '
	/^```cpp$/ { inside = 1; lines = 0; next }
	inside && /^```$/ {
		inside = 0
		if (lines > 0 && block[1] == first) {
			for (i = 1; i <= lines; i++) print block[i]
			exit
		}
		next
	}
	inside { block[++lines] = $0 }
' "$guide" >"$work/shown.cpp"
if diff -u "$source" "$work/shown.cpp"; then
	echo "1 passed, 0 failed"
else
	echo "the host in $guide differs from $source (above)"
	echo "0 passed, 1 failed"
	exit 1
fi
