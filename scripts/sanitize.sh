#!/usr/bin/env bash
# Builds and runs the whole test suite under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer (CMakePresets.json).
# Any report fails the run. Usage: scripts/sanitize.sh [asan|tsan]...
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build prometheus reliability python
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(asan tsan)
for preset in "${presets[@]}"; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$(scripts/test_jobs.sh)"
done
