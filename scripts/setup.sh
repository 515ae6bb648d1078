#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing from the lists named on
# the command line (scripts/packages/NAME.txt; default: build). Run as root,
# or with sudo available.
#
#   scripts/setup.sh                 what building and testing need
#   scripts/setup.sh build bench     and the benchmarks' extras
#   scripts/setup.sh run             what the quick start (scripts/run.sh) builds
#
# No service a package brings is started by its installation (prometheus'
# would serve 0.0.0.0:9090): the tests start their own servers.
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
# Debian's way to keep maintainer scripts from starting services:
# invoke-rc.d and deb-systemd-invoke ask /usr/sbin/policy-rc.d, and 101
# denies. One the machine has already (a container image's) is left as it is.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# scripts/setup.sh: no service starts while it installs packages.\nexit 101\n' |
    "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 0755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
  echo "setup: the services these packages bring are installed, not started (policy-rc.d)"
fi
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
for p in "${missing[@]}"; do
  if [ "$p" = prometheus ] && [ -d /run/systemd/system ]; then
    echo "setup: prometheus.service is not running; systemd would start it at the next boot" \
      "(on 0.0.0.0:9090) unless: systemctl disable prometheus"
  fi
done
