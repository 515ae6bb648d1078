#!/usr/bin/env bash
# Set up, build everything the README shows (utilmon with --listen, the
# examples), and print this machine's live figures with utilmon. Arguments
# go to utilmon; ten samples, one a second, unless they give --count.
#
#   scripts/run.sh
#   scripts/run.sh --per-cpu --format json
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build prometheus
# The build's progress on stderr, so that stdout holds utilmon's figures
# alone (for a pipe into jq, say).
scripts/build.sh >&2
count=(--count 10)
for arg in "$@"; do
  case $arg in --count | --count=*) count=() ;; esac
done
exec "${BUILD_DIR:-build}/tools/utilmon" "${count[@]}" "$@"
