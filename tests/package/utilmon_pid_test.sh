#!/usr/bin/env bash
# utilmon --pid watching another process from outside its cgroup: a busy
# loop in a cgroup of its own with a 0.5-CPU quota and a one-CPU affinity
# mask, a target that exits, a pid that does not exist.
#
#   utilmon_pid_test.sh UTILMON C-API-TEST CASE
# CASE: burner-v1 | burner-v2 | target-exits | unknown-pid | hidden-cgroups
# Cases that need root or a hierarchy this machine lacks exit 77 (skipped).
set -uo pipefail
utilmon=$1
c_api_test=$2
case_name=$3
work=$(mktemp -d)
name=utilmon-pid-test-$$
cgroups=()
pids=()

cleanup() {
  local pid cg
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  # The kernel may take a moment to let go of a cgroup whose last task died.
  for cg in "${cgroups[@]}"; do
    for _ in $(seq 100); do
      rmdir "$cg" 2>/dev/null
      [ -d "$cg" ] || break
      sleep 0.1
    done
    [ -d "$cg" ] && echo "could not remove $cg"
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "skipped: $*"; exit 77; }

# A busy loop on CPU 0 in the given cgroup directories; its pid in $burner.
start_burner() {
  # shellcheck disable=SC2016
  taskset -c 0 sh -c 'for cg; do echo $$ >"$cg/cgroup.procs" || exit 1; done
    exec sh -c "while :; do :; done"' sh "$@" &
  burner=$!
  pids+=("$burner")
  sleep 0.5
  kill -0 "$burner" 2>/dev/null || fail "the burner did not start"
}

# Runs utilmon --pid on the burner from this (outer) cgroup and checks the
# container figures: the quota, the mask, the cgroup's usage near it.
check_burner() {
  "$utilmon" --pid "$burner" --count 4 --format json >"$work/out" 2>"$work/err" ||
    fail "utilmon exit $?: $(cat "$work/err")"
  cat "$work/out"
  python3 - "$work/out" <<'PY' || fail "figures"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert len(rows) == 4, rows
for row in rows:
    assert row["limit_cpus"] == 0.5, row
    assert row["allowed_cpus"] == 1, row
# The first sample may start mid-second of the burner's start; the rest run
# against the quota. Throttled most periods: it always wants more.
for row in rows[1:]:
    assert 80.0 <= row["cgroup_usage"] <= 115.0, row
    assert row["throttled"] is not None and row["throttled"] > 50.0, row
PY
  # The C interface on the same process.
  UM_TEST_PID=$burner UM_TEST_LIMIT=0.5 "$c_api_test" other-process || fail "C interface"
}

case "$case_name" in
  burner-v1)
    [ "$(id -u)" -eq 0 ] || skip "needs root"
    cpu=$(findmnt -rn -t cgroup -o TARGET,OPTIONS | awk '$2 ~ /(^|,)cpu(,|$)/ { print $1; exit }')
    acct=$(findmnt -rn -t cgroup -o TARGET,OPTIONS | awk '$2 ~ /(^|,)cpuacct(,|$)/ { print $1; exit }')
    [ -n "$cpu" ] && [ -n "$acct" ] || skip "no cgroup v1 cpu and cpuacct hierarchies"
    cgroups+=("$cpu/$name")
    [ "$acct" != "$cpu" ] && cgroups+=("$acct/$name")
    mkdir "${cgroups[@]}" || fail "mkdir"
    echo 100000 >"$cpu/$name/cpu.cfs_period_us" && echo 50000 >"$cpu/$name/cpu.cfs_quota_us" ||
      fail "cannot set the quota"
    start_burner "${cgroups[@]}"
    check_burner
    ;;

  burner-v2)
    [ "$(id -u)" -eq 0 ] || skip "needs root"
    root=$(findmnt -rn -t cgroup2 -o TARGET | head -1)
    [ -n "$root" ] || skip "no cgroup v2 hierarchy"
    grep -qw cpu "$root/cgroup.subtree_control" 2>/dev/null ||
      skip "the cpu controller is not enabled in $root (bound to v1 here?)"
    cgroups+=("$root/$name")
    mkdir "$root/$name" || fail "mkdir"
    echo "50000 100000" >"$root/$name/cpu.max" || fail "cannot set cpu.max"
    start_burner "$root/$name"
    check_burner
    ;;

  target-exits)
    sleep 3 &
    target=$!
    pids+=("$target")
    start=$(date +%s)
    "$utilmon" --pid "$target" --format csv >"$work/out" 2>"$work/err"
    status=$?
    cat "$work/out" "$work/err"
    [ $status -eq 1 ] || fail "exit $status, expected 1"
    grep -qx "utilmon: process $target exited; stopping" "$work/err" || fail "stderr: $(cat "$work/err")"
    [ "$(head -1 "$work/out")" = "time,smoothed,raw,limit_cpus,allowed_cpus,cgroup_usage,throttled" ] ||
      fail "no container-scope header"
    # It ends with the target, not at some later sample or timeout.
    [ $(($(date +%s) - start)) -lt 30 ] || fail "took $(($(date +%s) - start)) s"
    ;;

  unknown-pid)
    # A pid that was just in use and is no more.
    true &
    gone=$!
    wait $gone
    "$utilmon" --pid "$gone" --count 1 >"$work/out" 2>"$work/err"
    status=$?
    [ $status -eq 2 ] || fail "exit $status, expected 2"
    [ -s "$work/out" ] && fail "wrote to stdout"
    head -1 "$work/err" | grep -qx "utilmon: --pid $gone: no such process" || fail "stderr: $(cat "$work/err")"
    # And a zombie: exited, not yet reaped.
    sh -c 'sleep 0.2 & exec sleep 30' &
    parent=$!
    pids+=("$parent")
    sleep 1
    zombie=$(pgrep -P "$parent" -x sleep)
    [ -n "$zombie" ] && grep -q '^State:.*Z' "/proc/$zombie/status" || fail "no zombie to test with"
    "$utilmon" --pid "$zombie" --count 1 >"$work/out" 2>"$work/err"
    status=$?
    [ $status -eq 2 ] || fail "zombie: exit $status, expected 2"
    echo "ok: $(head -1 "$work/err")"
    ;;

  hidden-cgroups)
    # utilmon where no cgroup hierarchy is mounted, as in a sidecar with a
    # cgroupfs of its own: figures without the cgroup's, and a warning.
    [ "$(id -u)" -eq 0 ] || skip "needs root"
    # shellcheck source=private_mounts.sh
    . "$(dirname "$0")/private_mounts.sh"
    if why=$(private_mounts_unavailable); then skip "$why"; fi
    sleep 30 &
    target=$!
    pids+=("$target")
    unshare -m --propagation private sh -c \
      'for m in $(findmnt -rn -t cgroup,cgroup2 -o TARGET | sort -r); do umount "$m" || exit 3; done
       exec "$0" --pid "$1" --count 1 --format json' "$utilmon" "$target" >"$work/out" 2>"$work/err"
    status=$?
    cat "$work/out" "$work/err"
    [ $status -eq 3 ] && skip "cannot unmount the cgroup hierarchies here"
    [ $status -eq 0 ] || fail "exit $status"
    grep -q "warning: --pid $target: its cgroups are not visible here" "$work/err" || fail "no warning"
    grep -q '"cgroup_usage":null' "$work/out" || fail "a cgroup figure without a cgroup"
    # Where they are visible (the unknown-pid and burner cases), no warning.
    "$utilmon" --pid "$target" --count 1 >/dev/null 2>"$work/err" || fail "exit $?"
    [ -s "$work/err" ] && fail "stderr with the cgroups visible: $(cat "$work/err")"
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "passed: $case_name"
