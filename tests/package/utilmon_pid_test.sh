#!/usr/bin/env bash
# utilmon --pid watching another process from outside its cgroup: a busy
# loop in a cgroup of its own with a 0.5-CPU quota and a one-CPU affinity
# mask, watched from the host and from a sidecar (a cgroup and mount
# namespace of its own, with its own cgroupfs, sharing the target's pid
# namespace); a target that exits, a pid that does not exist.
#
#   utilmon_pid_test.sh UTILMON C-API-TEST CASE
# CASE: burner-v1 | burner-v2 | sidecar-v1 | sidecar-v2 | sidecar-unified |
#       target-exits | unknown-pid | hidden-cgroups | hostile-symlinks |
#       hostile-fifo | hostile-zero | hostile-pressure | deep-cgroup
# Cases that need root or a hierarchy this machine lacks exit 77 (skipped).
set -uo pipefail
utilmon=$1
c_api_test=$2
case_name=$3
work=$(mktemp -d)
name=utilmon-pid-test-$$
cgroups=()
pids=()
pub=
for_others_dir=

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
  [ -n "$pub" ] && rm -rf "$pub"
  [ -n "$for_others_dir" ] && rm -rf "$for_others_dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "skipped: $*"; exit 77; }

# The burners run on the first CPU of this test's affinity mask (13 under
# taskset -c 13,14), never on one the mask leaves to other work.
burner_cpu=$(taskset -cp $$ | sed -E 's/.*: *([0-9]+).*/\1/')

# A busy loop on $burner_cpu in the given cgroup directories; its pid in
# $burner.
start_burner() {
  # shellcheck disable=SC2016
  taskset -c "$burner_cpu" sh -c 'for cg; do echo $$ >"$cg/cgroup.procs" || exit 1; done
    exec sh -c "while :; do :; done"' sh "$@" &
  burner=$!
  pids+=("$burner")
  sleep 0.5
  kill -0 "$burner" 2>/dev/null || fail "the burner did not start"
}

# Half a CPU every 100 ms, with the largest weight: work beside the test
# would otherwise take so much of the CPU that the cgroup's fair share
# falls below its quota, and it is never throttled.
half_cpu_quota() {
  if [ "${2:-}" = v2 ]; then
    echo "50000 100000" >"$1/cpu.max" && echo 10000 >"$1/cpu.weight"
  else
    echo 100000 >"$1/cpu.cfs_period_us" && echo 50000 >"$1/cpu.cfs_quota_us" &&
      echo 262144 >"$1/cpu.shares"
  fi || fail "cannot set the quota in $1"
}

# Runs utilmon --pid on the burner (from this outer cgroup, or through
# the command in $watch_from, the pid as it sees it in $watch_pid) and checks
# the container figures: the quota, the mask, the cgroup's usage near it.
# With "any-limit", the quota is out of sight and the limit is whatever the
# cgroups seen allow: the usage is checked as CPUs used.
# The burner's own CPU seconds so far (utime + stime), and the clock.
burner_cpu_seconds() {
  python3 - "$burner" <<'PY'
import os, sys, time
fields = open("/proc/%s/stat" % sys.argv[1]).read().rsplit(")", 1)[1].split()
print((int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), time.monotonic())
PY
}

check_burner() {
  local pid=${watch_pid:-$burner} before after
  before=$(burner_cpu_seconds)
  ${watch_from:-} "$utilmon" --pid "$pid" --count 4 --format json >"$work/out" 2>"$work/err" ||
    fail "utilmon exit $?: $(cat "$work/err")"
  after=$(burner_cpu_seconds)
  cat "$work/out" "$work/err"
  [ -s "$work/err" ] && fail "stderr: $(cat "$work/err")"
  python3 - "$work/out" "${1:-}" "$before" "$after" <<'PY' || fail "figures"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
quota_seen = sys.argv[2] != "any-limit"
# What the burner itself got meanwhile, in CPUs: other work on its CPU
# (tests side by side, other jobs on the machine) may leave it short of
# its quota, and the cgroup then counts less.
(cpu0, t0), (cpu1, t1) = [map(float, a.split()) for a in sys.argv[3:5]]
own = (cpu1 - cpu0) / (t1 - t0)
print("the burner got %.3f CPUs by its own count" % own)
low = min(0.40, own - 0.1)
assert len(rows) == 4, rows
for row in rows:
    assert row["limit_cpus"] is not None, row
    if quota_seen:
        assert row["limit_cpus"] == 0.5, row
    assert row["allowed_cpus"] == 1, row
# The first sample may start mid-second of the burner's start; the rest run
# against the quota. Throttled in every sample, and in most periods of at
# least one: it always wants more, but on a loaded CPU some periods end
# before it has used its quota.
for row in rows[1:]:
    assert row["cgroup_usage"] is not None, row
    used = row["cgroup_usage"] / 100.0 * row["limit_cpus"]
    assert low <= used <= 0.575, (used, own, row)
    if quota_seen:
        assert row["throttled"] is not None and row["throttled"] > 0.0, row
used = [row["cgroup_usage"] / 100.0 * row["limit_cpus"] for row in rows[1:]]
assert abs(sum(used) / len(used) - own) <= 0.1, (used, own)
# On a CPU shared with other work the kernel may throttle it in only every
# other period even while it gets its whole quota (seen: exactly 50 % on
# two CPUs busy with the rest of the suite).
if quota_seen:
    assert max(row["throttled"] for row in rows[1:]) >= 40.0, rows
    # At its limit it is never idle: held by the quota, busy with its work,
    # or waiting in a period its quota left it short. From the third sample:
    # a new cause holds two samples before it shows, and the first may be
    # of the burner's start.
    for row in rows[2:]:
        assert row["cause"] in ("throttled", "busy", "contended"), row
PY
  [ "${1:-}" = any-limit ] && return
  # The C interface on the same process.
  UM_TEST_PID=$pid UM_TEST_LIMIT=0.5 ${watch_from:-} "$c_api_test" other-process ||
    fail "C interface"
}

# A container as a runtime makes one: a cgroup and a mount namespace of its
# own, entered after joining the cgroup directories in $join (so that they
# are its namespace's roots), with a fresh mount over each mount point in
# $remount ("MOUNTPOINT TYPE OPTIONS" lines: its own cgroupfs, or a tmpfs
# that hides a hierarchy). `container [--pid] CMD...`; --pid gives it a pid
# namespace too, with a /proc of its own.
container() {
  local pidns=()
  if [ "$1" = --pid ]; then
    pidns=(--pid --fork --mount-proc)
    shift
  fi
  # shellcheck disable=SC2016
  sh -c 'for cg in $1; do echo $$ >"$cg/cgroup.procs" || exit 3; done
    shift
    exec unshare --cgroup --mount --propagation private "$@"' sh "$join" \
    "${pidns[@]}" sh -c 'printf "%s\n" "$1" | while read -r mp type options; do
        [ -n "$mp" ] || continue
        # The kernel refuses a cgroupfs right on a mount of the same
        # hierarchy: a tmpfs goes between, as a container'"'"'s own root has.
        case $type in
          cgroup*) mount -t tmpfs none "$mp" || exit 4 ;;
        esac
        mount -t "$type" -o "$options" none "$mp" || exit 4
      done || exit 4
      shift
      exec "$@"' sh "$remount" "$@"
}
export -f container

# The watcher in a sidecar beside the burner: in the burner's pid namespace
# (with a /proc for it), but a cgroup, cgroup namespace and cgroupfs of its
# own ($sidecar_join, $remount).
in_sidecar() {
  nsenter --pid="/proc/$burner/ns/pid" -- env join="$sidecar_join" \
    remount="/proc proc rw
$remount" bash -c 'container "$@"' sh "$@"
}

# Every mount point of the v1 hierarchy with controller $1, or of cgroup v2
# when $1 is empty.
mount_points() {
  if [ -n "$1" ]; then
    findmnt -rn -t cgroup -o TARGET,OPTIONS | awk -v c="$1" '$2 ~ "(^|,)" c "(,|$)" { print $1 }'
  else
    findmnt -rn -t cgroup2 -o TARGET
  fi
}

# $remount lines for one hierarchy: "TYPE OPTIONS" on its first mount point
# (a cgroupfs of the container's own, or "tmpfs rw" to hide it), a tmpfs
# over every other, as a container sees none of the host's mounts.
remount_lines() {
  local mp how=$2
  while read -r mp; do
    echo "$mp $how"
    how="tmpfs rw"
  done < <(mount_points "$1")
}

# The v1 cpu and cpuacct hierarchies' first mount points in $cpu and $acct
# (one and the same where they are mounted together); skips without them.
need_v1_cpu() {
  cpu=$(mount_points cpu | head -1)
  acct=$(mount_points cpuacct | head -1)
  [ -n "$cpu" ] && [ -n "$acct" ] || skip "no cgroup v1 cpu and cpuacct hierarchies"
}

# The cgroup v2 root in $root, with the cpu controller given to its
# children; skips without.
need_v2_cpu() {
  root=$(mount_points "" | head -1)
  [ -n "$root" ] || skip "no cgroup v2 hierarchy"
  grep -qw cpu "$root/cgroup.subtree_control" 2>/dev/null ||
    skip "the cpu controller is not enabled in $root (bound to v1 here?)"
}

# What a sidecar needs: root, nsenter and a private mount namespace.
need_sidecar() {
  [ "$(id -u)" -eq 0 ] || skip "needs root"
  command -v nsenter >/dev/null || skip "no nsenter"
  # shellcheck source=private_mounts.sh
  . "$(dirname "$0")/private_mounts.sh"
  if why=$(private_mounts_unavailable); then skip "$why"; fi
}

# `sidecar_case TARGET-CGROUPS SIDECAR-CGROUPS [any-limit]`: the burner in a
# container with its own pid namespace, watched from a sidecar and from here.
sidecar_case() {
  local parent
  join=$1 remount=$remount taskset -c "$burner_cpu" bash -c 'container --pid sh -c "while :; do :; done"' &
  parent=$!
  pids+=("$parent")
  burner=
  for _ in $(seq 100); do
    # unshare, then its child: the namespace's first process.
    burner=$(pgrep -P "$(pgrep -P "$parent" -x unshare)" 2>/dev/null)
    [ -n "$burner" ] && break
    sleep 0.1
  done
  [ -n "$burner" ] || fail "the burner did not start"
  pids+=("$burner")
  sleep 0.5
  kill -0 "$burner" 2>/dev/null || fail "the burner stopped"
  sidecar_join=$2
  watch_pid=$(awk '/^NSpid:/ { print $NF }' "/proc/$burner/status")
  echo "burner: pid $burner here, $watch_pid in its namespace"
  watch_from=in_sidecar check_burner "${3:-}"
  # From the host it is as before: its cgroups are mounted here.
  watch_pid="" check_burner "${3:-}"
}

# shellcheck disable=SC2016
unmount_all='for m in $(findmnt -rn -t cgroup,cgroup2 -o TARGET | sort -r); do umount "$m" || exit 3; done'

# A hostile target, as an unprivileged container is: uid 65534 in a user
# and mount namespace of its own, in cgroups of its own (v1 cpu with half a
# CPU, cpuacct, cgroup v2), that rearranges its view of them with the shell
# snippet $1 (run there with $cpu_dir, $acct_dir, $unified_dir its cgroup
# directories, $cpu the cpu hierarchy's mount point and $pub/flag a
# directory it may write). The watchers have no cgroup mounts of their own,
# so they read through /proc/PID/root: utilmon --pid (at most 30 s for three
# samples, and under a 4 GiB address space where no sanitizer needs more)
# must show limit_cpus $2 ("null": none), and the C interface the same,
# with a pressure wait that returns $3 (unset: either outcome).
hostile_case() {
  local attack=$1 limit=$2 pressure=${3:-} target ready
  [ "$(id -u)" -eq 0 ] || skip "needs root"
  need_v1_cpu
  unified=$(mount_points "" | head -1)
  [ -n "$unified" ] || skip "no cgroup v2 hierarchy"
  command -v setpriv >/dev/null || skip "no setpriv"
  # shellcheck source=private_mounts.sh
  . "$(dirname "$0")/private_mounts.sh"
  if why=$(private_mounts_unavailable); then skip "$why"; fi
  setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user --map-root-user --mount true 2>/dev/null ||
    skip "no unprivileged user namespaces"
  pub=$(mktemp -d "/tmp/$name-pub.XXXXXX")
  chmod 755 "$pub"
  mkdir -m 1777 "$pub/flag"
  printf '271828\n' >"$pub/secret" && chmod 600 "$pub/secret"
  printf '1000000000000\n' >"$pub/period"
  printf "root's own file\n" >"$pub/root-file" && chmod 644 "$pub/root-file"
  local own=("$cpu/$name-h" "$unified/$name-h")
  [ "$acct" != "$cpu" ] && own+=("$acct/$name-h")
  cgroups+=("${own[@]}")
  mkdir "${own[@]}" || fail "mkdir"
  half_cpu_quota "$cpu/$name-h"
  # shellcheck disable=SC2016
  sh -c 'for cg in $1; do echo $$ >"$cg/cgroup.procs" || exit 3; done; shift; exec "$@"' sh "${own[*]}" \
    env cpu="$cpu" cpu_dir="$cpu/$name-h" acct_dir="$acct/$name-h" unified_dir="$unified/$name-h" pub="$pub" \
    setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
    unshare --user --map-root-user --mount sh -c "set -e; $attack"'
      : >"$pub/flag/ready"
      exec sleep 600' &
  target=$!
  pids+=("$target")
  ready=
  for _ in $(seq 100); do
    [ -e "$pub/flag/ready" ] && ready=1 && break
    kill -0 "$target" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$ready" ] || fail "the target did not set up"
  local limits=()
  ldd "$utilmon" | grep -q 'libasan\|libtsan' || limits=(prlimit --as=4294967296)
  unshare -m --propagation private sh -c "$unmount_all"' && exec "$@"' sh \
    "${limits[@]}" timeout -k 5 30 "$utilmon" --pid "$target" --count 3 --format json >"$work/out" 2>"$work/err"
  status=$?
  cat "$work/out" "$work/err"
  [ $status -eq 0 ] || fail "utilmon exit $status"
  [ "$(grep -c '"limit_cpus":'"$limit"'[,}]' "$work/out")" -eq 3 ] || fail "limit_cpus is not $limit in every sample"
  # shellcheck disable=SC2016
  unshare -m --propagation private sh -c "$unmount_all"' && exec "$@"' sh \
    env UM_TEST_PID="$target" UM_TEST_LIMIT="${limit/null/none}" UM_TEST_PRESSURE="$pressure" \
    timeout -k 5 60 "$c_api_test" hostile-target || fail "C interface: exit $?"
  [ "$(cat "$pub/root-file")" = "root's own file" ] || fail "root's file was written: $(od -c "$pub/root-file" | head -3)"
  [ "$(cat "$pub/secret")" = 271828 ] || fail "the secret changed"
}

case "$case_name" in
  hostile-symlinks)
    # Its hierarchy's mount point covered by a tmpfs, its own directory put
    # back below it, and the ancestor's quota files symlinks to root's
    # files: the walk up ends at the tmpfs, so only its own quota counts.
    hostile_case 'mkdir "$pub/flag/keep"; mount --bind "$cpu_dir" "$pub/flag/keep"
      mount -t tmpfs none "$cpu"; mkdir "$cpu_dir"; mount --bind "$pub/flag/keep" "$cpu_dir"
      ln -s "$pub/secret" "$cpu/cpu.cfs_quota_us"; ln -s "$pub/period" "$cpu/cpu.cfs_period_us"' 0.500 timed-out
    ;;

  hostile-fifo)
    # FIFOs over its quota and its pressure file: neither blocks anything.
    hostile_case 'mkfifo "$pub/flag/fifo"; mount --bind "$pub/flag/fifo" "$cpu_dir/cpu.cfs_quota_us"
      mount --bind "$pub/flag/fifo" "$unified_dir/cpu.pressure"' null unavailable
    ;;

  hostile-zero)
    # /dev/zero over its quota and its usage: reads end at the cap.
    hostile_case 'mount --bind /dev/zero "$cpu_dir/cpu.cfs_quota_us"
      mount --bind /dev/zero "$acct_dir/cpuacct.usage"
      mount --bind /dev/zero "$unified_dir/cpu.stat"' null
    ;;

  hostile-pressure)
    # Root's regular file over its cpu.pressure: no trigger written into
    # it; its quota is read as ever.
    hostile_case 'mount --bind "$pub/root-file" "$unified_dir/cpu.pressure"' 0.500 unavailable
    ;;

  deep-cgroup)
    # 600 levels below a half-CPU quota, under the usual 1024 descriptors:
    # the walk up keeps a few open, not two for each.
    [ "$(id -u)" -eq 0 ] || skip "needs root"
    need_v1_cpu
    top="$cpu/$name-deep"
    dir=$top
    levels=("$top")
    for _ in $(seq 599); do dir="$dir/d"; levels+=("$dir"); done
    for ((i = ${#levels[@]} - 1; i >= 0; i--)); do cgroups+=("${levels[i]}"); done
    mkdir -p "$dir" || fail "mkdir"
    half_cpu_quota "$top"
    # shellcheck disable=SC2016
    sh -c 'echo $$ >"$1/cgroup.procs" && exec sleep 600' sh "$dir" &
    target=$!
    pids+=("$target")
    sleep 0.5
    (ulimit -n 1024 && timeout -k 5 60 "$utilmon" --pid "$target" --count 3 --format json) >"$work/out" 2>"$work/err"
    status=$?
    tail -1 "$work/out"; cat "$work/err"
    [ $status -eq 0 ] || fail "utilmon exit $status"
    [ "$(grep -c '"limit_cpus":0.500[,}]' "$work/out")" -eq 3 ] || fail "limit_cpus is not 0.5 in every sample"
    (ulimit -n 1024 && UM_TEST_PID=$target UM_TEST_LIMIT=0.5 timeout -k 5 60 "$c_api_test" hostile-target) ||
      fail "C interface: exit $?"
    ;;

  burner-v1)
    [ "$(id -u)" -eq 0 ] || skip "needs root"
    need_v1_cpu
    cgroups+=("$cpu/$name")
    [ "$acct" != "$cpu" ] && cgroups+=("$acct/$name")
    mkdir "${cgroups[@]}" || fail "mkdir"
    half_cpu_quota "$cpu/$name"
    start_burner "${cgroups[@]}"
    check_burner
    ;;

  burner-v2)
    [ "$(id -u)" -eq 0 ] || skip "needs root"
    need_v2_cpu
    cgroups+=("$root/$name")
    mkdir "$root/$name" || fail "mkdir"
    half_cpu_quota "$root/$name" v2
    start_burner "$root/$name"
    check_burner
    ;;

  sidecar-v1)
    need_sidecar
    need_v1_cpu
    unified=$(mount_points "" | head -1)
    mounts=("$cpu")
    remount=$(remount_lines cpu "cgroup $(findmnt -rn -o OPTIONS "$cpu")")$'\n'
    if [ "$acct" != "$cpu" ]; then
      mounts+=("$acct")
      remount+=$(remount_lines cpuacct "cgroup $(findmnt -rn -o OPTIONS "$acct")")$'\n'
    fi
    if [ -n "$unified" ]; then
      mounts+=("$unified")
      remount+=$(remount_lines "" "cgroup2 rw")
    fi
    a=() b=()
    for mp in "${mounts[@]}"; do a+=("$mp/$name-a"); b+=("$mp/$name-b"); done
    cgroups+=("${a[@]}" "${b[@]}")
    mkdir "${a[@]}" "${b[@]}" || fail "mkdir"
    half_cpu_quota "$cpu/$name-a"
    sidecar_case "${a[*]}" "${b[*]}"
    ;;

  sidecar-v2)
    need_sidecar
    need_v2_cpu
    cgroups+=("$root/$name-a" "$root/$name-b")
    mkdir "$root/$name-a" "$root/$name-b" || fail "mkdir"
    half_cpu_quota "$root/$name-a" v2
    remount=$(remount_lines "" "cgroup2 rw")
    sidecar_case "$root/$name-a" "$root/$name-b"
    ;;

  sidecar-unified)
    # A hybrid host, containers that see only cgroup v2 (the v1 cpu and
    # cpuacct hierarchies hidden): the usage comes from the target's v2
    # cpu.stat, read through its root; the v1 quota, out of sight, still
    # holds it to half a CPU.
    need_sidecar
    cpu=$(mount_points cpu | head -1)
    acct=$(mount_points cpuacct | head -1)
    unified=$(mount_points "" | head -1)
    [ -n "$cpu" ] && [ -n "$acct" ] && [ -n "$unified" ] ||
      skip "not a hybrid host with v1 cpu and cpuacct beside cgroup v2"
    a=("$cpu/$name-a" "$unified/$name-a")
    [ "$acct" != "$cpu" ] && a+=("$acct/$name-a")
    cgroups+=("${a[@]}" "$unified/$name-b")
    mkdir "${a[@]}" "$unified/$name-b" || fail "mkdir"
    half_cpu_quota "$cpu/$name-a"
    remount=$(remount_lines cpu "tmpfs rw")$'\n'
    [ "$acct" != "$cpu" ] && remount+=$(remount_lines cpuacct "tmpfs rw")$'\n'
    remount+=$(remount_lines "" "cgroup2 rw")
    sidecar_case "${a[*]}" "$unified/$name-b" any-limit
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
    [ "$(head -1 "$work/out")" = "time,smoothed,raw,limit_cpus,allowed_cpus,cgroup_usage,throttled,average_busy,least_busy,highest_mean,pressure_some,pressure_full,cause,wait,wait_source,steal" ] ||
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
    # utilmon where neither it nor the target has a cgroup hierarchy
    # mounted, and where it has none and may not reach the target's
    # (another user, no CAP_SYS_PTRACE): figures without the cgroup's, and
    # a warning that says which.
    [ "$(id -u)" -eq 0 ] || skip "needs root"
    # shellcheck source=private_mounts.sh
    . "$(dirname "$0")/private_mounts.sh"
    if why=$(private_mounts_unavailable); then skip "$why"; fi
    command -v setpriv >/dev/null || skip "no setpriv"
    # uid 65534 runs a copy: the build tree may lie where only root can
    # enter (a clone under a home or a `mktemp -d`).
    # shellcheck source=copy_for_others.sh
    . "$(dirname "$0")/copy_for_others.sh"
    copy_for_others "$utilmon" || fail "cannot copy utilmon where uid 65534 can run it"
    unshare -m --propagation private sh -c "$unmount_all"' && exec sleep 30' &
    bare=$!
    pids+=("$bare")
    sleep 30 &
    target=$!
    pids+=("$target")
    sleep 0.5
    kill -0 "$bare" 2>/dev/null || skip "cannot unmount the cgroup hierarchies here"
    for how in bare denied; do
      if [ $how = bare ]; then
        pid=$bare run=("$utilmon")
        expected="warning: --pid $pid: its cgroups are not visible here nor under its own mounts"
      else
        pid=$target
        run=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "${for_others[@]}")
        expected="warning: --pid $pid: its cgroups are not visible here, and its own mounts cannot be reached: /proc/$pid/root needs the same user as the process or CAP_SYS_PTRACE"
      fi
      unshare -m --propagation private sh -c "$unmount_all"' && exec "$@"' sh \
        "${run[@]}" --pid "$pid" --count 1 --format json >"$work/out" 2>"$work/err"
      status=$?
      cat "$work/out" "$work/err"
      [ $status -eq 3 ] && skip "cannot unmount the cgroup hierarchies here"
      [ $status -eq 0 ] || fail "$how: exit $status"
      grep -qF "$expected" "$work/err" || fail "$how: no warning, or another"
      grep -q '"cgroup_usage":null' "$work/out" || fail "$how: a cgroup figure without a cgroup"
      grep -q '"allowed_cpus":[1-9]' "$work/out" || fail "$how: no affinity mask"
    done
    # Where they are visible (the unknown-pid and burner cases), no warning.
    "$utilmon" --pid "$target" --count 1 >/dev/null 2>"$work/err" || fail "exit $?"
    [ -s "$work/err" ] && fail "stderr with the cgroups visible: $(cat "$work/err")"
    # And none where only the target's own mounts show them.
    unshare -m --propagation private sh -c "$unmount_all"' && exec "$@"' sh \
      "$utilmon" --pid "$target" --count 1 --format json >"$work/out" 2>"$work/err" || fail "exit $?"
    [ -s "$work/err" ] && fail "stderr with the target's own mounts: $(cat "$work/err")"
    grep -q '"cgroup_usage":null' "$work/out" && fail "no cgroup figure through the target's mounts"
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "passed: $case_name"
