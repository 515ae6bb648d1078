#!/usr/bin/env bash
# The collector as an installed package serves its users, and the core
# package gains nothing from it.
#
#   consumer_test.sh BUILD_DIR SOURCE_DIR CASE
#
#   find-package   COMPONENTS prometheus from an installed tree
#   build-tree     COMPONENTS prometheus from the build tree itself
#                  (UtilizationMonitor_DIR), nothing installed
#   pkg-config     utilization_monitor_prometheus.pc
#   core-alone     the core's .so, .pc and CMake files name no prometheus;
#                  a consumer without the component configures where
#                  prometheus-cpp cannot be found
#   components     each install component holds only its own files
#   not-built      built with UTILIZATION_MONITOR_PROMETHEUS=OFF: asking for
#                  the component fails with a message that says so
set -euo pipefail
build_dir=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
case_name=$3
consumer=$src/tests/prometheus/consumer
core_consumer=$src/tests/package/consumer
work=$(mktemp -d /tmp/addon-consumer-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
install_tree() { cmake --install "$1" --prefix "$2" >/dev/null; }
configure() { cmake -S "$1" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "${@:3}"; }

case $case_name in
  find-package)
    install_tree "$build_dir" "$prefix"
    configure "$consumer" "$work/build" >/dev/null
    cmake --build "$work/build" >/dev/null
    # Both libraries from the installed tree, none from the build tree.
    ldd "$work/build/consumer" >"$work/ldd"
    for lib in libutilization_monitor.so.3 libutilization_monitor_prometheus.so.1; do
      grep -F "$lib => $prefix/" "$work/ldd" >/dev/null || fail "$lib not from $prefix: $(cat "$work/ldd")"
    done
    "$work/build/consumer"
    ;;

  build-tree)
    configure "$consumer" "$work/build" -DUtilizationMonitor_DIR="$build_dir" >"$work/log" 2>&1 ||
      fail "configure: $(cat "$work/log")"
    cmake --build "$work/build" >/dev/null
    ldd "$work/build/consumer" >"$work/ldd"
    for lib in libutilization_monitor.so.3 libutilization_monitor_prometheus.so.1; do
      grep -F "$lib => $build_dir/" "$work/ldd" >/dev/null || fail "$lib not from $build_dir: $(cat "$work/ldd")"
    done
    "$work/build/consumer"
    ;;

  pkg-config)
    install_tree "$build_dir" "$prefix"
    pc=$(find "$prefix" -name utilization_monitor_prometheus.pc)
    [ -n "$pc" ] || fail "utilization_monitor_prometheus.pc not installed"
    export PKG_CONFIG_PATH=$(dirname "$pc")
    pkg-config --exists --print-errors 'utilization_monitor_prometheus >= 1.0'
    pkg-config --print-requires utilization_monitor_prometheus | grep -q '^utilization_monitor ' ||
      fail "the .pc does not require the core"
    # shellcheck disable=SC2046
    c++ -std=c++11 -o "$work/pc-consumer" "$consumer/main.cpp" \
      $(pkg-config --cflags --libs utilization_monitor_prometheus) \
      -Wl,-rpath,"$(pkg-config --variable=libdir utilization_monitor_prometheus)"
    ldd "$work/pc-consumer" | grep -F "libutilization_monitor_prometheus.so.1 => $prefix/" >/dev/null ||
      fail "the add-on does not come from $prefix"
    "$work/pc-consumer"
    ;;

  core-alone)
    install_tree "$build_dir" "$prefix"
    core_so=$(find "$prefix" -name 'libutilization_monitor.so.3')
    [ -n "$core_so" ] || fail "core library not installed"
    if readelf -d "$core_so" | grep NEEDED | grep -i prometheus; then
      fail "the core library needs prometheus-cpp"
    fi
    core_pc=$(find "$prefix" -name utilization_monitor.pc)
    [ -n "$core_pc" ] || fail "utilization_monitor.pc not installed"
    if grep -i prometheus "$core_pc"; then fail "utilization_monitor.pc names prometheus"; fi
    core_targets=$(find "$prefix" -name UtilizationMonitorTargets.cmake)
    [ -n "$core_targets" ] || fail "UtilizationMonitorTargets.cmake not installed"
    if grep -i prometheus "$core_targets"; then fail "the core's CMake targets name prometheus"; fi
    # The config must not look for prometheus-cpp unless asked to.
    configure "$core_consumer" "$work/core" -DCMAKE_DISABLE_FIND_PACKAGE_prometheus-cpp=ON >"$work/log" 2>&1 ||
      fail "the core alone needs prometheus-cpp: $(cat "$work/log")"
    cmake --build "$work/core" >/dev/null
    "$work/core/consumer"
    # ...and the same switch does hide prometheus-cpp from the component.
    if configure "$consumer" "$work/with-component" \
      -DCMAKE_DISABLE_FIND_PACKAGE_prometheus-cpp=ON >"$work/log" 2>&1; then
      fail "the component configured without prometheus-cpp"
    fi
    ;;

  components)
    # Runtime and development files of the add-on install apart from each
    # other and from the core's.
    for component in library development prometheus_library prometheus_development; do
      cmake --install "$build_dir" --prefix "$work/$component" --component "$component" >/dev/null
      (cd "$work/$component" && find . -type f -o -type l | sort) >"$work/$component.files"
    done
    expect() {  # component, extended regex every file must match
      grep -Evq "$2" "$work/$1.files" && fail "$1 holds: $(grep -Ev "$2" "$work/$1.files")"
      [ -s "$work/$1.files" ] || fail "$1 is empty"
    }
    expect prometheus_library '/libutilization_monitor_prometheus\.so\.1(\.0\.0)?$'
    expect prometheus_development 'utilization_monitor_prometheus\.(hpp|pc)$|/libutilization_monitor_prometheus\.so$|/UtilizationMonitorPrometheusTargets(-[a-z]+)?\.cmake$'
    expect library '/libutilization_monitor\.so\.[0-9]+(\.[0-9]+\.[0-9]+)?$'
    if grep -i prometheus "$work/development.files"; then fail "the core's development component holds add-on files"; fi
    ;;

  not-built)
    cmake -S "$src" -B "$work/build" -G Ninja -DUTILIZATION_MONITOR_PROMETHEUS=OFF \
      -DUTILIZATION_MONITOR_BUILD_TESTS=OFF -DUTILIZATION_MONITOR_BUILD_EXAMPLES=OFF \
      -DUTILIZATION_MONITOR_BUILD_BENCHMARKS=OFF -DUTILIZATION_MONITOR_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$work/build" >/dev/null
    install_tree "$work/build" "$prefix"
    if find "$prefix" -printf "%P\n" | grep -i prometheus; then fail "files of the add-on installed"; fi
    if configure "$consumer" "$work/consumer" >"$work/log" 2>&1; then
      fail "find_package with COMPONENTS prometheus succeeded"
    fi
    grep -q 'component "prometheus" is not installed' "$work/log" ||
      fail "no clear message: $(cat "$work/log")"
    # Without the component, the same tree serves the core.
    configure "$core_consumer" "$work/core" >/dev/null
    cmake --build "$work/core" >/dev/null
    "$work/core/consumer"
    ;;

  *)
    echo "usage: $0 BUILD_DIR SOURCE_DIR find-package|build-tree|pkg-config|core-alone|components|not-built" >&2
    exit 2
    ;;
esac
echo "$case_name passed"
