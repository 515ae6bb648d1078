#!/usr/bin/env bash
# Soak run (not a test): a monitor with interval 0 on this machine's
# /proc/stat for a set time, reporting cycles run and resident memory at the
# start and the end. Usage: scripts/soak.sh [seconds, default 300]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${BUILD_DIR:-build}
[ -x "$build_dir/tests/soak" ] || scripts/build.sh >/dev/null
exec "$build_dir/tests/soak" "${1:-300}" 0
