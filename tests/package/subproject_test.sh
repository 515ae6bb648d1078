#!/usr/bin/env bash
# The project as a parent's subproject, through the CMakeLists.txt of docs/packaging.md
# (examples/consumers/subproject/): only the core library is built, and it
# links and runs; the collector comes only when the parent asks for it.
#
#   subproject_test.sh SOURCE_DIR CXX_COMPILER VERSION
set -euo pipefail
source_dir=$1
cxx=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work/parent/third_party"
cp "$source_dir/examples/consumers/subproject/CMakeLists.txt" "$source_dir/examples/my_service.cpp" "$work/parent/"
ln -s "$source_dir" "$work/parent/third_party/utilization_monitor"

# What the build links: executables and libraries, by file name.
targets() {
  ninja -C "$1" -t targets all | sed -n 's/^\(.*\): CXX_[A-Z_]*_LINKER.*/\1/p' |
    xargs -rn1 basename | sort -u
}

echo "== default"
cmake -S "$work/parent" -B "$work/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
built=$(targets "$work/build")
echo "$built"
[ "$built" = "$(printf '%s\n' libutilization_monitor.so.$version my_service)" ] ||
  fail "a subproject builds more than the core library"
[ -e "$work/build/CTestTestfile.cmake" ] && grep -q add_test -r "$work/build" --include=CTestTestfile.cmake &&
  fail "a subproject registers tests"
cmake --build "$work/build" >/dev/null
"$work/build/my_service"

# Where prometheus-cpp is there to be asked for.
if cmake -S "$work/parent" -B "$work/build-prometheus" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DUTILIZATION_MONITOR_PROMETHEUS=ON >"$work/prometheus.log" 2>&1; then
  echo "== asked for the collector"
  grep -q '^libutilization_monitor_prometheus\.so' <<<"$(targets "$work/build-prometheus")" ||
    fail "UTILIZATION_MONITOR_PROMETHEUS=ON builds no collector"
  echo "utilization_monitor_prometheus built when asked for"
else
  grep -q prometheus-cpp "$work/prometheus.log" || { cat "$work/prometheus.log"; fail "configure"; }
  echo "no prometheus-cpp here: not asked for the collector"
fi
echo "subproject: the core library alone"
