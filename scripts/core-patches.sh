#!/usr/bin/env bash
# Working on the core's patch series.
#
#   scripts/core-patches.sh edit [DIR]   Debian's libobs tree as a git repository,
#                                        one commit per patch of libobs/patches/series
#   scripts/core-patches.sh save [DIR]   writes every commit after the base back
#                                        into libobs/patches and rewrites the series
#
# A commit's subject is its patch's file name; the rest of its message is the
# patch's description. To change a patch: edit, then `git commit --fixup` or an
# interactive rebase in DIR, then save. New source files of ours are not part of
# the series: they live in libobs/ and are copied into the tree at build time.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cmd=${1:-}
dir=${2:-$top/build/core-edit}
ver="29.0.2+dfsg-1"
dl="${XDG_CACHE_HOME:-$HOME/.cache}/pavok/debian-src/obs-studio-$ver"
series="$top/libobs/patches/series"

case "$cmd" in
edit)
	[ -e "$dir" ] && { echo "$dir exists; remove it first" >&2; exit 1; }
	if [ ! -f "$dl/obs-studio_$ver.dsc" ]; then
		mkdir -p "$dl"
		(cd "$dl" && apt-get source -q --download-only "obs-studio=$ver" >/dev/null)
	fi
	dpkg-source --no-copy -x "$dl/obs-studio_$ver.dsc" "$dir" >/dev/null 2>&1
	cd "$dir"
	git init -q
	git add -A
	git -c user.name=core -c user.email=core@localhost commit -qm base
	git tag base
	sed '/^#/d' "$series" | while read -r p; do
		[ -n "$p" ] || continue
		patch -p1 --fuzz=0 --no-backup-if-mismatch -i "$top/libobs/patches/$p" >/dev/null
		git add -A
		desc=$(sed -n '1,/^diff --git/p' "$top/libobs/patches/$p" | sed '$d')
		git -c user.name=core -c user.email=core@localhost commit -qm "$p" -m "$desc"
	done
	echo "edit tree: $dir"
	;;
save)
	cd "$dir"
	tmp=$(mktemp)
	{
		echo "# Our changes to Debian's libobs tree, applied in this order with"
		echo "# patch -p1 --fuzz=0 (see cmake/CoreBuild.cmake)."
	} > "$tmp"
	rm -f "$top"/libobs/patches/*.patch
	for c in $(git rev-list --reverse base..HEAD); do
		name=$(git log -1 --format=%s "$c")
		case "$name" in *.patch) ;; *) echo "commit $c: subject must be a file name ending in .patch" >&2; exit 1 ;; esac
		{
			git log -1 --format=%b "$c" | sed -e '/^$/N;/^\n$/D'
			echo
			git diff --no-color --no-renames "$c^" "$c" | grep -v '^index '
		} > "$top/libobs/patches/$name"
		echo "$name" >> "$tmp"
	done
	mv "$tmp" "$series"
	echo "saved $(grep -vc '^#' "$series") patches"
	;;
*)
	sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
	exit 2
	;;
esac
