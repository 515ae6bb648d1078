#!/usr/bin/env bash
# A build/ configured before everything was installed (scripts/run.sh on a
# new machine, before scripts/test.sh installs pybind11): configured again
# once it is, it builds the Python module, rather than keeping the first
# configure's answer in its cache. pybind11's absence is CMake's own
# CMAKE_DISABLE_FIND_PACKAGE_pybind11 at the first configure.
#
#   later_setup.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "skipped: $*"; exit 77; }

/usr/bin/python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null ||
  skip "no Python headers (Debian: python3-dev)"
command -v pybind11-config >/dev/null || [ -d /usr/lib/cmake/pybind11 ] ||
  skip "no pybind11 (Debian: pybind11-dev)"

first=(-DUTILIZATION_MONITOR_BUILD_TESTS=OFF -DUTILIZATION_MONITOR_BUILD_EXAMPLES=OFF
  -DUTILIZATION_MONITOR_BUILD_BENCHMARKS=OFF)
cmake -S "$source_dir" -B "$work/build" -G Ninja "${first[@]}" \
  -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON >"$work/first.log" 2>&1 ||
  { cat "$work/first.log"; fail "the first configure"; }
# The targets a configure made, as the build lists them.
has_module() {
  cmake --build "$work/build" --target help >"$work/targets" && grep -q '^utilization_monitor_python:' "$work/targets"
}
has_module && fail "the module is there without pybind11"
cmake -S "$source_dir" -B "$work/build" -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=OFF \
  >"$work/again.log" 2>&1 || { cat "$work/again.log"; fail "the second configure"; }
has_module || fail "pybind11 installed since the first configure, and still no Python module"
echo "ok: the second configure found pybind11 and builds the module"
