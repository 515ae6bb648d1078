#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing from the lists named on
# the command line (scripts/packages/NAME.txt; default: build). Run as root,
# or with sudo available.
#
#   scripts/setup.sh                 what building and testing need
#   scripts/setup.sh build bench     and the benchmarks' extras
set -euo pipefail
cd "$(dirname "$0")"

lists=()
for name in "${@:-build}"; do lists+=("packages/$name.txt"); done
mapfile -t packages < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
