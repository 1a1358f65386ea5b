#!/bin/sh
# The library's names (the audio/video SDK has its own RTMP library with the
# same ones) must not leave the shared object that links it.
set -u
so=$1
out=$(nm -D --defined-only "$so") || exit 1
if ! printf '%s\n' "$out" | grep -q ' T librtmp_export_probe$'; then
	echo "the probe's own export is missing from $so"
	exit 1
fi
leaked=$(printf '%s\n' "$out" | grep -E ' (RTMP|AMF|HandShake|Handle[A-Z]|ReadN|WriteN|RebackN)')
if [ -n "$leaked" ]; then
	echo "library symbols exported from $so:"
	printf '%s\n' "$leaked"
	exit 1
fi
echo "1 passed, 0 failed"
