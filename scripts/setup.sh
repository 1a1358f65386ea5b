#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, on Debian 12 as root.
# Idempotent: a machine that already has everything costs one dpkg-query
# for all the packages.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mapfile -t wanted < <(cat "$here"/packages.d/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

# One question to dpkg for all of them (it names the ones it does not know
# on stderr and fails: those are missing too).
declare -A installed=()
while read -r name want ok state; do
	if [ "$want $ok $state" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
	[ -n "${installed[$p]:-}" ] || missing+=("$p")
done

# core is built from Debian's source package: apt-get source needs a deb-src entry.
src_entry=/etc/apt/sources.list.d/pavok-deb-src.sources
need_update=0
if [ ! -f "$src_entry" ]; then
	if [ "$(id -u)" -ne 0 ]; then
		echo "setup: run as root to add the deb-src entry" >&2
		exit 1
	fi
	# The same archives as the binary entries, as source entries.
	sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$src_entry"
	need_update=1
fi
if ! ls /var/lib/apt/lists/*_source_Sources* >/dev/null 2>&1; then
	need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
	if [ "$(id -u)" -ne 0 ]; then
		echo "setup: missing packages (${missing[*]}); run as root" >&2
		exit 1
	fi
	export DEBIAN_FRONTEND=noninteractive
	# Packages with services (nginx) must not start a system instance: a
	# policy that refuses every service start, for the install only (it
	# would hold for every package of the machine). One that was there
	# before is the machine's own and stays as it is.
	if [ ! -e /usr/sbin/policy-rc.d ]; then
		printf '#!/bin/sh\n# scripts/setup.sh: removed after its install\nexit 101\n' > /usr/sbin/policy-rc.d
		chmod 755 /usr/sbin/policy-rc.d
		trap 'rm -f /usr/sbin/policy-rc.d' EXIT
	fi
	apt-get update -q
	if [ ${#missing[@]} -gt 0 ]; then
		echo "setup: installing ${missing[*]}"
		apt-get install -y -q --no-install-recommends "${missing[@]}"
	fi
fi
