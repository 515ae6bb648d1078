#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage from a copy of this tree
# and puts the .deb files, with their .changes and .buildinfo, into OUT_DIR
# (default: build-deb/). Installs the build dependencies first
# (scripts/packages/packaging.txt), and nothing the tests alone need.
#
# Their -dbgsym packages go to OUT_DIR/dbgsym/.
#
#   scripts/package.sh [OUT_DIR]
#   apt install ./build-deb/*.deb      # as root, or with sudo
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build-deb}")
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

"$root/scripts/setup.sh" packaging

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src="$work/utilization-monitor"
mkdir "$src"
# The working tree as it is, without build directories or other ignored
# files; a plain copy when this is not a git checkout.
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$root" &&
    git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$src"
else
  cp -a "$root/." "$src"
fi

(cd "$src" && dpkg-buildpackage -us -uc -b -j"$jobs")

mkdir -p "$out/dbgsym"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out"/dbgsym/*.deb
# The debug symbols apart, so that apt install OUT_DIR/*.deb installs the
# packages and not their -dbgsym companions.
mv "$work"/*-dbgsym_*.deb "$out"/dbgsym/ 2>/dev/null || true
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
ls -1 "$out" "$out"/dbgsym
