#!/bin/sh
# The library's names (the audio/video SDK has its own RTMP library with the
# same ones) must not leave a shared object that links it; the names given
# after the shared object must.
#   check_exports.sh SHARED-OBJECT EXPECTED-EXPORT...
set -u
so=$1
shift
out=$(nm -D --defined-only "$so") || exit 1
for name in "$@"; do
	if ! printf '%s\n' "$out" | grep -q " T $name\$"; then
		echo "$name is missing from the exports of $so"
		exit 1
	fi
done
leaked=$(printf '%s\n' "$out" | grep -E ' (RTMP|AMF|HandShake|Handle[A-Z]|ReadN|WriteN|RebackN|flv_|packet_queue|annexb|rtmp)')
if [ -n "$leaked" ]; then
	echo "library symbols exported from $so:"
	printf '%s\n' "$leaked"
	exit 1
fi
echo "1 passed, 0 failed"
