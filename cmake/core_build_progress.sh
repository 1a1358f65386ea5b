#!/usr/bin/env bash
# Runs the core's build for CoreBuild.cmake, which runs it while configuring
# (minutes on a cold machine, with nothing else to show): every line of the
# build goes to LOG, and ninja's "[done/total]" steps become progress. On a
# terminal that is one line that updates; elsewhere (a CI log) a line at
# each tenth of the build; with PAVOK_CORE_PROGRESS=lines a line for every
# step, "core: building N of M", for a caller that draws its own progress
# line from them (scripts/demo.sh). A failed build ends with the log's last
# lines on standard error and the build's status.
#   core_build_progress.sh LOG COMMAND [ARGUMENT...]
set -uo pipefail
log=$1
shift
: >"$log"

# Run by cmake, whose standard output is a pipe that cmake copies to its
# own as it comes: a terminal there is what counts.
on_terminal=0
if [ -t 1 ]; then
	on_terminal=1
else
	case $(readlink "/proc/$PPID/fd/1" 2>/dev/null) in
	/dev/pts/* | /dev/tty*) on_terminal=1 ;;
	esac
fi
every_step=0
[ "${PAVOK_CORE_PROGRESS:-}" = lines ] && every_step=1

shown_tenth=-1
"$@" 2>&1 | while IFS= read -r line; do
	printf '%s\n' "$line" >>"$log"
	[[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
	done_steps=${BASH_REMATCH[1]}
	total=${BASH_REMATCH[2]}
	[ "$total" -gt 0 ] && [ "$done_steps" -gt 0 ] || continue
	if [ $on_terminal -eq 1 ]; then
		printf '\r\033[K-- core: building %s of %s' "$done_steps" "$total"
	elif [ $every_step -eq 1 ]; then
		printf 'core: building %s of %s\n' "$done_steps" "$total"
	elif [ $((done_steps * 10 / total)) -gt $shown_tenth ]; then
		shown_tenth=$((done_steps * 10 / total))
		printf -- '-- core: built %s of %s\n' "$done_steps" "$total"
	fi
done
status=${PIPESTATUS[0]}
[ $on_terminal -eq 1 ] && printf '\r\033[K'
if [ "$status" -ne 0 ]; then
	tail -n 40 "$log" >&2
fi
exit "$status"
