#!/usr/bin/env bash
# Configures and builds everything into build/ (or $BUILD_DIR): the tests,
# the examples and the benchmarks too, also in a build/ that scripts/run.sh
# configured without them. Arguments go to the configure.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUTILIZATION_MONITOR_BUILD_TESTS=ON -DUTILIZATION_MONITOR_BUILD_EXAMPLES=ON \
  -DUTILIZATION_MONITOR_BUILD_BENCHMARKS=ON "$@"
cmake --build "$build_dir"
