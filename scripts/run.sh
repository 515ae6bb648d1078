#!/usr/bin/env bash
# Set up, build, and print this machine's live figures with utilmon; extra
# arguments go to utilmon (default: 10 samples, one a second).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
[ $# -eq 0 ] && set -- --count 10
exec "${BUILD_DIR:-build}/tools/utilmon" "$@"
