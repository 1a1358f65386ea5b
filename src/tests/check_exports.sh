#!/bin/sh
# The defined dynamic symbols of a shared object are exactly the names given
# (mangled; functions, or the type information and virtual tables of the
# exported classes), nothing more.
#   check_exports.sh SHARED-OBJECT NAME...
set -u
so=$1
shift
out=$(nm -D --defined-only "$so") || exit 1
failed=0
for name in "$@"; do
	# Type information and virtual tables are weak objects (V) under GCC
	# and initialised data (D) under clang.
	if ! printf '%s\n' "$out" | grep -q " [TDVR] $name\$"; then
		echo "$name is missing from the exports of $so"
		failed=1
	fi
done
extra=$(printf '%s\n' "$out" | awk '{print $NF}' | grep -v '^$' | sort -u)
for name in "$@"; do
	extra=$(printf '%s\n' "$extra" | grep -vx "$name")
done
if [ -n "$extra" ]; then
	echo "exported beyond the interface by $so:"
	printf '%s\n' "$extra"
	failed=1
fi
if [ $failed -ne 0 ]; then
	echo "0 passed, 1 failed"
	exit 1
fi
echo "1 passed, 0 failed"
