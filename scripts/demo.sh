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
sdk=1
host_args=()
for arg in "$@"; do
	# The effects road loads the SDK's plug-in, which the default demo
	# does not need.
	# The SDK step follows the phone-capture road only.
	if [ "$arg" = --effects ]; then
		targets+=(glimr_sdk pavok-glimr)
		sdk=0
	fi
	if [ "$arg" = --no-sdk ]; then
		sdk=0
		continue
	fi
	host_args+=("$arg")
done
if [ $sdk -eq 1 ]; then
	targets+=(brindo quor_standin audiohook_standin brindo_host)
fi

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
"$build/bin/demo_host" --out "$out" "${host_args[@]}" || status=$?
if ls "$out"/snapshot-*.png >/dev/null 2>&1; then
	echo "snapshots of the composited picture: $out/snapshot-*.png"
fi
if [ -f "$out/effects-after.png" ]; then
	echo "before and after the effects filter: $out/effects-before.png, $out/effects-after.png"
fi
[ $sdk -eq 1 ] || exit $status

# The SDK step: publish through the SDK into nginx, play it back through it.
work=$(mktemp -d)
nginx_pid=
finish() {
	if [ -n "$nginx_pid" ]; then
		kill "$nginx_pid" 2>/dev/null || true
		wait "$nginx_pid" 2>/dev/null || true
	fi
	rm -rf "$work"
}
trap finish EXIT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
	echo "daemon off; master_process on; worker_processes 1;"
	echo "pid $work/nginx.pid; error_log $work/error.log info;"
	echo "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;"
	echo "events { worker_connections 64; }"
	echo "rtmp { server { listen 127.0.0.1:$port; chunk_size 4096;"
	echo "  application live { live on; record off; } } }"
} >"$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for _ in $(seq 50); do
	if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
		break
	fi
	sleep 0.1
done
url="rtmp://127.0.0.1:$port/live/demo"
# A synthetic 640x480 camera and the engine stand-in's 1 kHz microphone;
# no sound device plays what comes back.
{
	echo "camera name=Camera 0"
	echo "caps camera=0 format=200 min=640x480 max=640x480 interval=333333-10000000"
} >"$work/cameras.txt"
echo "mic tone=1000" >"$work/quor.txt"
export PAVOK_CAMERA_SCRIPT="$work/cameras.txt" PAVOK_QUOR_SCRIPT="$work/quor.txt"
export PAVOK_BRINDO_LOG_DIR="$work/log" SDL_AUDIODRIVER=dummy
"$build/bin/brindo_host" play --url "$url" --seconds 9 >"$work/play.txt" 2>&1 &
player=$!
"$build/bin/brindo_host" push --url "$url" --seconds 6 --source camera >"$work/push.txt" 2>&1 ||
	status=$?
wait $player || status=$?
summary=$(grep '^summary' "$work/play.txt" || true)
if [ -z "$summary" ]; then
	echo "sdk: the play printed no summary" >&2
	tail -n 20 "$work/play.txt" "$work/push.txt" >&2
	exit 1
fi
field() { sed -n "s/.* $1=\([0-9x]*\).*/\1/p" <<<"$summary"; }
pictures=$(field pictures)
echo "sdk: the camera and tone pushed through nginx and played back:" \
	"$pictures pictures, $(field sound_blocks) audio frames, decoded $(field size)"
[ "${pictures:-0}" -gt 0 ] || status=1
exit $status
