#!/usr/bin/env bash
# utilmon as a user meets it: usage <utilmon> <case>.
set -uo pipefail
utilmon=$1
case_name=$2
work=$(mktemp -d)
for_others_dir=
trap 'rm -rf "$work" ${for_others_dir:+"$for_others_dir"}' EXIT
fail() { echo "FAIL: $*"; exit 1; }

case "$case_name" in
  csv)
    "$utilmon" --count 2 --format csv >"$work/out" 2>"$work/err" || fail "exit $?"
    [ -s "$work/err" ] && fail "unexpected stderr: $(cat "$work/err")"
    cat "$work/out"
    # Today's three columns first, then the average, the blend's inputs and
    # CPU pressure, then the cause, the wait share and its source and the
    # steal share (an empty field where the kernel gives none).
    [ "$(head -1 "$work/out")" = "time,smoothed,raw,average_busy,least_busy,highest_mean,pressure_some,cause,wait,wait_source,steal" ] ||
      fail "header"
    [ "$(wc -l <"$work/out")" -eq 3 ] || fail "expected a header and 2 rows"
    number='[0-9]+\.[0-9]{3}'
    cause='(unknown|idle|busy|throttled|contended|stolen)'
    tail -n +2 "$work/out" |
      grep -Evx "$number,$number,$number,$number,$number,$number,($number)?,$cause,($number,pressure|,),$number" &&
      fail "malformed row"
    # Every figure within 0..100 with the default weights.
    awk -F, 'NR > 1 { for (i = 2; i <= NF; ++i) if ($i ~ /^[0-9.]+$/ && $i > 100) exit 1 }' "$work/out" ||
      fail "out of range"
    ;;

  per-cpu-json)
    "$utilmon" --count 1 --format json --per-cpu >"$work/out" || fail "exit $?"
    cat "$work/out"
    python3 - "$work/out" "$(grep -c '^cpu[0-9]' /proc/stat)" <<'PY' || fail "json"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert len(rows) == 1, rows
row = rows[0]
assert list(row) == ["time", "smoothed", "raw", "cpus", "average_busy", "least_busy",
                     "highest_mean", "pressure_some", "cause", "wait", "wait_source",
                     "steal"], list(row)
assert len(row["cpus"]) == int(sys.argv[2]), len(row["cpus"])
for cpu in row["cpus"]:
    assert set(cpu) == {"cpu", "running", "iowait", "idle", "busy"}, cpu
    assert abs(cpu["busy"] + cpu["idle"] - 100.0) < 0.01 or cpu["busy"] + cpu["idle"] == 0, cpu
PY
    ;;

  bad-invocations)
    # option words | what the one-line error must name
    while IFS='|' read -r args names; do
      # shellcheck disable=SC2086
      "$utilmon" $args >"$work/out" 2>"$work/err"
      status=$?
      [ $status -eq 2 ] || fail "'$args': exit $status, expected 2"
      [ -s "$work/out" ] && fail "'$args': wrote to stdout"
      head -1 "$work/err" | grep -qF -- "$names" || fail "'$args': first line does not name $names: $(head -1 "$work/err")"
      grep -q '^Usage: utilmon' "$work/err" || fail "'$args': no usage"
      echo "ok: '$args' -> $(head -1 "$work/err")"
    done <<'CASES'
--interval abc|--interval
--interval -1|--interval
--interval 1.5|--interval
--interval 0|--interval
--count -2|--count
--format xml|--format
--history-weight nan|--history-weight
--no-such-option|--no-such-option
--interval|--interval
--count 2 extra|extra
--count 1000000001|--count
--interval 86401|--interval
--int 1|--int
--per 1|--per
--load|--load
--history-weight 0x1p-1|--history-weight
--max-mean-weight 1e400|--max-mean-weight
--max-mean-weight inf|--max-mean-weight
--scope pod|--scope
--scope|--scope
--scope Container|--scope
--pid abc|--pid
--pid 0|--pid
--pid -5|--pid
--pid 4194305|--pid
--pid|--pid
--pid 1 --scope host|--pid
--scope host --pid 1|--pid
-x|-x
CASES
    # The same rules for every number: no blanks, whatever the option.
    for option in --interval --count --history-weight --max-mean-weight; do
      "$utilmon" $option " 1" >/dev/null 2>"$work/err"
      [ $? -eq 2 ] || fail "$option ' 1': accepted"
      "$utilmon" $option "1 " >/dev/null 2>"$work/err"
      [ $? -eq 2 ] || fail "$option '1 ': accepted"
    done
    # Weights outside 0..1 are applied, with a warning.
    "$utilmon" --count 1 --format csv --max-mean-weight 1.5 >"$work/out" 2>"$work/err" || fail "outside weight: exit $?"
    grep -q 'warning: --max-mean-weight' "$work/err" || fail "no warning"
    [ "$(wc -l <"$work/out")" -eq 2 ] || fail "outside weight: no sample"
    # help2man makes the man page from these two: one entry per option, no
    # line ending in a blank, and the limits that the parser holds to.
    "$utilmon" --help >"$work/help" || fail "--help: exit $?"
    "$utilmon" -h | cmp -s - "$work/help" || fail "-h differs from --help"
    head -1 "$work/help" | grep -q '^Usage: utilmon' || fail "--help: no usage line first"
    for option in --interval= --max-mean-weight= --history-weight= --count= --format= --per-cpu --scope= "-h, --help" --version; do
      grep -qE -- "^  (    )?$option" "$work/help" || fail "--help does not list $option"
    done
    grep -q ' $' "$work/help" && fail "--help has lines that end in a blank"
    grep -q '1 to$' "$work/help" && grep -q '86400' "$work/help" && grep -q '1000000000' "$work/help" ||
      fail "--help does not give the limits"
    grep -q '^Exit status:' "$work/help" || fail "--help has no exit status section"
    "$utilmon" --version | grep -Eq '^utilmon [0-9]+\.[0-9]+\.[0-9]+$' || fail "version"
    # Output that cannot be written is an error, not a printed help.
    for request in --help --version; do
      "$utilmon" $request >/dev/full 2>"$work/err"
      [ $? -eq 1 ] || fail "$request into /dev/full: exit $?"
      grep -q 'cannot write to standard output' "$work/err" || fail "$request into /dev/full: no message"
      "$utilmon" $request >&- 2>"$work/err"
      [ $? -eq 1 ] || fail "$request with stdout closed: exit $?"
    done
    ;;

  container-scope)
    # The container figures in each format, and --per-cpu on the allowed
    # CPUs only (the last two of this test's own mask, by taskset), under
    # their numbers; host scope as it was.
    command -v taskset >/dev/null || { echo "skipped: no taskset"; exit 77; }
    mapfile -t cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
    [ ${#cpus[@]} -ge 2 ] || { echo "skipped: needs two CPUs in the affinity mask, has ${#cpus[@]}"; exit 77; }
    two="${cpus[-2]},${cpus[-1]}"
    taskset -c "$two" "$utilmon" --scope container --count 2 --format json --per-cpu >"$work/json" || fail "json: exit $?"
    "$utilmon" --scope host --count 1 --format json >"$work/host" || fail "host: exit $?"
    cat "$work/json" "$work/host"
    python3 - "$work/json" "$work/host" "${cpus[-2]}" "${cpus[-1]}" <<'PY' || fail "json"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert len(rows) == 2, rows
for row in rows:
    assert list(row) == ["time", "smoothed", "raw", "limit_cpus", "allowed_cpus",
                         "cgroup_usage", "throttled", "cpus", "average_busy",
                         "least_busy", "highest_mean", "pressure_some",
                         "pressure_full", "cause", "wait", "wait_source",
                         "steal"], list(row)
    assert row["allowed_cpus"] == 2, row
    # The CPU limit is a positive number of CPUs; usage and throttling are
    # numbers or null (no such source here).
    assert row["limit_cpus"] is None or row["limit_cpus"] > 0, row
    for key in ("cgroup_usage", "throttled"):
        assert row[key] is None or row[key] >= 0, row
    assert [c["cpu"] for c in row["cpus"]] == [int(sys.argv[3]), int(sys.argv[4])], row["cpus"]
host = json.loads(open(sys.argv[2]).read())
assert list(host) == ["time", "smoothed", "raw", "average_busy", "least_busy",
                      "highest_mean", "pressure_some", "cause", "wait",
                      "wait_source", "steal"], host
PY
    "$utilmon" --scope container --count 1 --format csv >"$work/csv" || fail "csv: exit $?"
    cat "$work/csv"
    [ "$(head -1 "$work/csv")" = "time,smoothed,raw,limit_cpus,allowed_cpus,cgroup_usage,throttled,average_busy,least_busy,highest_mean,pressure_some,pressure_full,cause,wait,wait_source,steal" ] ||
      fail "csv header"
    [ "$(tail -1 "$work/csv" | awk -F, '{ print NF }')" -eq 16 ] || fail "csv row"
    "$utilmon" --scope container --count 1 --format csv --per-cpu | head -1 |
      grep -qx 'time,smoothed,raw,limit_cpus,allowed_cpus,cgroup_usage,throttled,cpu,running,iowait,idle,busy,average_busy,least_busy,highest_mean,pressure_some,pressure_full,cause,wait,wait_source,steal' ||
      fail "csv --per-cpu header"
    "$utilmon" --scope container --count 1 --wide >"$work/text" || fail "text: exit $?"
    cat "$work/text"
    grep -Eq '  limit ([0-9.]+ CPUs|-)  allowed [0-9]+  cgroup ' "$work/text" || fail "text"
    # The default line: the same figures but the allowed CPUs.
    "$utilmon" --scope container --count 1 >"$work/text" || fail "text: exit $?"
    cat "$work/text"
    grep -Eq '  limit ([0-9.]+ CPUs|-)  cgroup ' "$work/text" || fail "text"
    ;;

  width)
    # A text line fits a terminal: 100 columns in host scope, 120 in
    # container scope, the per-CPU lines too; --wide keeps the long form
    # and is refused with another format.
    check_width() {  # limit, then utilmon's options
      local limit=$1 longest
      shift
      "$utilmon" --count 2 "$@" >"$work/out" || fail "$*: exit $?"
      longest=$(awk '{ if (length > n) n = length } END { print n + 0 }' "$work/out")
      [ "$longest" -gt 0 ] || fail "$*: no output"
      [ "$longest" -le "$limit" ] || fail "$*: a line of $longest columns, over $limit: $(cat "$work/out")"
      echo "ok: utilmon $* -> at most $longest columns (limit $limit)"
    }
    check_width 100
    check_width 100 --per-cpu
    check_width 120 --scope container
    check_width 120 --scope container --per-cpu
    "$utilmon" --count 1 --wide >"$work/out" || fail "--wide: exit $?"
    grep -Eq '  blend .*\[[#.]{20}\]  ewma .*\[[#.]{20}\]' "$work/out" || fail "--wide: no bars: $(cat "$work/out")"
    "$utilmon" --count 1 --wide --scope container >"$work/out" || fail "--wide: exit $?"
    grep -Eq '\[[#.]{20}\]  raw .*\[[#.]{20}\]' "$work/out" || fail "--wide: no bars: $(cat "$work/out")"
    "$utilmon" --count 1 --wide --format csv >"$work/out" 2>"$work/err"
    status=$?
    [ $status -eq 2 ] || fail "--wide --format csv: exit $status, expected 2"
    head -1 "$work/err" | grep -q -- '--wide' || fail "--wide --format csv: $(cat "$work/err")"
    ;;

  interrupt)
    # SIGINT and SIGTERM stop it cleanly: exit 0, whole lines only.
    for signal in INT TERM; do
      "$utilmon" --format csv >"$work/out" 2>"$work/err" &
      pid=$!
      # A first sample before the signal; generous for a loaded machine.
      for _ in $(seq 600); do [ "$(wc -l <"$work/out")" -ge 2 ] && break; sleep 0.1; done
      [ "$(wc -l <"$work/out")" -ge 2 ] || { kill -KILL $pid; fail "SIG$signal: no sample within 60 s"; }
      kill -s $signal $pid
      wait $pid
      status=$?
      [ $status -eq 0 ] || fail "SIG$signal: exit $status"
      [ "$(tail -c 1 "$work/out" | od -An -c | tr -d ' ')" = '\n' ] || fail "SIG$signal: half line"
      [ "$(wc -l <"$work/out")" -ge 2 ] || fail "SIG$signal: no sample before the signal"
      echo "ok: SIG$signal"
    done
    ;;

  prompt-exit)
    # It waits on the monitor rather than polling: done right after its last
    # sample, and right after a signal. The bounds are loose for busy CI
    # machines; bench/utilmon_cost.py measures the real figures.
    "$utilmon" --count 3 --format csv >"$work/out" || fail "exit $?"
    ended=$(date +%s.%N)
    last=$(tail -1 "$work/out" | cut -d, -f1)
    awk -v a="$last" -v b="$ended" 'BEGIN { d = b - a; printf "exit %.3f s after the last sample\n", d; exit !(d >= 0 && d < 1.0) }' ||
      fail "slow to exit after its last sample"
    "$utilmon" --format csv >"$work/out" &
    pid=$!
    for _ in $(seq 600); do [ "$(wc -l <"$work/out")" -ge 2 ] && break; sleep 0.1; done
    [ "$(wc -l <"$work/out")" -ge 2 ] || { kill -KILL $pid; fail "no sample within 60 s"; }
    sleep 0.3  # into the worker's wait
    started=$(date +%s%N)
    kill -INT $pid
    wait $pid || fail "SIGINT: exit $?"
    elapsed=$((($(date +%s%N) - started) / 1000000))
    echo "exit $elapsed ms after SIGINT"
    [ $elapsed -lt 1000 ] || fail "slow to exit after SIGINT"
    ;;

  unreadable)
    # /proc/stat without per-CPU lines, in a private mount namespace.
    if ! unshare -m sh -c 'mount --make-rprivate / && mount --bind /dev/null /proc/stat' 2>/dev/null; then
      echo "skipped: cannot stage /proc/stat here (needs root and mount namespaces)"; exit 77
    fi
    printf 'intr 0\n' >"$work/stat"
    for format in text csv json; do
      unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1" /proc/stat && exec "$2" --count 3 --format "$3"' \
        sh "$work/stat" "$utilmon" "$format" >"$work/out" 2>"$work/err"
      status=$?
      cat "$work/err"
      [ $status -eq 1 ] || fail "$format: exit $status, expected 1"
      [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$format: expected one line on stderr"
      grep -q '/proc/stat: it holds no per-CPU line' "$work/err" || fail "$format: message does not say why"
      # Not even a csv header before the first value.
      [ -s "$work/out" ] && fail "$format: wrote to stdout: $(head -1 "$work/out")"
    done
    # A /proc/stat that cannot be opened: the system's reason. Root reads a
    # file of mode 000 unless it lacks the capabilities that let it.
    command -v setpriv >/dev/null || { echo "skipped: no setpriv"; exit 77; }
    # Without those capabilities root cannot search a directory it does not
    # own either (a clone in someone's home of mode 0700): it runs a copy.
    # shellcheck source=copy_for_others.sh
    . "$(dirname "$0")/copy_for_others.sh"
    copy_for_others "$utilmon" || fail "cannot copy utilmon where root without DAC_OVERRIDE can run it"
    : >"$work/closed"
    chmod 000 "$work/closed"
    unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1" /proc/stat && shift &&
      exec setpriv --bounding-set=-dac_override,-dac_read_search "$@" --count 1' \
      sh "$work/closed" "${for_others[@]}" >"$work/out" 2>"$work/err"
    status=$?
    cat "$work/err"
    [ $status -eq 1 ] || fail "unopenable: exit $status, expected 1"
    grep -q '/proc/stat: Permission denied' "$work/err" || fail "unopenable: no reason"
    ;;

  man-page)
    # The page the Debian package builds, made here the same way: the usual
    # sections, one entry per option, every exit status, examples utilmon
    # takes, and where the documentation is.
    command -v help2man >/dev/null || { echo "skipped: help2man is not installed"; exit 77; }
    debian=$(cd "$(dirname "$0")/../../debian" && pwd)
    help2man --no-info --no-discard-stderr --name="print or serve this machine's CPU utilization" \
      --include="$debian/utilmon.h2m" --output="$work/utilmon.1" \
      "$debian/utilmon-help2man $(realpath "$utilmon")" || fail "help2man"
    sections=$(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$work/utilmon.1" | tr '\n' '|')
    [ "$sections" = "NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|FILES|EXAMPLES|SEE ALSO|" ] ||
      fail "sections: $sections"
    # Each example spells options utilmon has (--help checks the names).
    sed -n '/^\.SH EXAMPLES/,/^\.SH/p' "$work/utilmon.1" | sed -n '/^\.nf/,/^\.fi/p' |
      sed -n 's/\\-/-/g; s/ &$//; /^utilmon /p' >"$work/examples"
    [ -s "$work/examples" ] || fail "no examples in the page"
    while read -r example; do
      # shellcheck disable=SC2086
      "$utilmon" ${example#utilmon } --help >/dev/null 2>&1 || fail "example refused: $example"
      echo "ok: example $example"
    done <"$work/examples"
    sed -n '/^\.SH "SEE ALSO"/,$p' "$work/utilmon.1" | grep -q '/usr/share/doc/utilmon/' ||
      fail "SEE ALSO does not name /usr/share/doc/utilmon/"
    grep -qi 'usage' "$work/utilmon.1" && fail "usage text left in the page"
    # Each option is the tag of an entry of its own (.TP, then the option).
    options=$(awk 'prev == ".TP" && /^\\fB\\-/ { print } { prev = $0 }' "$work/utilmon.1" |
      sed 's/\\fR.*//; s/\\fB//; s/\\-/-/g' | tr '\n' ' ')
    want="--interval --max-mean-weight --history-weight --count --format --per-cpu --wide --scope --pid "
    grep -q -- --listen <<<"$("$utilmon" --help)" && want="$want--listen --web-config "
    [ "$options" = "$want-h --version " ] || fail "option entries: '$options'"
    statuses=$(sed -n '/^\.SH "EXIT STATUS"/,/^\.SH/p' "$work/utilmon.1" | awk 'prev == ".TP" { print } { prev = $0 }' | tr '\n' ' ')
    [ "$statuses" = "0 1 2 " ] || fail "exit statuses: '$statuses'"
    MANWIDTH=80 man -l "$work/utilmon.1" 2>/dev/null | sed -n '1,12p'
    ;;

  blocked-output)
    # A reader that stops reading must not keep utilmon from a signal: a
    # pipe of one page fills after a few lines, then SIGTERM or SIGINT.
    for signal in TERM INT; do
      python3 - "$utilmon" "$signal" <<'PY' || fail "SIG$signal with a full pipe"
import fcntl, os, signal, subprocess, sys, time
utilmon, name = sys.argv[1], sys.argv[2]
r, w = os.pipe()
fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ: one page
p = subprocess.Popen([utilmon, "--format", "json", "--per-cpu"], stdout=w,
                     stderr=subprocess.PIPE)
os.close(w)
# Blocked once a thread of it waits in write(1, ...): syscall 1 on x86-64,
# in the kernel's pipe_write or anon_pipe_write.
deadline = time.monotonic() + 60
def blocked():
    for tid in os.listdir(f"/proc/{p.pid}/task"):
        try:
            wchan = open(f"/proc/{p.pid}/task/{tid}/wchan").read()
            call = open(f"/proc/{p.pid}/task/{tid}/syscall").read().split()
            if wchan.endswith("pipe_write") or call[:2] == ["1", "0x1"]:
                return True
        except OSError:
            pass
    return False
while not blocked():
    assert p.poll() is None, "exited before the pipe was full"
    assert time.monotonic() < deadline, "never blocked on the pipe"
    time.sleep(0.05)
time.sleep(0.3)
sent = time.monotonic()
p.send_signal(getattr(signal, "SIG" + name))
try:
    status = p.wait(timeout=10)
except subprocess.TimeoutExpired:
    p.kill()
    sys.exit(f"still running 10 s after SIG{name}")
elapsed = time.monotonic() - sent
err = p.stderr.read().decode()
print(f"SIG{name}: exit {status} after {elapsed:.3f} s, stderr {err!r}")
os.close(r)
assert status == 0, status
assert err == "", err
PY
    done
    ;;

  cpu-numbers)
    # With a CPU offline the kernel's numbers have a gap: --per-cpu shows
    # them, not the rows' positions.
    if ! unshare -m sh -c 'mount --make-rprivate / && mount --bind /dev/null /proc/stat' 2>/dev/null; then
      echo "skipped: cannot stage /proc/stat here (needs root and mount namespaces)"; exit 77
    fi
    stat=$(dirname "$0")/../fixtures/below-24cpu-offline-cpu22.stat
    for format in json csv text; do
      unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1" /proc/stat && exec "$2" --count 1 --per-cpu --format "$3"' \
        sh "$stat" "$utilmon" "$format" >"$work/out" 2>"$work/err" || fail "$format: exit $?"
      case $format in
        json) numbers=$(python3 -c 'import json, sys; print(" ".join(str(c["cpu"]) for c in json.loads(open(sys.argv[1]).read())["cpus"]))' "$work/out") ;;
        csv) numbers=$(tail -n +2 "$work/out" | cut -d, -f4 | tr '\n' ' ' | sed 's/ $//') ;;
        text) numbers=$(sed -n 's/^  cpu\([0-9]*\) .*/\1/p' "$work/out" | tr '\n' ' ' | sed 's/ $//') ;;
      esac
      [ "$numbers" = "$(seq -s ' ' 0 21) 23" ] || fail "$format: CPU numbers '$numbers'"
      echo "ok: $format shows cpu23 as 23"
    done
    ;;

  non-finite)
    # Weights far outside 0..1 overflow the figures: json still parses (null)
    # and csv keeps its columns (empty fields).
    "$utilmon" --count 3 --format json --per-cpu --history-weight 1e300 --max-mean-weight 1e308 \
      >"$work/out" 2>/dev/null || fail "json: exit $?"
    python3 - "$work/out" <<'PY' || fail "json does not parse"
import json, math, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert len(rows) == 3, rows
for row in rows:
    for key in ("smoothed", "raw", "average_busy", "least_busy", "highest_mean",
                "pressure_some", "wait", "steal"):
        assert row[key] is None or math.isfinite(row[key]), row
# The EWMA of 1e300 weights cannot stay finite past the first samples on
# a machine with any load; with none, both stay 0.
assert any(r["smoothed"] is None for r in rows) or all(r["raw"] == 0 for r in rows), rows
PY
    "$utilmon" --count 3 --format csv --history-weight 1e300 --max-mean-weight 1e308 \
      >"$work/out" 2>/dev/null || fail "csv: exit $?"
    tail -n +2 "$work/out" | awk -F, 'NF != 11 { exit 1 }' || fail "csv: columns"
    grep -Eq 'nan|inf' "$work/out" && fail "csv: nan or inf"
    "$utilmon" --count 1 --format text --history-weight -1e308 --max-mean-weight 1e308 \
      >"$work/out" 2>/dev/null || fail "text: exit $?"
    ;;

  load)
    # The average, the blend's inputs and CPU pressure after today's figures
    # in each format, with no option asking for them. In host scope raw is
    # the blend of two of them, so the line's figures must come from one
    # cycle: raw = 0.75 least_busy + 0.25 highest_mean with these weights.
    "$utilmon" --count 3 --format json --max-mean-weight 0.25 >"$work/json" || fail "json: exit $?"
    "$utilmon" --scope container --count 2 --format json >"$work/container" || fail "container json: exit $?"
    cat "$work/json" "$work/container"
    pressure=no
    head -c1 /proc/pressure/cpu >/dev/null 2>&1 && pressure=yes
    python3 - "$work/json" "$work/container" "$pressure" <<'PY' || fail "json"
import json, sys
today = ["time", "smoothed", "raw"]
load = ["average_busy", "least_busy", "highest_mean", "pressure_some"]
container = ["limit_cpus", "allowed_cpus", "cgroup_usage", "throttled"]
cause = ["cause", "wait", "wait_source", "steal"]
causes = ("unknown", "idle", "busy", "throttled", "contended", "stolen")

def check_cause(row):
    # A sample has a cause; the wait share and its source come together.
    assert row["cause"] in causes, row
    assert (row["wait"] is None) == (row["wait_source"] is None), row
    assert row["wait_source"] in (None, "pressure", "run_delay"), row
    for key in ("wait", "steal"):
        assert row[key] is None or 0 <= row[key] <= 100, (key, row)
rows = [json.loads(line) for line in open(sys.argv[1])]
assert len(rows) == 3, rows
for i, row in enumerate(rows):
    assert list(row) == today + load + cause, list(row)
    check_cause(row)
    # Host scope: the wait share is pressure's, the steal share always there.
    assert row["wait_source"] in (None, "pressure"), row
    assert row["wait"] is None or abs(row["wait"] - row["pressure_some"]) < 0.002, row
    assert isinstance(row["steal"], float), row
    for key in load[:3]:
        assert isinstance(row[key], float) and 0 <= row[key] <= 100, (key, row)
    assert row["least_busy"] <= row["average_busy"] + 0.001, row
    blend = 0.75 * row["least_busy"] + 0.25 * row["highest_mean"]
    assert abs(row["raw"] - blend) < 0.002, (blend, row)
    # A share needs two readings of the pressure file: from the second on.
    if sys.argv[3] == "yes" and i > 0:
        assert isinstance(row["pressure_some"], float), row
        assert 0 <= row["pressure_some"] <= 100, row
for row in [json.loads(line) for line in open(sys.argv[2])]:
    assert list(row) == today + container + load + ["pressure_full"] + cause, list(row)
    assert row["average_busy"] is not None, row
    check_cause(row)
    for key in ("pressure_some", "pressure_full"):
        assert row[key] is None or 0 <= row[key] <= 100, (key, row)
PY
    "$utilmon" --count 1 --format csv >"$work/csv" || fail "csv: exit $?"
    cat "$work/csv"
    [ "$(head -1 "$work/csv")" = "time,smoothed,raw,average_busy,least_busy,highest_mean,pressure_some,cause,wait,wait_source,steal" ] ||
      fail "csv header"
    # The pressure share may be missing (no file, psi=0): an empty field.
    tail -1 "$work/csv" | grep -Eqx '[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]*,[a-z]+,([0-9.]+,pressure|,),[0-9.]+' ||
      fail "csv row"
    "$utilmon" --scope container --count 1 --format csv --per-cpu | head -1 |
      grep -qx 'time,smoothed,raw,limit_cpus,allowed_cpus,cgroup_usage,throttled,cpu,running,iowait,idle,busy,average_busy,least_busy,highest_mean,pressure_some,pressure_full,cause,wait,wait_source,steal' ||
      fail "csv --per-cpu header"
    "$utilmon" --count 2 --wide >"$work/text" || fail "text: exit $?"
    "$utilmon" --scope container --count 1 --wide >>"$work/text" || fail "container text: exit $?"
    cat "$work/text"
    # The wide line: the lead (the average, the cause, the wait share with
    # its source, the steal share), the blend and its EWMA with their bars,
    # then the tail, one decimal each, "-" where a figure has no value.
    share='( *[0-9]+\.[0-9]%| +-)'
    cause='(unknown|idle|busy|throttled|contended|stolen) *'
    first="[0-9:]{8}  avg $share  $cause  wait $share (psi  |delay|     )  steal $share"
    grep -Ecx "$first  blend +[0-9.]+% \[[#.]{20}\]  ewma +[0-9.]+% \[[#.]{20}\]  least $share  mean $share  psi $share" "$work/text" |
      grep -qx 2 || fail "text"
    grep -Eqx "$first  smoothed +[0-9.]+% \[[#.]{20}\]  raw +[0-9.]+% \[[#.]{20}\]  limit .*  throttled .*  least $share  mean $share  psi $share  full $share" "$work/text" ||
      fail "container text"
    # The default line: the lead, then no bars; the blend and its EWMA in
    # host scope, the cgroup's figures in container scope. In host scope the
    # wait share is pressure's.
    "$utilmon" --count 2 >"$work/text" || fail "text: exit $?"
    "$utilmon" --scope container --count 1 >>"$work/text" || fail "container text: exit $?"
    cat "$work/text"
    host="[0-9:]{8}  avg $share  $cause  wait $share (psi  |     )  steal $share"
    grep -Ecx "$host  blend +[0-9.]+%  ewma +[0-9.]+%" "$work/text" |
      grep -qx 2 || fail "text"
    grep -Eqx "$first  limit ([0-9.]+ CPUs|-)  cgroup +([0-9.]+%|-)  throttled +([0-9.]+%|-)" "$work/text" ||
      fail "container text"
    # Missing pressure, staged in a private mount namespace: an empty
    # /proc/pressure/cpu in host scope; in container scope a cpu.pressure
    # without the full line, whose unchanged total is a real 0 for some.
    if ! unshare -m sh -c 'mount --make-rprivate / && mount --bind /dev/null /proc/pressure/cpu' 2>/dev/null; then
      echo "passed but for missing pressure: cannot stage /proc/pressure/cpu here"
      exit 0
    fi
    : >"$work/empty"
    for format in json csv text; do
      unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1" /proc/pressure/cpu && exec "$2" --count 2 --format "$3"' \
        sh "$work/empty" "$utilmon" "$format" >"$work/missing.$format" || fail "missing pressure, $format: exit $?"
    done
    cat "$work/missing.json" "$work/missing.csv" "$work/missing.text"
    python3 -c '
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert len(rows) == 2 and all(r["pressure_some"] is None and r["average_busy"] is not None for r in rows), rows
# Host scope has no other wait share than pressure.
assert all(r["wait"] is None and r["wait_source"] is None for r in rows), rows
' "$work/missing.json" || fail "missing pressure: json"
    tail -n +2 "$work/missing.csv" | grep -Evx '([0-9.]+,){6},[a-z]+,,,[0-9.]+' && fail "missing pressure: csv"
    [ "$(grep -Ecx "[0-9:]{8}  avg $share  $cause  wait +- +steal $share  blend +[0-9.]+%  ewma +[0-9.]+%" "$work/missing.text")" -eq 2 ] ||
      fail "missing pressure: text"
    cgroup=$(findmnt -rn -t cgroup2 -o TARGET | head -1)$(sed -n 's/^0:://p' /proc/self/cgroup)
    [ -f "$cgroup/cpu.pressure" ] || { echo "no cpu.pressure in $cgroup: container scope not staged"; exit 0; }
    printf 'some avg10=0.00 avg60=0.00 avg300=0.00 total=1000\n' >"$work/some-only"
    unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1" "$2" && exec "$3" --scope container --count 2 --format json' \
      sh "$work/some-only" "$cgroup/cpu.pressure" "$utilmon" >"$work/missing.container" || fail "no full line: exit $?"
    cat "$work/missing.container"
    python3 -c '
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert len(rows) == 2 and all(r["pressure_full"] is None for r in rows), rows
assert rows[0]["pressure_some"] in (None, 0.0) and rows[1]["pressure_some"] == 0.0, rows
' "$work/missing.container" || fail "no full line: json"
    ;;

  stolen)
    # The hypervisor takes 30% of two CPUs' time: a /proc/stat whose counters
    # follow the clock (40% user, 30% steal, 30% idle), a new file mounted
    # over it every 0.1 s in a private mount namespace, so that every pair
    # of readings shows that share. Every format says "stolen" and 30%.
    if ! unshare -m sh -c 'mount --make-rprivate / && mount --bind /dev/null /proc/stat' 2>/dev/null; then
      echo "skipped: cannot stage /proc/stat here (needs root and mount namespaces)"; exit 77
    fi
    # The rows are the first two CPUs of this test's own mask: container
    # scope counts only the CPUs it may use (13 and 14 under taskset -c 13,14).
    cpus=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
    for run in "json" "csv" "text" "json --scope container"; do
      # shellcheck disable=SC2086
      unshare -m bash -c '
        set -e
        mount --make-rprivate /
        work=$1 utilmon=$2 cpus=$3 format=$4
        shift 4
        start=${EPOCHREALTIME/./}
        stage() {  # a new file of counters for now, over the last one
          local t=$(( (${EPOCHREALTIME/./} - start) / 10000 + 1000 )) f=$work/stat.$n
          {
            echo "cpu  0 0 0 0 0 0 0 0 0 0"
            for cpu in $cpus; do
              echo "cpu$cpu $((t * 4 / 10)) 0 0 $((t * 3 / 10)) 0 0 0 $((t * 3 / 10)) 0 0"
            done
            echo "intr 0"
          } >"$f"
          mount --bind "$f" /proc/stat
          n=$((n + 1))
        }
        n=0
        stage
        "$utilmon" --count 3 --format "$format" "$@" >"$work/out" &
        pid=$!
        while kill -0 $pid 2>/dev/null; do stage; sleep 0.1; done
        wait $pid
      ' sh "$work" "$utilmon" "$cpus" $run || fail "$run: exit $?"
      cat "$work/out"
      case $run in
        json*)
          python3 - "$work/out" <<'PY' || fail "$run"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert len(rows) == 3, rows
for row in rows:
    assert abs(row["steal"] - 30.0) < 1.5, row
    assert abs(row["average_busy"] - 70.0) < 1.5, row
# Stolen from the first sample or, with the default hold, the second.
assert rows[-1]["cause"] == "stolen", rows
PY
          ;;
        csv)
          tail -1 "$work/out" | grep -Eq ',stolen,([0-9.]+,[a-z_]+|,),(29|30|31)\.[0-9]{3}$' || fail "csv"
          ;;
        text)
          tail -1 "$work/out" | grep -Eq '^[0-9:]{8}  avg  (69|70|71)\.[0-9]%  stolen ' || fail "text"
          tail -1 "$work/out" | grep -Eq '  steal  (29|30|31)\.[0-9]%' || fail "text"
          ;;
      esac
      echo "ok: $run"
    done
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "passed: $case_name"
