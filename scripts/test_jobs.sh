#!/usr/bin/env bash
# How many tests run at once: one per CPU this process may use (nproc
# counts the affinity mask, as taskset sets it), and at least 4, since most
# tests sleep between the worker's cycles or wait on a server; the tests
# that measure CPU time or the whole host run alone (RUN_SERIAL).
# TEST_JOBS overrides.
set -euo pipefail
jobs=${TEST_JOBS:-$(nproc)}
if [ -z "${TEST_JOBS:-}" ] && [ "$jobs" -lt 4 ]; then jobs=4; fi
echo "$jobs"
