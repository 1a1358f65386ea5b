#!/usr/bin/env bash
# scripts/demo.sh past its build: a demo host that fails ends the demo with
# its status, without announcing snapshots (the folder may hold an earlier
# run's) and without the SDK step; one that succeeds has its snapshots
# announced. The script runs from a copy of itself in a scratch tree, with
# a setup step, cmake, demo_host and brindo_host that only say they ran.
#   demo_script_host_status_test.sh PATH/TO/scripts/demo.sh
set -u
script=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

mkdir -p "$tmp/tree/scripts" "$tmp/build/bin" "$tmp/tools" "$tmp/out"
cp "$script" "$tmp/tree/scripts/demo.sh"
printf '#!/bin/sh\nexit 0\n' >"$tmp/tree/scripts/setup.sh"
printf '#!/bin/sh\nexit 0\n' >"$tmp/tools/cmake"
# demo_host --out DIR ...: writes a snapshot when asked to succeed.
cat >"$tmp/build/bin/demo_host" <<'END'
#!/bin/sh
echo "demo_host ran" >>"$DEMO_TEST_LOG"
[ "$DEMO_TEST_STATUS" -ne 0 ] || : >"$2/snapshot-01.png"
exit "$DEMO_TEST_STATUS"
END
printf '#!/bin/sh\necho "brindo_host ran" >>"$DEMO_TEST_LOG"\n' >"$tmp/build/bin/brindo_host"
chmod +x "$tmp/tools/cmake" "$tmp/build/bin/demo_host" "$tmp/build/bin/brindo_host"

# run HOST-STATUS WANTED-STATUS ARGS...: the demo's output in $tmp/said,
# what ran in $tmp/ran
run() {
	local host_status=$1 want=$2
	shift 2
	: >"$tmp/ran"
	local got=0
	PATH="$tmp/tools:$PATH" PAVOK_DEMO_BUILD_DIR="$tmp/build" PAVOK_DEMO_OUT="$tmp/out" \
		DEMO_TEST_STATUS=$host_status DEMO_TEST_LOG="$tmp/ran" \
		bash "$tmp/tree/scripts/demo.sh" "$@" >"$tmp/said" 2>&1 || got=$?
	if [ "$got" -ne "$want" ]; then
		echo "FAIL demo host status $host_status: demo status $got, not $want"
		cat "$tmp/said"
		failed=1
	fi
	if ! grep -qx "demo_host ran" "$tmp/ran"; then
		echo "FAIL demo host status $host_status: the demo host did not run"
		failed=1
	fi
}
said() { grep -qF -- "$1" "$tmp/said"; }

for host_status in 1 2; do
	# an earlier run's snapshot
	: >"$tmp/out/snapshot-01.png"
	run "$host_status" "$host_status" --reverse 10.0.0.7:1937
	if ! said "demo: the demo host failed (status $host_status)"; then
		echo "FAIL demo host status $host_status: the failure is not said:"
		cat "$tmp/said"
		failed=1
	fi
	if said "snapshots of the composited picture"; then
		echo "FAIL demo host status $host_status: an earlier run's snapshots announced"
		failed=1
	fi
	if grep -q "brindo_host" "$tmp/ran"; then
		echo "FAIL demo host status $host_status: the SDK step ran"
		failed=1
	fi
done

rm -f "$tmp/out/snapshot-01.png"
run 0 0 --no-sdk
if ! said "snapshots of the composited picture: $tmp/out/snapshot-*.png"; then
	echo "FAIL a run that succeeded: its snapshots are not announced:"
	cat "$tmp/said"
	failed=1
fi

[ $failed -eq 0 ] && echo "demo.sh: stops with the demo host's status"
exit $failed
