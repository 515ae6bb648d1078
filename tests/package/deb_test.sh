#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks its dependencies and
# contents, and runs utilmon from it unpacked into a scratch root.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command -v dpkg-shlibdeps >/dev/null || { echo "skipped: dpkg-dev is not installed"; exit 77; }
cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null
deb=$(ls "$work"/out/*.deb)
echo "built $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Found by dpkg-shlibdeps from what the binaries link: runtime packages
# with versions, such as libboost-thread1.74.0 (>= ...).
for runtime in 'libboost-thread[0-9.]+ \(' 'libc6 \(' 'libstdc\+\+6 \('; do
  grep -Eq "$runtime" <<<"$depends" || { echo "FAIL: no $runtime in Depends"; exit 1; }
done

dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for f in ./usr/bin/utilmon ./usr/include/utilization_monitor.hpp \
         ./usr/lib/libutilization_monitor.so.2 \
         ./usr/lib/cmake/UtilizationMonitor/UtilizationMonitorConfig.cmake \
         ./usr/lib/pkgconfig/utilization_monitor.pc; do
  grep -qxF "$f" "$work/files" || { echo "FAIL: $f missing from the package"; exit 1; }
done

dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/utilmon" --count 1 --format csv
echo "passed: deb"
