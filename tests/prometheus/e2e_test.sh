#!/usr/bin/env bash
# End to end: an exporter scraped by a real Prometheus server, both on
# 127.0.0.1 on free ports, with the example scrape config and rules.
#
#   e2e_test.sh EXPORTER [ARG...]
#
# Every "@PORT@" in the arguments becomes the exporter's port, e.g.
#   e2e_test.sh build/examples/prometheus_exporter 127.0.0.1:@PORT@
#   e2e_test.sh build/tools/utilmon --listen 127.0.0.1:@PORT@
#
# Passes once a scrape of the exporter with a sample in it passes promtool
# check metrics, and Prometheus has scraped it (up is 1), stored
# utilization_monitor_smoothed_ratio with a value in 0..1, the cause as a
# state set (five series, one of them 1), recorded the busy share from the
# counters, and evaluated every example rule without error. Stops both
# servers on any exit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
examples=$here/../../examples/prometheus

if [ $# -lt 1 ]; then
  echo "usage: $0 EXPORTER [ARG...] (@PORT@ is replaced by the port)" >&2
  exit 2
fi
for tool in prometheus promtool curl python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found (scripts/setup.sh build prometheus); skipping"
    exit 77
  fi
done

# Generous: CI machines may have two busy cores. Each wait polls at most
# `polls` times and ends at the overall deadline, whichever comes first.
readonly polls=120 poll_pause=0.5
readonly deadline=$((SECONDS + 120))
work=$(mktemp -d /tmp/prometheus-e2e-XXXXXX)
exporter_pid=
prometheus_pid=

stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$?
  stop "$prometheus_pid"
  stop "$exporter_pid"
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for log in "$work"/*.log; do
      [ -f "$log" ] || continue
      echo "---- $(basename "$log") (last lines)"
      tail -n 30 "$log"
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A port nobody listens on now; the exporter or Prometheus binds it next.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

http() { curl --silent --show-error --max-time 5 "$@"; }

# Starts CMD... ("@PORT@" in it becomes a free loopback port) with its
# output in LOG, and waits until http://127.0.0.1:PORT/READY_PATH answers.
# Sets the variables named PID_VAR and PORT_VAR as soon as they are known, so
# that the cleanup stops what was started. Another process may take a probed
# port before the program binds it: then it starts again on another port.
start_ready() {
  local pid_var=$1 port_var=$2 log=$3 ready_path=$4 port pid arg
  shift 4
  local command=()
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    printf -v "$port_var" %s "$port"
    command=()
    for arg in "$@"; do command+=("${arg//@PORT@/$port}"); done
    echo "starting: ${command[*]}"
    "${command[@]}" >"$log" 2>&1 &
    pid=$!
    printf -v "$pid_var" %s "$pid"
    for _ in $(seq "$polls"); do
      [ "$SECONDS" -lt "$deadline" ] || break
      kill -0 "$pid" 2>/dev/null || break
      http --fail -o /dev/null "http://127.0.0.1:$port$ready_path" 2>/dev/null && return 0
      sleep "$poll_pause"
    done
    kill -0 "$pid" 2>/dev/null && fail "${command[0]} did not answer on 127.0.0.1:$port"
    wait "$pid" 2>/dev/null || true
    grep -qi 'in use' "$log" || fail "${command[0]} exited"
  done
  fail "${command[0]}: no free port after five tries"
}

# --- The exporter ---------------------------------------------------------
start_ready exporter_pid exporter_port "$work/exporter.log" /metrics "$@"

# --- The exposition, as promtool lints it ------------------------------------
# Once a sample exists, so that the cause's state set and the counters are
# in it.
for _ in $(seq "$polls"); do
  [ "$SECONDS" -lt "$deadline" ] || break
  http --fail "http://127.0.0.1:$exporter_port/metrics" >"$work/scrape.txt" 2>/dev/null || true
  grep -q '^utilization_monitor_cause{' "$work/scrape.txt" && break
  sleep "$poll_pause"
done
grep -q '^utilization_monitor_cause{' "$work/scrape.txt" || fail "no utilization_monitor_cause in a scrape"
promtool check metrics <"$work/scrape.txt" >"$work/check-metrics.log" 2>&1 ||
  fail "promtool check metrics: $(cat "$work/check-metrics.log")"
[ ! -s "$work/check-metrics.log" ] || fail "promtool check metrics: $(cat "$work/check-metrics.log")"

# --- Prometheus, with the example scrape config pointed at it --------------
config=$work/prometheus.yml
{
  printf 'global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n'
  printf 'rule_files:\n  - "%s"\n' "$examples/rules.yml"
  sed "s/localhost:10190/127.0.0.1:$exporter_port/" "$examples/scrape_config.yml"
} >"$config"
grep -q "127.0.0.1:$exporter_port" "$config" || fail "no target to rewrite in scrape_config.yml"
promtool check config "$config" >"$work/promtool.log" 2>&1 || fail "promtool check config"

start_ready prometheus_pid prometheus_port "$work/prometheus.log" /-/ready \
  prometheus --config.file="$config" --storage.tsdb.path="$work/data" \
  --web.listen-address=127.0.0.1:@PORT@ --storage.tsdb.retention.time=1h
api=http://127.0.0.1:$prometheus_port

# --- What Prometheus stored and evaluated ----------------------------------
# The single value of an instant query, or nothing.
value_of() {
  http --fail -G "$api/api/v1/query" --data-urlencode "query=$1" |
    python3 -c '
import json, sys
r = json.load(sys.stdin)["data"]["result"]
if len(r) == 1:
    print(r[0]["value"][1])'
}
in_unit_range() {
  python3 -c 'import math, sys; v = float(sys.argv[1]); sys.exit(0 if math.isfinite(v) and 0.0 <= v <= 1.0 else 1)' "$1"
}
# "ok" once every rule has been evaluated with health ok and no error;
# otherwise what is still wrong.
rules_state() {
  http --fail "$api/api/v1/rules" | python3 -c '
import json, sys
groups = json.load(sys.stdin)["data"]["groups"]
rules = [r for g in groups for r in g["rules"]]
bad = [r["name"] + ": " + r.get("health", "?") + " " + r.get("lastError", "")
       for r in rules
       if r.get("health") != "ok" or r.get("lastError")
       or r.get("lastEvaluation", "").startswith("0001-")]
print("ok" if rules and not bad else "; ".join(bad) or "no rules loaded")'
}

up= smoothed= recorded= causes= set= busy= rules=
for _ in $(seq "$polls"); do
  [ "$SECONDS" -lt "$deadline" ] || break
  kill -0 "$exporter_pid" 2>/dev/null || fail "the exporter exited"
  kill -0 "$prometheus_pid" 2>/dev/null || fail "prometheus exited"
  up=$(value_of 'up{job="utilization_monitor"}' || true)
  smoothed=$(value_of 'utilization_monitor_smoothed_ratio{job="utilization_monitor"}' || true)
  recorded=$(value_of 'job:utilization_monitor_smoothed_ratio:max{job="utilization_monitor"}' || true)
  causes=$(value_of 'count(utilization_monitor_cause{job="utilization_monitor"})' || true)
  set=$(value_of 'sum(utilization_monitor_cause{job="utilization_monitor"})' || true)
  busy=$(value_of 'job:utilization_monitor_cpu_busy_ratio:max{job="utilization_monitor"}' || true)
  rules=$(rules_state || true)
  if [ "$up" = 1 ] && [ -n "$smoothed" ] && [ -n "$recorded" ] && [ -n "$busy" ] &&
    [ "$causes" = 5 ] && [ "$rules" = ok ]; then
    break
  fi
  sleep "$poll_pause"
done

echo "up=$up smoothed=$smoothed recorded max=$recorded causes=$causes set=$set busy max=$busy rules: $rules"
[ "$up" = 1 ] || fail "up is not 1"
[ -n "$smoothed" ] || fail "utilization_monitor_smoothed_ratio not stored"
in_unit_range "$smoothed" || fail "smoothed ratio $smoothed outside 0..1"
[ -n "$recorded" ] || fail "the recording rule stored nothing"
in_unit_range "$recorded" || fail "recorded max $recorded outside 0..1"
[ "$causes" = 5 ] || fail "utilization_monitor_cause: $causes series, not 5"
[ "$set" = 1 ] || fail "utilization_monitor_cause: $set series at 1, not one"
[ -n "$busy" ] || fail "the busy share's recording rule stored nothing"
in_unit_range "$busy" || fail "recorded busy share $busy outside 0..1"
[ "$rules" = ok ] || fail "rules: $rules"

# A clean stop is part of the contract: exit 0 on SIGTERM. Under the
# sanitizer builds this is also where a report at exit would show.
stop "$prometheus_pid"
prometheus_pid=
kill -TERM "$exporter_pid"
status=0
for _ in $(seq 100); do
  kill -0 "$exporter_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$exporter_pid" 2>/dev/null && fail "the exporter did not exit within 10 s of SIGTERM"
wait "$exporter_pid" || status=$?
exporter_pid=
[ "$status" -eq 0 ] || fail "the exporter exited with $status on SIGTERM"
echo "e2e passed"
