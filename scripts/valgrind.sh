#!/usr/bin/env bash
# Runs every test of the GoogleTest suites under valgrind memcheck, one test
# per process and several side by side (the staged tests mostly sleep). Any
# memcheck error or a definite or indirect leak fails the run.
# Uses the normal build in build/ (or $BUILD_DIR); VALGRIND_JOBS sets how
# many run at once, by default scripts/test_jobs.sh's count.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build prometheus reliability
build_dir=${BUILD_DIR:-build}
[ -x "$build_dir/tests/unit_tests" ] || scripts/build.sh >/dev/null
jobs=${VALGRIND_JOBS:-$(scripts/test_jobs.sh)}
logs=$(mktemp -d /tmp/valgrind-logs-XXXXXX)

# cgroup_live_tests is left out: its busy loops under real quotas measure
# the scheduler, and valgrind runs a process's threads one at a time.
suites=()
for suite in unit_tests monitor_tests fault_tests rewind_tests stress_tests \
    cgroup_staged_tests container_monitor_tests pressure_staged_tests pressure_monitor_tests \
    c_api/target_process_tests \
    prometheus/prometheus_collector_tests server/server_unit_tests server/exporter_unit_tests \
    fork_tests; do
  [ -x "$build_dir/tests/$suite" ] && suites+=("$suite")
done

# One line per test: the executable and the test's full name. Valgrind
# keeps a few descriptors for itself and lowers the descriptor limit the
# process sees below the one /proc/self/limits shows, which the live
# process-figures test compares.
list=$logs/tests
for suite in "${suites[@]}"; do
  "$build_dir/tests/$suite" --gtest_list_tests |
    awk -v exe="$build_dir/tests/$suite" '
      /^[^ ]/ { sub(/ .*/, ""); group = $0; next }
      { sub(/^ +/, ""); sub(/ .*/, ""); print exe, group $0 }'
done | grep -v ' ProcessReadingTest\.LiveFiguresOfThisProcessAreSane$' >"$list"

# --soname-synonyms=somalloc=nouserintercepts: the tests' own operator new
# (counting, failing on demand) stays in place; memcheck still sees the
# malloc() underneath. The forked child of the thread-creation test inherits
# the parent's error count, so children are left silent: the parent reports.
run_one() {
  local exe=$1 name=$2 log=$3
  if valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
      --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
      --soname-synonyms=somalloc=nouserintercepts --child-silent-after-fork=yes \
      --fair-sched=yes --num-callers=40 --log-file="$log.vg" \
      "$exe" --gtest_filter="$name" >"$log.out" 2>&1; then
    echo "ok   $name"
  else
    echo "FAIL $name (exit $?)"
    cat "$log.out" "$log.vg"
  fi
}
export -f run_one

n=0
while read -r exe name; do
  echo "$exe $name $logs/$n"
  n=$((n + 1))
done <"$list" | xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ >"$logs/results"

grep -v '^ok   ' "$logs/results" || true
passed=$(grep -c '^ok   ' "$logs/results" || true)
failed=$(grep -c '^FAIL ' "$logs/results" || true)
echo "valgrind memcheck: $passed passed, $failed failed"
rm -rf "$logs"
[ "$failed" -eq 0 ]
