#!/usr/bin/env bash
# Builds and installs the project with an absolute CMAKE_INSTALL_LIBDIR
# outside the prefix, as Nix and Guix lay out a package's outputs, then
# runs the installed utilmon without any library path and builds the
# consumer through the installed .pc and CMake package.
#
#   install_paths_test.sh SOURCE_DIR CONSUMER_DIR CXX_COMPILER VERSION
set -euo pipefail
source_dir=$1
consumer_dir=$2
cxx=$3
version=$4
soname=libutilization_monitor.so.${version%%.*}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/out
libdir=$work/lib-out/lib

# A plain build: the layout is the point, not the sanitizers of the tree
# this runs from.
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS= \
  -DCMAKE_SHARED_LINKER_FLAGS= \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$libdir" \
  -DUTILIZATION_MONITOR_BUILD_TESTS=OFF -DUTILIZATION_MONITOR_BUILD_EXAMPLES=OFF \
  -DUTILIZATION_MONITOR_BUILD_BENCHMARKS=OFF -DUTILIZATION_MONITOR_BUILD_TOOLS=ON \
  -DUTILIZATION_MONITOR_INSTALL=ON >/dev/null
cmake --build "$work/build" >/dev/null
cmake --install "$work/build" >/dev/null

fail() { echo "$*"; exit 1; }

echo "== utilmon's RUNPATH"
runpath=$(readelf -d "$prefix/bin/utilmon" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
echo "$runpath"
[ "$runpath" = '$ORIGIN/../../lib-out/lib' ] || fail "RUNPATH is not bin's path to $libdir"
env -u LD_LIBRARY_PATH "$prefix/bin/utilmon" --version
# Where the dynamic linker finds the library, as a real path.
loaded() { env -u LD_LIBRARY_PATH ldd "$1" | awk -v soname="$soname" '$1 == soname {print $3}' | xargs -r realpath; }
[ "$(loaded "$prefix/bin/utilmon")" = "$libdir/libutilization_monitor.so.$version" ] ||
  fail "utilmon does not load $libdir/$soname: $(loaded "$prefix/bin/utilmon")"

# The server module, where it exists, is found beside the library.
if [ -e "$libdir/utilmon/utilmon-listen.so" ]; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  env -u LD_LIBRARY_PATH "$prefix/bin/utilmon" --listen "127.0.0.1:$port" --count 1 2>"$work/listen.err" ||
    { cat "$work/listen.err"; fail "utilmon --listen from the install failed"; }
  grep -q "serving http://127.0.0.1:$port/metrics" "$work/listen.err" || fail "$(cat "$work/listen.err")"
  echo "--listen: module loaded from $libdir/utilmon"
fi

echo "== pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
pcs=(utilization_monitor)
[ -e "$libdir/pkgconfig/utilization_monitor_prometheus.pc" ] && pcs+=(utilization_monitor_prometheus)
for pc in "${pcs[@]}"; do
  got_lib=$(realpath -m "$(pkg-config --variable=libdir "$pc")")
  got_inc=$(realpath -m "$(pkg-config --variable=includedir "$pc")")
  got_prefix=$(realpath -m "$(pkg-config --variable=prefix "$pc")")
  echo "$pc: libdir $got_lib, includedir $got_inc, prefix $got_prefix"
  [ "$got_lib" = "$libdir" ] || fail "$pc: libdir is not $libdir"
  [ "$got_inc" = "$prefix/include" ] || fail "$pc: includedir is not $prefix/include"
  [ "$got_prefix" = "$prefix" ] || fail "$pc: prefix is not $prefix"
done
# shellcheck disable=SC2046
"$cxx" -std=c++11 -o "$work/pc-consumer" "$consumer_dir/main.cpp" \
  $(pkg-config --cflags --libs utilization_monitor) -Wl,-rpath,"$libdir"
"$work/pc-consumer"

echo "== find_package"
cmake -S "$consumer_dir" -B "$work/cmake-build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$work/lib-out" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
[ "$(loaded "$work/cmake-build/consumer")" = "$libdir/libutilization_monitor.so.$version" ] ||
  fail "the consumer does not load $libdir/$soname"
"$work/cmake-build/consumer"
echo "installed with an absolute libdir: all found"
