#!/usr/bin/env bash
# Builds and runs a small host program against the library as a consumer
# finds it.
#
#   consumer_test.sh BUILD_DIR CONSUMER_DIR [CASE]
#
#   (none)      BUILD_DIR installed into a scratch prefix: through
#               find_package, pkg-config, and from C
#   build-tree  find_package from BUILD_DIR itself (UtilizationMonitor_DIR),
#               with nothing installed
#   static      the source tree built with -DBUILD_SHARED_LIBS=OFF: its
#               static archive, installed (find_package, pkg-config --static)
#               and from its build tree, linked into the consumer
set -euo pipefail
build_dir=$(cd "$1" && pwd)
consumer_dir=$(cd "$2" && pwd)
case_name=${3:-installed}
work=$(mktemp -d /tmp/api-consumer-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# The consumer carries the library itself: no libutilization_monitor.so
# is needed, and the monitor's members are in the executable.
linked_in() {
  if readelf -d "$1" | grep NEEDED | grep -F libutilization_monitor; then
    fail "$1 needs the shared library"
  fi
  # Not a pipe into grep -q: nm's SIGPIPE would count as a miss.
  grep -qF 'UtilizationMonitor::start()' <<<"$(nm -C "$1")" || fail "$1 lacks the library's code"
}

case $case_name in
  installed) ;;
  build-tree)
    echo "== find_package from the build tree"
    [ -f "$build_dir/UtilizationMonitorTargets.cmake" ] ||
      fail "no UtilizationMonitorTargets.cmake in $build_dir"
    cmake -S "$consumer_dir" -B "$work/cmake-build" -G Ninja \
      -DUtilizationMonitor_DIR="$build_dir" >"$work/log" 2>&1 || fail "configure: $(cat "$work/log")"
    cmake --build "$work/cmake-build" >/dev/null
    # The library the build tree built, not an installed one.
    ldd "$work/cmake-build/consumer" | grep -F "libutilization_monitor.so.3 => $build_dir/" >/dev/null ||
      fail "not linked to the build tree's library: $(ldd "$work/cmake-build/consumer")"
    "$work/cmake-build/consumer"
    echo "consumer builds passed"
    exit 0
    ;;
  static)
    src=$(cd "$consumer_dir/../../.." && pwd)
    echo "== a static build"
    cmake -S "$src" -B "$work/build" -G Ninja -DBUILD_SHARED_LIBS=OFF \
      -DUTILIZATION_MONITOR_BUILD_TESTS=OFF -DUTILIZATION_MONITOR_BUILD_EXAMPLES=OFF \
      -DUTILIZATION_MONITOR_BUILD_BENCHMARKS=OFF -DUTILIZATION_MONITOR_BUILD_TOOLS=OFF \
      -DUTILIZATION_MONITOR_BUILD_PYTHON=OFF -DUTILIZATION_MONITOR_PROMETHEUS=OFF >/dev/null
    cmake --build "$work/build" >/dev/null
    [ -f "$work/build/libutilization_monitor.a" ] || fail "no static archive: $(ls "$work/build")"
    if ls "$work/build"/libutilization_monitor.so* 2>/dev/null; then fail "a shared library was built too"; fi
    cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
    archive=$(find "$work/prefix" -name libutilization_monitor.a)
    [ -n "$archive" ] || fail "the archive is not installed"

    echo "== find_package, installed"
    cmake -S "$consumer_dir" -B "$work/installed" -G Ninja \
      -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
    cmake --build "$work/installed" >/dev/null
    linked_in "$work/installed/consumer"
    "$work/installed/consumer"

    echo "== find_package, from the build tree"
    cmake -S "$consumer_dir" -B "$work/from-build" -G Ninja \
      -DUtilizationMonitor_DIR="$work/build" >/dev/null
    cmake --build "$work/from-build" >/dev/null
    linked_in "$work/from-build/consumer"
    "$work/from-build/consumer"

    echo "== pkg-config --static"
    export PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name utilization_monitor.pc)")
    # shellcheck disable=SC2046
    c++ -std=c++11 -o "$work/pc-consumer" "$consumer_dir/main.cpp" \
      $(pkg-config --static --cflags --libs utilization_monitor)
    linked_in "$work/pc-consumer"
    "$work/pc-consumer"
    echo "consumer builds passed"
    exit 0
    ;;
  *)
    echo "usage: $0 BUILD_DIR CONSUMER_DIR [build-tree|static]" >&2
    exit 2
    ;;
esac

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

echo "== find_package"
cmake -S "$consumer_dir" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
# Nothing may come from the build tree: the installed library must be enough.
ldd "$work/cmake-build/consumer" | grep -F "$work/prefix/" >/dev/null
"$work/cmake-build/consumer"

echo "== pkg-config"
pc=$(find "$work/prefix" -name utilization_monitor.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
pkg-config --exists --print-errors 'utilization_monitor >= 3.0'
# shellcheck disable=SC2046
c++ -std=c++11 -o "$work/pc-consumer" "$consumer_dir/main.cpp" \
  $(pkg-config --cflags --libs utilization_monitor) \
  -Wl,-rpath,"$(pkg-config --variable=libdir utilization_monitor)"
"$work/pc-consumer"

echo "== pkg-config, from C"
# The C interface needs no C++ compiler and no Boost at the consumer's end.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror -o "$work/c-consumer" \
  "$consumer_dir/../../../examples/print_utilization.c" \
  $(pkg-config --cflags --libs utilization_monitor) \
  -Wl,-rpath,"$(pkg-config --variable=libdir utilization_monitor)"
ldd "$work/c-consumer" | grep -F "$work/prefix/" >/dev/null
"$work/c-consumer" 1
echo "consumer builds passed"
