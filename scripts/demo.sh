#!/usr/bin/env bash
# The phone-capture demo: the core headless with the phone-capture source,
# and ffmpeg standing in for a phone that publishes a test picture and a
# tone over loopback. Prints the state codes the source writes to the host,
# writes PNG snapshots of the composited picture and ends with the frames
# received, the picture size and the time to the first picture. Then the
# SDK step: a camera and a tone pushed through the audio/video SDK into a
# local nginx and played back through it.
#
#   scripts/demo.sh                          a few seconds with the stand-in phone
#   scripts/demo.sh --wait [-t 60]           wait for a real phone on 127.0.0.1:1935
#   scripts/demo.sh --reverse ADDR:PORT      point the reverse connection there
#   scripts/demo.sh -v                       with the core's whole log
#   scripts/demo.sh --no-sdk                 without the SDK step
#   scripts/demo.sh --effects [-t 5]         the face-effects road: ffmpeg-made
#                                            pictures smoothed and graded by the
#                                            effects filter; before and after
#                                            snapshots, frames processed, mean
#                                            delay and the noise ratio
#   scripts/demo.sh -h | --help              this text
#
# Snapshots go to build/release/demo-snapshots (phone road) and
# build/release/demo-effects (--effects); PAVOK_DEMO_OUT names another
# folder, PAVOK_DEMO_BUILD_DIR another build tree. Ctrl-C (or SIGTERM) stops
# the demo and everything it started; the status is then 130 (143).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() {
	sed -n '2,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}
refuse() {
	echo "demo: $1" >&2
	usage >&2
	exit 2
}
# The demo host's own rules, so that a value it would refuse is refused
# here, before anything is built: whole seconds from 1 to 86400; a dotted
# IPv4 address (four numbers of 0 to 255, no leading zeros) and a port
# from 1 to 65535.
seconds_ok() {
	[[ $1 =~ ^[1-9][0-9]{0,4}$ ]] && [ "$1" -le 86400 ]
}
target_ok() {
	[[ $1 =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3}):([0-9]{1,9})$ ]] || return 1
	local numbers=("${BASH_REMATCH[@]:1:4}") port=$((10#${BASH_REMATCH[5]})) number
	for number in "${numbers[@]}"; do
		[[ $number =~ ^(0|[1-9][0-9]*)$ ]] && [ "$number" -le 255 ] || return 1
	done
	[ "$port" -ge 1 ] && [ "$port" -le 65535 ]
}

# ---- arguments: answered before anything is built ----
effects=0
sdk=1
wait=0
reverse=0
host_args=()
while [ $# -gt 0 ]; do
	case "$1" in
	-h | --help)
		usage
		exit 0
		;;
	-t)
		[ $# -ge 2 ] || refuse "-t wants a value"
		seconds_ok "$2" || refuse "-t wants whole seconds from 1 to 86400, not \"$2\""
		host_args+=(-t "$2")
		shift
		;;
	--reverse)
		[ $# -ge 2 ] || refuse "--reverse wants ADDRESS:PORT"
		target_ok "$2" || refuse "--reverse wants a dotted IPv4 address and a port from 1 to 65535, as 192.168.1.20:1937, not \"$2\""
		reverse=1
		host_args+=(--reverse "$2")
		shift
		;;
	--wait)
		wait=1
		host_args+=("$1")
		;;
	-v) host_args+=("$1") ;;
	--effects)
		effects=1
		host_args+=("$1")
		;;
	--no-sdk) sdk=0 ;;
	*) refuse "unknown option \"$1\"" ;;
	esac
	shift
done
[ $((wait + reverse)) -lt 2 ] || refuse "--wait or --reverse, not both"
[ $((effects * (wait + reverse))) -eq 0 ] || refuse "--effects takes no --wait or --reverse"
# The SDK step follows the phone-capture road only.
[ $effects -eq 0 ] || sdk=0

build=${PAVOK_DEMO_BUILD_DIR:-$top/build/release}
if [ $effects -eq 1 ]; then
	out=${PAVOK_DEMO_OUT:-$build/demo-effects}
else
	out=${PAVOK_DEMO_OUT:-$build/demo-snapshots}
fi

# ---- stopping: every child is ours to end ----
children=()
work=
# SIGTERM to each child, then SIGKILL to what still runs after a grace;
# reaps them all.
stop_children() {
	local pid
	for pid in "${children[@]}"; do
		kill -TERM "$pid" 2>/dev/null || true
	done
	for _ in $(seq 100); do
		local running=0
		for pid in "${children[@]}"; do
			if kill -0 "$pid" 2>/dev/null; then running=1; fi
		done
		[ $running -eq 1 ] || break
		sleep 0.1
	done
	for pid in "${children[@]}"; do
		kill -KILL "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	done
	children=()
}
# However the script ends (a failed step included), nothing it started
# stays.
finish() {
	stop_children
	[ -z "$work" ] || rm -rf "$work"
}
trap finish EXIT
on_stop() {
	# A second signal (a child passing one on to the group) must not cut
	# the clean-up short; it is bounded anyway.
	trap '' INT TERM
	stop_children
	echo "demo: stopped" >&2
	exit "$1"
}
trap 'on_stop 130' INT
trap 'on_stop 143' TERM

# Runs a child in the background and waits for it, so that a stop signal is
# handled at once rather than when the child ends; its status in
# $child_status.
run_child() {
	"$@" &
	children+=("$!")
	child_status=0
	wait $! || child_status=$?
	children=("${children[@]:0:${#children[@]}-1}")
}

# ---- the build: its log in a file, its progress on one line ----
bash "$top/scripts/setup.sh"

targets=(demo_host)
if [ $effects -eq 1 ]; then
	# the effects road loads the SDK's plug-in, which the default demo does
	# not need
	targets+=(glimr_sdk pavok-glimr)
fi
if [ $sdk -eq 1 ]; then
	targets+=(brindo quor_standin audiohook_standin brindo_host)
fi

mkdir -p "$build"
log="$build/demo-build.log"
: >"$log"
# Keeps every line in the log; on a terminal, ninja's "[done/total]" lines
# and the core build's "core: building N of M" lines (the first configure
# builds the core) become one line that updates.
progress() {
	local line
	while IFS= read -r line; do
		printf '%s\n' "$line" >>"$log"
		[ -t 2 ] || continue
		if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
			printf '\r\033[Kdemo: building %s of %s' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" >&2
		elif [[ $line =~ ^core:\ building\ ([0-9]+)\ of\ ([0-9]+)$ ]]; then
			printf '\r\033[Kdemo: building the core, %s of %s' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" >&2
		fi
	done
	if [ -t 2 ]; then printf '\r\033[K' >&2; fi
}
build_failed() {
	tail -n 40 "$log" >&2
	echo "demo: build failed (whole log: $log)" >&2
	exit 1
}
if [ ! -f "$build/build.ninja" ]; then
	echo "demo: configuring $build; the first time also builds the core (a few minutes); log: $log" >&2
else
	echo "demo: building the demo in $build; log: $log" >&2
fi
PAVOK_CORE_PROGRESS=lines cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DPAVOK_SANITIZE=OFF -DPAVOK_TESTS=OFF 2>&1 | progress || build_failed
cmake --build "$build" --target "${targets[@]}" 2>&1 | progress || build_failed

# ---- the demo host ----
mkdir -p "$out"
run_child "$build/bin/demo_host" --out "$out" ${host_args[@]+"${host_args[@]}"}
status=$child_status
case $status in 130 | 143) on_stop "$status" ;; esac
# A failed run ends the demo with the host's status: its line says why, and
# the snapshots in the folder may be an earlier run's.
if [ "$status" -ne 0 ]; then
	echo "demo: the demo host failed (status $status); nothing more is run" >&2
	exit "$status"
fi
if ls "$out"/snapshot-*.png >/dev/null 2>&1 && [ $effects -eq 0 ]; then
	echo "snapshots of the composited picture: $out/snapshot-*.png"
fi
if [ -f "$out/effects-after.png" ] && [ $effects -eq 1 ]; then
	echo "before and after the effects filter: $out/effects-before.png, $out/effects-after.png"
fi
[ $sdk -eq 1 ] || exit 0

# ---- the SDK step: publish through the SDK into nginx, play it back ----
work=$(mktemp -d)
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
children+=("$!")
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
children+=("$player")
run_child "$build/bin/brindo_host" push --url "$url" --seconds 6 --source camera >"$work/push.txt" 2>&1
[ $child_status -eq 0 ] || status=$child_status
wait $player || status=$?
stop_children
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
