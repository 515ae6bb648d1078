#!/usr/bin/env bash
# The pages' installed-tree commands, as written: /opt/um is a tmpfs in a
# private mount namespace, so nothing reaches this machine's /opt. The
# current directory holds "build" (this build tree) and "examples", as a
# clone does after the quick start.
#
#   install_test.sh PAGE SOURCE_DIR BUILD_DIR NAME
#     install                 the install block (docs/packaging.md), then
#                             examples/consumers/find-package against /opt/um
#     pkg-config-prometheus   the add-on's pkg-config block
#                             (docs/embedding.md), then
#                             examples/consumers/find-package-prometheus
set -euo pipefail
if [ "${README_INSTALL_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: a private /opt needs root"; exit 77; }
  # shellcheck source=../package/private_mounts.sh
  . "$(dirname "$0")/../package/private_mounts.sh"
  if why=$(private_mounts_unavailable); then echo "skipped: $why"; exit 77; fi
  README_INSTALL_INSIDE=1 exec unshare -m "$0" "$@"
fi
readme=$(realpath "$1")
source_dir=$(realpath "$2")
build_dir=$(realpath "$3")
name=$4
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }

mount --make-rprivate /
mkdir -p /opt
mount -t tmpfs tmpfs /opt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ln -s "$build_dir" build
ln -s "$source_dir/examples" examples

# Builds examples/consumers/DIR's CMakeLists.txt from SOURCE (as
# my_service.cpp) against /opt/um, and prints its library.
consumer() {
  local dir=$1 source=$2
  mkdir "$work/$dir"
  cp "$source_dir/examples/consumers/$dir/CMakeLists.txt" "$work/$dir/"
  cp "$source" "$work/$dir/my_service.cpp"
  cmake -S "$work/$dir" -B "$work/$dir/build" -G Ninja -DCMAKE_PREFIX_PATH=/opt/um >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "configure $dir"; }
  cmake --build "$work/$dir/build" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "build $dir"; }
  ldd "$work/$dir/build/my_service" | grep -F ' => /opt/um/' || fail "$dir: nothing from /opt/um"
}

case $name in
  install)
    "$here/readme_check.py" run "$readme" install
    [ -x my_service ] || fail "the block built no my_service"
    echo "== examples/consumers/find-package"
    consumer find-package "$source_dir/examples/my_service.cpp"
    "$work/find-package/build/my_service"
    ;;
  pkg-config-prometheus)
    [ -e "$build_dir/utilization_monitor_prometheus.pc" ] || { echo "skipped: the add-on is not built"; exit 77; }
    cmake --install build --prefix /opt/um >/dev/null
    # As docs/packaging.md's install block leaves the shell.
    export PKG_CONFIG_PATH=/opt/um/lib/pkgconfig
    "$here/readme_check.py" run "$readme" pkg-config-prometheus
    LD_LIBRARY_PATH=/opt/um/lib ldd ./prometheus_exporter |
      grep -F 'libutilization_monitor_prometheus.so.1 => /opt/um/' ||
      fail "prometheus_exporter does not link the installed add-on"
    echo "== examples/consumers/find-package-prometheus"
    consumer find-package-prometheus "$source_dir/examples/prometheus_exporter.cpp"
    ;;
  *) fail "unknown block $name" ;;
esac
echo "passed: $name"
