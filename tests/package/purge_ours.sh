#!/usr/bin/env bash
# Purges this project's packages where they are installed (in a scratch
# root: the tests start from a machine without them). dpkg alone, with no
# autoremove: what else the root has stays as it is. Needs no /dev (the
# nspawn test's root has none when it runs this).
set -euo pipefail
ours=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 'libutilization-monitor*' 'utilmon*' 'python3-utilization-monitor*' 2>/dev/null |
  awk '$1 !~ /^.n/ { print $2 }' || true)
[ -n "$ours" ] || exit 0
echo "purging this machine's $(echo $ours) in the scratch root"
# shellcheck disable=SC2086
dpkg --purge --force-depends $ours >/tmp/purge-ours.log 2>&1 || { cat /tmp/purge-ours.log; exit 1; }
