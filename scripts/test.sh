#!/usr/bin/env bash
# Set up, build, and run the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build prometheus packaging tests
scripts/build.sh
# The staged tests mostly sleep between the worker's cycles, so they run
# side by side even on two cores.
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j 8
