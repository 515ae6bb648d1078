#!/usr/bin/env bash
# The README's apt commands for the Debian packages, as written, in a
# scratch root (tests/package/scratch_root.sh): once as root and once with
# sudo in front of apt, from a directory whose build-deb/ holds what
# scripts/package.sh made. Each must install its packages and no -dbgsym
# one; a purge then leaves nothing behind.
#
#   debs_test.sh README DEB_DIR SOURCE_DIR NAME
set -euo pipefail
readme=$(realpath "$1")
deb_dir=$(realpath "$2")
source_dir=$(realpath "$3")
name=$4
package_tests=$source_dir/tests/package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# The scratch root sees the source tree at /src.
case $readme in
  "$source_dir"/*) doc=/src/${readme#"$source_dir"/} ;;
  *) fail "the scratch root sees $source_dir only, not $readme" ;;
esac

case $name in
  debs) expected="libutilization-monitor-dev libutilization-monitor-prometheus-dev libutilization-monitor-prometheus1 libutilization-monitor3 python3-utilization-monitor utilmon" ;;
  debs-utilmon) expected="libutilization-monitor-prometheus1 libutilization-monitor3 utilmon" ;;
  python-debs) expected="libutilization-monitor3 python3-utilization-monitor" ;;
  *) fail "unknown block $name" ;;
esac

cat "$package_tests/scratch_prelude.sh" - >"$work/case.sh" <<EOF
mkdir /tmp/readme && cd /tmp/readme && ln -s /debs build-deb
# A user answers apt's question with Y.
echo 'APT::Get::Assume-Yes "true";' >/etc/apt/apt.conf.d/99readme-yes
for how in root sudo; do
  echo "== as \$how"
  if [ \$how = sudo ]; then
    command -v sudo >/dev/null || { echo "no sudo here"; continue; }
    apt() { sudo /usr/bin/apt "\$@"; }
    export -f apt
  fi
  python3 /src/tests/readme/readme_check.py run $doc $name >/tmp/readme.log 2>&1 ||
    { cat /tmp/readme.log; fail "the block as \$how"; }
  # A pattern that matches no package known to dpkg fails the query; the
  # others are still listed.
  installed=\$({ dpkg-query -W -f='\${db:Status-Abbrev} \${Package}\n' 'libutilization-monitor*' utilmon python3-utilization-monitor '*-dbgsym' 2>/dev/null || true; } |
    awk '\$1 == "ii" {print \$2}' | sort | tr '\n' ' ')
  echo "installed: \$installed"
  [ "\$installed" = "$expected " ] || fail "as \$how: installed \$installed, not $expected"
  case $name in
    python-debs) python3 -c 'import utilization_monitor as um; print("utilization_monitor", um.__version__)' ;;
    *) utilmon --version ;;
  esac
  purge_all
  unset -f apt
done
rm /etc/apt/apt.conf.d/99readme-yes
EOF
"$package_tests/scratch_root.sh" "$work" "$deb_dir" "$source_dir" "$work/case.sh"
grep -qx /etc/scratch-root-marker "$work/left-behind" || fail "the scratch root saw no new files"
if grep -vx /etc/scratch-root-marker "$work/left-behind"; then fail "purge left the files above"; fi
echo "passed: $name, as root and with sudo, nothing left behind"
