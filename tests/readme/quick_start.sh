#!/usr/bin/env bash
# The README's first commands in a fresh copy of this tree, as a new user
# runs them from a clone: scripts/run.sh builds what it runs (the library,
# utilmon and its --listen module, no test, example or benchmark), from a
# package list without what the tests alone need, and prints ten samples,
# with or without other arguments.
#
#   quick_start.sh SOURCE_DIR NAME
set -euo pipefail
source_dir=$(realpath "$1")
name=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir "$work/clone"
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$source_dir" &&
    git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$work/clone"
else
  (cd "$source_dir" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$work/clone"
fi
cd "$work/clone"
# As a new user runs it: the clone's own build/, whatever build directory
# the suite itself was given.
unset BUILD_DIR
"$here/readme_check.py" run "$source_dir/README.md" "$name" >"$work/out" 2>&1 ||
  { cat "$work/out"; fail "the block failed"; }
cat "$work/out"
text=$(grep -cE '^[0-9]{2}:[0-9]{2}:[0-9]{2}  avg ' "$work/out" || true)
json=$(grep -c '^{"time":' "$work/out" || true)
[ "$text" -eq 10 ] || fail "scripts/run.sh printed $text samples, not 10"
[ "$json" -eq 10 ] || fail "scripts/run.sh --per-cpu --format json printed $json samples, not 10"
# The first run builds, and shows it doing so; stdout holds the figures
# alone.
grep -Eq '^\[[0-9]+/[0-9]+\] ' "$work/out" || fail "scripts/run.sh showed no build progress"
scripts/run.sh --count 2 --format csv 2>"$work/err" >"$work/csv" || { cat "$work/err"; fail "scripts/run.sh --count 2"; }
# A header and two samples, nothing else.
awk 'NR == 1 && !/^time,smoothed,raw/ || NR > 1 && !/^[0-9]/ { bad = 1 } END { exit bad || NR != 3 }' "$work/csv" ||
  fail "stdout is more than the figures: $(head -n 3 "$work/csv")"
[ -e build/utilmon/utilmon-listen.so ] || fail "utilmon was built without --listen"
echo "ok: utilmon has --listen"
# Nothing the tests alone need: no test, example or benchmark program, and
# none of the tests' packages in what it installs (prometheus' package
# would start a server on 0.0.0.0:9090).
built=
for dir in build/tests build/examples build/bench build/fuzz; do
  [ -d "$dir" ] && built+=$(find "$dir" -type f -executable -printf '%p ')
done
[ -z "$built" ] || fail "scripts/run.sh built more than utilmon needs: $built"
grep -q '^UTILIZATION_MONITOR_BUILD_TESTS:BOOL=OFF$' build/CMakeCache.txt ||
  fail "build/ was configured with the tests, which need GoogleTest"
echo "ok: nothing but the library, utilmon and its module built"
listed=$(sed 's/#.*//' scripts/packages/run.txt | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
for package in prometheus clang clang-14 libgtest-dev apache2-utils libbenchmark-dev pybind11-dev lintian; do
  grep -qx "$package" <<<"$listed" && fail "scripts/packages/run.txt installs $package, which only the tests need"
done
echo "ok: scripts/packages/run.txt holds none of the tests' packages"
