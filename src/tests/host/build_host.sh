#!/bin/sh
# Builds the minimal host as a customer would, against the public headers
# alone, links it with -lbrindo from the tree's lib/ folder and runs it.
#   build_host.sh CXX INCLUDE-DIR LIB-DIR HOST-SOURCE [EXTRA-FLAGS...]
set -eu
cxx=$1 include=$2 lib=$3 source=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cxx" -std=c++17 -Wall -Wextra -Werror "$@" -I "$include" "$source" -o "$work/host" \
	-L "$lib" -lbrindo -Wl,-rpath,"$lib"
if "$work/host"; then
	echo "1 passed, 0 failed"
else
	echo "host exited with $?"
	echo "0 passed, 1 failed"
	exit 1
fi
