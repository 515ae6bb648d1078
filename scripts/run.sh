#!/usr/bin/env bash
# Set up, build, and print the live figures of this machine for a while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
exec "${BUILD_DIR:-build}/examples/print_utilization" "${1:-10}"
