#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage from a copy of this tree
# and puts the .deb files, with their .changes and .buildinfo, into OUT_DIR
# (default: build-deb/). Installs the build dependencies first
# (scripts/packages/packaging.txt), and nothing the tests alone need.
#
# The copy holds the files git tracks, as they are in the working tree
# (edits included): nothing untracked, so no key, wheel or data file left
# in the tree reaches a package; git add a new file to build it. Outside a
# git checkout the tree is copied whole.
#
# Their -dbgsym packages go to OUT_DIR/dbgsym/; OUT_DIR's .changes lists the
# files beside it, so that lintian OUT_DIR/*.changes finds all it names.
#
#   scripts/package.sh [OUT_DIR]
#   scripts/package.sh --stage DIR     # only copies the tree it would build
#   apt install ./build-deb/*.deb      # as root, or with sudo
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The tree to build, into $1 (an empty directory).
stage() {
  local top
  if top=$(git -C "$root" rev-parse --show-toplevel 2>/dev/null) && [ "$top" -ef "$root" ]; then
    (cd "$root" &&
      git ls-files -z --cached |
      while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
      tar --null --no-recursion -T - -cf -) | tar -xf - -C "$1"
  else
    cp -a "$root/." "$1"
  fi
}

if [ "${1:-}" = --stage ]; then
  [ $# -eq 2 ] || { echo "usage: $0 --stage DIR" >&2; exit 2; }
  mkdir -p "$2"
  stage "$2"
  exit 0
fi

out=$(realpath -m "${1:-$root/build-deb}")
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

"$root/scripts/setup.sh" packaging

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src="$work/utilization-monitor"
mkdir "$src"
stage "$src"

(cd "$src" && dpkg-buildpackage -us -uc -b -j"$jobs")

mkdir -p "$out/dbgsym"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out"/dbgsym/*.deb
# The debug symbols apart, so that apt install OUT_DIR/*.deb installs the
# packages and not their -dbgsym companions; the .changes, remade from
# dpkg-buildpackage's own list of the files it made, lists the others.
changes=$(basename "$work"/*.changes)
grep -v -e '-dbgsym_' "$src/debian/files" >"$work/files.packages"
(cd "$src" && dpkg-genchanges -b -q -u"$work" -f"$work/files.packages" -O"$out/$changes")
mv "$work"/*-dbgsym_*.deb "$out"/dbgsym/ 2>/dev/null || true
mv "$work"/*.deb "$work"/*.buildinfo "$out"/
ls -1 "$out" "$out"/dbgsym
