#!/usr/bin/env bash
# Set up, build, and run the whole test suite; then say why each skipped
# test skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build prometheus packaging python tests
scripts/build.sh
build_dir=${BUILD_DIR:-build}
junit=$(mktemp /tmp/ctest-junit-XXXXXX)
trap 'rm -f "$junit"' EXIT
status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$(scripts/test_jobs.sh)" \
  --output-junit "$junit" || status=$?
python3 tests/skip_reasons.py "$junit" || true
exit "$status"
