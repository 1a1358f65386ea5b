#!/usr/bin/env bash
# The phone-capture demo: the core headless with the phone-capture source,
# and ffmpeg standing in for a phone that publishes a test picture and a
# tone over loopback. Prints the state codes the source writes to the host,
# writes PNG snapshots of the composited picture and ends with the frames
# received, the picture size and the time to the first picture.
#   scripts/demo.sh                          a few seconds with the stand-in phone
#   scripts/demo.sh --wait [-t 60]           wait for a real phone on 127.0.0.1:1935
#   scripts/demo.sh --reverse ADDR:PORT      point the reverse connection there
#   scripts/demo.sh -v                       with the core's log
#   scripts/demo.sh --effects [-t 5]         the face-effects road: ffmpeg-made
#                                            pictures smoothed and graded by the
#                                            effects filter; before and after
#                                            snapshots, frames processed, mean
#                                            delay and the noise ratio
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${PAVOK_DEMO_BUILD_DIR:-$top/build/release}
out=${PAVOK_DEMO_OUT:-$build/demo-snapshots}

bash "$top/scripts/setup.sh"

targets=(demo_host)
for arg in "$@"; do
	# The effects road loads the SDK's plug-in, which the default demo
	# does not need.
	[ "$arg" = --effects ] && targets+=(glimr_sdk pavok-glimr)
done

mkdir -p "$build"
log="$build/demo-build.log"
if ! { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DPAVOK_SANITIZE=OFF -DPAVOK_TESTS=OFF &&
	cmake --build "$build" --target "${targets[@]}"; } >"$log" 2>&1; then
	tail -n 40 "$log" >&2
	echo "demo: build failed (whole log: $log)" >&2
	exit 1
fi

rm -rf "$out"
mkdir -p "$out"
status=0
"$build/bin/demo_host" --out "$out" "$@" || status=$?
if ls "$out"/snapshot-*.png >/dev/null 2>&1; then
	echo "snapshots of the composited picture: $out/snapshot-*.png"
fi
if [ -f "$out/effects-after.png" ]; then
	echo "before and after the effects filter: $out/effects-before.png, $out/effects-after.png"
fi
exit $status
