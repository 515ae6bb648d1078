#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs a small
# host program against it twice: through find_package and through pkg-config.
set -euo pipefail
build_dir=$1
consumer_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
