#!/usr/bin/env bash
# Checks that every C and C++ file in git follows the .clang-format of its
# folder: the top-level one (C style) unless the folder, or one above it,
# links .clang-format to .clang-format-cpp (C++ style). The core's own code
# is not in git (only our patches to it, which are not C files), so it is
# never checked.
#   scripts/format-check.sh          lists what drifts, fails if anything does
#   scripts/format-check.sh --fix    reformats the drifting files in place
#   CLANG_FORMAT=clang-format-14 scripts/format-check.sh
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

fix=0
case "${1:-}" in
--fix) fix=1 ;;
"") ;;
*)
	echo "usage: $0 [--fix]" >&2
	exit 2
	;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
	echo "format-check: $clang_format not found (scripts/setup.sh installs it)" >&2
	exit 1
fi
# Releases of clang-format lay out the same style differently: the tree is
# kept in the layout of Debian 12's (14).
version=$("$clang_format" --version | sed -n 's/.*version \([0-9]*\).*/\1/p')
if [ "$version" != 14 ]; then
	echo "format-check: warning: $clang_format is version $version, the tree is kept with 14" >&2
fi

# A .clang-format link that points nowhere is skipped by clang-format, which
# then silently applies the style of a folder above.
status=0
while IFS= read -r -d '' link; do
	if [ ! -e "$link" ]; then
		echo "format-check: $link points nowhere ($(readlink "$link"))" >&2
		status=1
	fi
done < <(git ls-files -z -- '*.clang-format')

mapfile -d '' files < <(git ls-files -z -- '*.c' '*.h' '*.cc' '*.cpp' '*.hpp')
if [ $fix -eq 1 ]; then
	printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$clang_format" -i
	exit $status
fi

# clang-format names each drifting line as FILE:LINE:COLUMN: error: ...
mapfile -t drifting < <(printf '%s\0' "${files[@]}" |
	xargs -0 -n 100 "$clang_format" --dry-run --Werror 2>&1 |
	sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ ${#drifting[@]} -gt 0 ]; then
	echo "format-check: these files drift from their folder's .clang-format:" >&2
	printf '  %s\n' "${drifting[@]}" >&2
	echo "format-check: see the lines with $clang_format --dry-run FILE; fix with $0 --fix" >&2
	status=1
fi
exit $status
