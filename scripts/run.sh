#!/usr/bin/env bash
# Set up and build what utilmon needs (the library, utilmon and its --listen
# module; scripts/packages/run.txt, nothing the tests alone need), and print
# this machine's live figures with utilmon. Arguments go to utilmon; ten
# samples, one a second, unless they give --count.
#
#   scripts/run.sh
#   scripts/run.sh --per-cpu --format json
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run >&2
build_dir=${BUILD_DIR:-build}
# A new build/ leaves out the tests (they need GoogleTest, which run.txt
# does not install), the examples and the benchmarks; scripts/build.sh and
# scripts/test.sh turn them on. One configured already keeps its choices.
options=()
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  options=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUTILIZATION_MONITOR_BUILD_TESTS=OFF
    -DUTILIZATION_MONITOR_BUILD_EXAMPLES=OFF -DUTILIZATION_MONITOR_BUILD_BENCHMARKS=OFF)
fi
# The build's progress on stderr, so that stdout holds utilmon's figures
# alone (for a pipe into jq, say). utilmon's target brings the library and
# the --listen module it loads.
{
  cmake -S . -B "$build_dir" "${options[@]}"
  cmake --build "$build_dir" --target utilmon
} >&2
count=(--count 10)
for arg in "$@"; do
  case $arg in --count | --count=*) count=() ;; esac
done
exec "$build_dir/tools/utilmon" "${count[@]}" "$@"
