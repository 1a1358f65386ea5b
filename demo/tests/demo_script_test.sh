#!/usr/bin/env bash
# scripts/demo.sh answers --help and refuses bad options at once: the right
# status, the usage, and nothing installed or built (no build folder made).
#   demo_script_test.sh PATH/TO/scripts/demo.sh
set -u
script=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

# check STATUS TEXT ARGS...: the status, TEXT in the output, no build folder
check() {
	local want=$1 text=$2
	shift 2
	local got=0
	PAVOK_DEMO_BUILD_DIR="$tmp/build" bash "$script" "$@" >"$tmp/out" 2>&1 || got=$?
	if [ "$got" -ne "$want" ]; then
		echo "FAIL demo.sh $*: status $got, not $want"
		failed=1
	fi
	if ! grep -qF -- "$text" "$tmp/out"; then
		echo "FAIL demo.sh $*: no \"$text\" in:"
		cat "$tmp/out"
		failed=1
	fi
	if [ -e "$tmp/build" ]; then
		echo "FAIL demo.sh $*: a build folder was made"
		rm -rf "$tmp/build"
		failed=1
	fi
}

check 0 "--effects" --help
check 0 "--no-sdk" -h
check 2 "unknown option \"--bogus\"" --bogus 1
check 2 "-t wants whole seconds" -t abc
check 2 "-t wants whole seconds" -t 0
check 2 "-t wants a value" -v -t
check 2 "--reverse wants a dotted IPv4" --reverse phone
check 2 "--reverse wants ADDRESS:PORT" --reverse
check 2 "unknown option \"--out\"" --wait --out somewhere
# The demo host's own rules for values and combinations.
check 2 "-t wants whole seconds from 1 to 86400" -t 86401
check 2 "--reverse wants a dotted IPv4" --reverse 999.1.1.1:99999
check 2 "--reverse wants a dotted IPv4" --reverse 10.0.0.07:1937
check 2 "--reverse wants a dotted IPv4" --reverse 10.0.0.7:0
check 2 "--reverse wants a dotted IPv4" --reverse 10.0.0.7:65536
check 2 "--wait or --reverse, not both" --wait --reverse 10.0.0.7:1937
check 2 "--effects takes no --wait or --reverse" --effects --wait

[ $failed -eq 0 ] && echo "demo.sh: every answer as expected"
exit $failed
