#!/usr/bin/env bash
# utilmon as a user meets it: usage <utilmon> <case>.
set -uo pipefail
utilmon=$1
case_name=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

case "$case_name" in
  csv)
    "$utilmon" --count 2 --format csv >"$work/out" 2>"$work/err" || fail "exit $?"
    [ -s "$work/err" ] && fail "unexpected stderr: $(cat "$work/err")"
    cat "$work/out"
    [ "$(head -1 "$work/out")" = "time,smoothed,raw" ] || fail "header"
    [ "$(wc -l <"$work/out")" -eq 3 ] || fail "expected a header and 2 rows"
    number='[0-9]+\.[0-9]{3}'
    tail -n +2 "$work/out" | grep -Evx "$number,$number,$number" && fail "malformed row"
    # Every figure within 0..100 with the default weights.
    awk -F, 'NR > 1 && ($2 > 100 || $3 > 100) { exit 1 }' "$work/out" || fail "out of range"
    ;;

  per-cpu-json)
    "$utilmon" --count 1 --format json --per-cpu >"$work/out" || fail "exit $?"
    cat "$work/out"
    python3 - "$work/out" "$(grep -c '^cpu[0-9]' /proc/stat)" <<'PY' || fail "json"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert len(rows) == 1, rows
row = rows[0]
assert set(row) == {"time", "smoothed", "raw", "cpus"}, row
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
      grep -q '^usage: utilmon' "$work/err" || fail "'$args': no usage"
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
CASES
    # Weights outside 0..1 are applied, with a warning.
    "$utilmon" --count 1 --format csv --max-mean-weight 1.5 >"$work/out" 2>"$work/err" || fail "outside weight: exit $?"
    grep -q 'warning: --max-mean-weight' "$work/err" || fail "no warning"
    [ "$(wc -l <"$work/out")" -eq 2 ] || fail "outside weight: no sample"
    # help2man makes the man page from these two.
    "$utilmon" --help >"$work/help" || fail "--help: exit $?"
    head -1 "$work/help" | grep -q '^usage: utilmon' || fail "--help: no usage line first"
    for option in --interval --max-mean-weight --history-weight --count --format --per-cpu --listen --help --version; do
      grep -q -- "^  $option" "$work/help" || fail "--help does not list $option"
    done
    "$utilmon" --version | grep -Eq '^utilmon [0-9]+\.[0-9]+\.[0-9]+$' || fail "version"
    ;;

  interrupt)
    # SIGINT and SIGTERM stop it cleanly: exit 0, whole lines only.
    for signal in INT TERM; do
      "$utilmon" --format csv >"$work/out" 2>"$work/err" &
      pid=$!
      for _ in $(seq 100); do [ "$(wc -l <"$work/out")" -ge 2 ] && break; sleep 0.1; done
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
    for _ in $(seq 100); do [ "$(wc -l <"$work/out")" -ge 2 ] && break; sleep 0.1; done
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
      grep -q '/proc/stat' "$work/err" || fail "$format: message does not name /proc/stat"
      # Not even a csv header before the first value.
      [ -s "$work/out" ] && fail "$format: wrote to stdout: $(head -1 "$work/out")"
    done
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "passed: $case_name"
