#!/usr/bin/env bash
# utilmon --listen as Prometheus and an operator meet it, on loopback only:
# usage <utilmon> <case>. Every wait has a deadline and every request count
# is bounded; each case stops what it starts.
set -uo pipefail
utilmon=$1
case_name=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -s "$work/err" ] && sed 's/^/  stderr: /' "$work/err"; exit 1; }

for tool in curl python3; do
  command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

now_ms() { date +%s%3N; }

# Starts utilmon --listen on a free port (the ADDRESS argument's PORT is
# replaced), waits for its line on stderr, and sets pid and port. Another
# process may take the port between the probe and the bind: try again then.
start() {
  local host=$1; shift
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    "$utilmon" --listen "$host$port" "$@" >"$work/out" 2>"$work/err" &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do
      grep -q 'serving' "$work/err" && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "utilmon --listen $host$port: no 'serving' line after 10 s"
    wait "$pid" 2>/dev/null
    grep -q 'in use' "$work/err" || fail "utilmon --listen $host$port did not start"
  done
  fail "no free port after five tries"
}

# Waits for the worker's first sample to show in a scrape.
wait_for_sample() {
  for _ in $(seq 100); do
    curl -sf --max-time 5 "http://127.0.0.1:$port/metrics" -o "$work/metrics" &&
      grep -q '^utilization_monitor_smoothed_ratio' "$work/metrics" && return 0
    sleep 0.1
  done
  fail "no sample in /metrics after 10 s"
}

status_of() { curl -s --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$1"; }

# Signals pid and requires exit status 0 within two seconds; prints the time.
stop_with() {
  local signal=$1 started status
  started=$(now_ms)
  kill -s "$signal" "$pid"
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
  kill -0 "$pid" 2>/dev/null && fail "SIG$signal: still running after 2 s"
  wait "$pid"
  status=$?
  [ $status -eq 0 ] || fail "SIG$signal: exit $status"
  echo "ok: SIG$signal -> exit 0 in $(($(now_ms) - started)) ms"
}

case "$case_name" in
  scrape)
    # A bare port: loopback only, one line on stderr, nothing on stdout.
    start ""
    wait_for_sample
    [ "$(wc -l <"$work/err")" -eq 1 ] || fail "expected one line on stderr"
    grep -qF "http://127.0.0.1:$port/metrics" "$work/err" || fail "stderr does not name the address"
    cat "$work/metrics"
    if command -v promtool >/dev/null; then
      promtool check metrics <"$work/metrics" || fail "promtool check metrics"
    else
      echo "note: promtool is not installed; the exposition format is not linted"
    fi
    for family in smoothed_ratio raw_ratio samples_total running interval_seconds; do
      grep -q "^utilization_monitor_$family" "$work/metrics" || fail "no $family"
    done
    [ "$(status_of /metrics)" = 200 ] || fail "/metrics"
    for path in /metrics/x /index.html /etc/passwd /../../etc/passwd /favicon.ico; do
      code=$(status_of "$path")
      [ "$code" = 404 ] || fail "$path: HTTP $code, expected 404"
    done
    echo "ok: other paths get 404"
    curl -sf --max-time 5 "http://127.0.0.1:$port/" | grep -q '<a href="metrics">' ||
      fail "no landing page at / linking to the metrics"
    echo "ok: a landing page at /"
    # Not bound beyond 127.0.0.1: another loopback address reaches any
    # wildcard listener, also on a machine whose only interface is lo.
    curl -s --max-time 2 -o /dev/null "http://127.0.0.2:$port/metrics" &&
      fail "answered on 127.0.0.2"
    for address in $(hostname -I 2>/dev/null); do
      case $address in 127.*|*:*) continue ;; esac
      curl -s --max-time 2 -o /dev/null "http://$address:$port/metrics" &&
        fail "answered on $address"
    done
    # A SIGUSR1 from elsewhere is not the printer's wake-up: it keeps serving.
    kill -s USR1 "$pid"
    sleep 0.5
    [ "$(status_of /metrics)" = 200 ] || fail "stopped serving after a stray SIGUSR1"
    echo "ok: a stray SIGUSR1 is ignored"
    stop_with TERM
    [ -s "$work/out" ] && fail "wrote to stdout without --format"
    ;;

  abuse)
    # Garbage, oversized and silent clients never stop it: each is followed
    # by a scrape that must still answer 200.
    start 127.0.0.1:
    wait_for_sample
    python3 - "$port" <<'PY' || fail "abusive clients"
import socket, sys, time, urllib.request
port = int(sys.argv[1])

def scrape(timeout=10):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=timeout) as r:
        assert r.status == 200, r.status
        assert b"utilization_monitor_" in r.read()

def send(payload, read=True, close_early=False):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(payload)
        if close_early:
            return b""
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while read:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        return reply
    except OSError:  # the server may hang up before all was sent
        return b""
    finally:
        s.close()

cases = [
    ("binary garbage", bytes(range(256)) * 64),
    ("not HTTP", b"hello\r\n\r\n"),
    ("bad method", b"BREW /metrics HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("bad version", b"GET /metrics HTTP/9.9\r\n\r\n"),
    ("no path", b"GET\r\n\r\n"),
    ("oversized line", b"GET /" + b"a" * 1000000 + b" HTTP/1.1\r\n\r\n"),
    ("oversized headers", b"GET /metrics HTTP/1.1\r\n" + b"X-A: " + b"b" * 200000 + b"\r\n\r\n"),
    ("many headers", b"GET /metrics HTTP/1.1\r\n" + b"X: y\r\n" * 5000 + b"\r\n"),
    ("negative length", b"POST /metrics HTTP/1.1\r\nContent-Length: -5\r\n\r\n"),
    ("huge length", b"POST /metrics HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nx"),
    ("NUL in path", b"GET /met\x00rics HTTP/1.1\r\n\r\n"),
    ("half a request", b"GET /metrics HTTP/1.1\r\nHost"),
]
for name, payload in cases:
    reply = send(payload)
    scrape()
    print("ok: %s -> %s, next scrape 200" % (name, reply.split(b"\r\n", 1)[0][:60] or b"closed"))

# Clients that connect and stay silent hold no thread: a scrape beside them
# is answered at once (server.slow and server.flood hold hundreds).
silent = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(8)]
time.sleep(0.2)
started = time.monotonic()
scrape(timeout=2)
print("ok: 8 silent connections, scrape 200 after %.1f s" % (time.monotonic() - started))
for s in silent:
    s.close()
for _ in range(50):
    send(b"GET /metrics HTTP/1.1\r\n", close_early=True)
scrape()
print("ok: 50 connections closed mid-request, scrape 200")
PY
    stop_with INT
    ;;

  burst)
    # 16 clients with 40 requests each, all at once, all answered 200.
    start 127.0.0.1:
    wait_for_sample
    url="http://127.0.0.1:$port/metrics"
    args=()
    for _ in $(seq 40); do args+=(-o /dev/null "$url"); done
    for client in $(seq 16); do
      curl -s --max-time 10 -w '%{http_code}\n' "${args[@]}" >"$work/codes.$client" &
    done
    wait_all_deadline=$(($(date +%s) + 120))
    while jobs -r | grep -q curl; do
      [ "$(date +%s)" -lt $wait_all_deadline ] || fail "clients still running after 120 s"
      sleep 0.2
    done
    wait $(jobs -p | grep -v "^$pid$") 2>/dev/null
    cat "$work"/codes.* >"$work/codes"
    total=$(wc -l <"$work/codes")
    ok=$(grep -cx 200 "$work/codes")
    echo "answers: $total, HTTP 200: $ok"
    [ "$total" -eq 640 ] && [ "$ok" -eq 640 ] || fail "expected 640 answers of 200: $(sort "$work/codes" | uniq -c | tr '\n' ' ')"
    [ "$(status_of /metrics)" = 200 ] || fail "after the burst"
    stop_with TERM
    ;;

  exit-codes)
    # address | expected status | what the one line on stderr must name
    port=$(free_port)
    python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True); time.sleep(60)' >"$work/busy" &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/busy" ] && break; sleep 0.05; done
    busy=$(cat "$work/busy")
    [ -n "$busy" ] || fail "no busy port"
    while IFS='|' read -r address expected names; do
      timeout 10 "$utilmon" --listen "$address" --count 1 >"$work/out" 2>"$work/err"
      status=$?
      [ $status -eq "$expected" ] || fail "'$address': exit $status, expected $expected"
      [ -s "$work/out" ] && fail "'$address': wrote to stdout"
      head -1 "$work/err" | grep -qF -- "$names" || fail "'$address': first line does not name $names: $(head -1 "$work/err")"
      if [ "$expected" -eq 2 ]; then
        grep -q '^Usage: utilmon' "$work/err" || fail "'$address': no usage"
      else
        [ "$(wc -l <"$work/err")" -eq 1 ] || fail "'$address': expected one line on stderr"
      fi
      echo "ok: '$address' -> $status: $(head -1 "$work/err")"
    done <<CASES
127.0.0.1:$busy|1|127.0.0.1:$busy
$busy|1|127.0.0.1:$busy
256.1.1.1:$port|2|--listen
127.000.0.1:$port|2|--listen
[1:2]:$port|2|--listen
1.2.3.4:$port|1|1.2.3.4:$port
0|2|--listen
65536|2|--listen
127.0.0.1:0|2|--listen
abc|2|--listen
-1|2|--listen
127.0.0.1:|2|--listen
[::]:0|2|--listen
:0|2|--listen
:|2|--listen
:x$port|2|--listen
::$port|2|--listen
-x:$port|2|--listen
host..name:$port|2|--listen
localhost:$busy|1|localhost:$busy
1.2.3:$port|2|--listen
[::1|2|--listen
::1:$port|2|--listen
127.0.0.1:${port}x|2|--listen
CASES
    # --listen needs a value.
    "$utilmon" --listen >"$work/out" 2>"$work/err"
    [ $? -eq 2 ] || fail "--listen without a value: not a usage error"
    echo "ok: --listen without a value -> 2"
    ;;

  count)
    # --count ends a listening run too; samples on stdout only with --format.
    start 127.0.0.1: --count 2
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && fail "--count 2: still running after 10 s"
    wait "$pid" || fail "--count 2: exit $?"
    [ -s "$work/out" ] && fail "--count 2: wrote to stdout without --format"
    start 127.0.0.1: --count 1 --per-cpu
    grep -q 'warning: --per-cpu has no effect' "$work/err" || fail "--per-cpu without --format: no warning"
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    wait "$pid" || fail "--count 1 --per-cpu: exit $?"
    start 127.0.0.1: --count 2 --format csv
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    wait "$pid" || fail "--count 2 --format csv: exit $?"
    cat "$work/out"
    [ "$(wc -l <"$work/out")" -eq 3 ] || fail "--format csv: expected a header and 2 rows"
    echo "ok: --count with --listen"
    ;;

  closed-stdout)
    # The HTTP server ignores SIGPIPE for the whole process, so a reader that
    # goes away must end utilmon through the failed write: exit 1, saying so.
    port=$(free_port)
    timeout 30 "$utilmon" --listen "127.0.0.1:$port" --format csv 2>"$work/err" | head -n 1 >/dev/null
    status=${PIPESTATUS[0]}
    [ $status -eq 124 ] && fail "still running 30 s after its reader went away"
    [ $status -eq 1 ] || fail "exit $status, expected 1"
    grep -q 'cannot write to standard output' "$work/err" || fail "no message on stderr"
    echo "ok: a closed standard output ends it: $(tail -1 "$work/err")"
    ;;

  every-address)
    # :PORT is every address, as exporters take it: one socket for IPv6 and
    # IPv4 where the host has IPv6, IPv4's any address where it has not.
    start ":"
    if python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
      grep -qF "http://[::]:$port/metrics" "$work/err" || fail ":$port: $(cat "$work/err")"
      code=$(curl -s -g --max-time 5 -o /dev/null -w '%{http_code}' "http://[::1]:$port/metrics")
      [ "$code" = 200 ] || fail ":$port over [::1]: HTTP $code"
    else
      grep -qF "http://0.0.0.0:$port/metrics" "$work/err" || fail ":$port: $(cat "$work/err")"
    fi
    for address in 127.0.0.1 127.0.0.2 $(hostname -I 2>/dev/null); do
      case $address in *:*) continue ;; esac
      code=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "http://$address:$port/metrics")
      [ "$code" = 200 ] || fail ":$port over $address: HTTP $code"
    done
    echo "ok: :$port answers on every address: $(cat "$work/err")"
    # Taken already: said as it is, exit 1.
    timeout 10 "$utilmon" --listen ":$port" --count 1 >"$work/out" 2>"$work/err2"
    status=$?
    [ $status -eq 1 ] || fail ":$port twice: exit $status"
    grep -q "cannot listen on :$port: .*in use" "$work/err2" || fail ":$port twice: $(cat "$work/err2")"
    echo "ok: :$port in use -> 1: $(cat "$work/err2")"
    stop_with TERM
    ;;

  host-name)
    # A host name, as exporters take one (Go's net.Listen): resolved once at
    # the start, its first IPv4 address bound, else its first; one socket.
    # localhost, and a name /etc/hosts gives a loopback address, if any.
    other=$(awk '$1 ~ /^127\./ { for (i = 2; i <= NF; i++) { if ($i ~ /^#/) break; if ($i != "localhost") { print $i; exit } } }' /etc/hosts 2>/dev/null)
    for name in localhost $other; do
      read -r want all < <(python3 -c 'import socket, sys
found = [a[4][0] for a in socket.getaddrinfo(sys.argv[1], None, type=socket.SOCK_STREAM)]
v4 = [a for a in found if ":" not in a]
print((v4 or found)[0], " ".join(found))' "$name") || fail "$name does not resolve here"
      case $want in 127.*|::1) ;; *) echo "skipped $name: resolves to $want, not loopback"; continue ;; esac
      start "$name:"
      shown=$want
      case $want in *:*) shown="[$want]" ;; esac
      grep -qxF "utilmon: serving http://$shown:$port/metrics" "$work/err" ||
        fail "$name:$port, resolving to $all: $(cat "$work/err")"
      code=$(curl -s -g --max-time 5 -o /dev/null -w '%{http_code}' "http://$shown:$port/metrics")
      [ "$code" = 200 ] || fail "$name:$port over $shown: HTTP $code"
      # The name's other addresses are not listened on.
      for address in $all; do
        [ "$address" = "$want" ] && continue
        case $address in *:*) url="http://[$address]:$port/" ;; *) url="http://$address:$port/" ;; esac
        curl -s -g --max-time 5 -o /dev/null "$url" && fail "$name:$port also answers at $url"
      done
      echo "ok: $name:$port ($all) -> $(cat "$work/err")"
      stop_with TERM
    done
    # A name that does not resolve: exit 1, one line naming it. In a network
    # namespace of its own, so that no lookup leaves the machine.
    port=$(free_port)
    if unshare -n true 2>/dev/null; then
      timeout 20 unshare -n "$utilmon" --listen "utilmon-no-such-host.invalid:$port" --count 1 \
        >"$work/out" 2>"$work/err"
      status=$?
      [ $status -eq 1 ] || fail "an unresolvable name: exit $status, expected 1"
      [ "$(wc -l <"$work/err")" -eq 1 ] || fail "an unresolvable name: expected one line on stderr"
      grep -qF "cannot listen on utilmon-no-such-host.invalid:$port: utilmon-no-such-host.invalid does not resolve" \
        "$work/err" || fail "an unresolvable name: $(cat "$work/err")"
      echo "ok: an unresolvable name -> 1: $(cat "$work/err")"
    else
      echo "not checked here: a name that does not resolve (needs a network namespace)"
    fi
    ;;

  ipv6)
    # Served on [::1], the address in brackets.
    python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null ||
      { echo "skipped: no IPv6 loopback here"; exit 77; }
    port=$(free_port)
    "$utilmon" --listen "[::1]:$port" >"$work/out" 2>"$work/err" &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do grep -q serving "$work/err" && break; kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    grep -qF "http://[::1]:$port/metrics" "$work/err" || fail "[::1]: $(cat "$work/err")"
    code=$(curl -s -g --max-time 5 -o /dev/null -w '%{http_code}' "http://[::1]:$port/metrics")
    [ "$code" = 200 ] || fail "[::1]: HTTP $code"
    stop_with INT
    ;;

  unreadable)
    # /proc/stat without per-CPU lines: it ends by itself, exit 1, saying so
    # after the line that says where it served.
    if ! unshare -m sh -c 'mount --make-rprivate / && mount --bind /dev/null /proc/stat' 2>/dev/null; then
      echo "skipped: cannot stage /proc/stat here (needs root and mount namespaces)"; exit 77
    fi
    printf 'intr 0\n' >"$work/stat"
    port=$(free_port)
    timeout 20 unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1" /proc/stat && exec "$2" --listen "$3"' \
      sh "$work/stat" "$utilmon" "$port" >"$work/out" 2>"$work/err"
    status=$?
    cat "$work/err"
    [ $status -eq 1 ] || fail "exit $status, expected 1"
    [ "$(wc -l <"$work/err")" -eq 2 ] || fail "expected two lines on stderr"
    tail -1 "$work/err" | grep -q '/proc/stat' || fail "last line does not name /proc/stat"
    [ -s "$work/out" ] && fail "wrote to stdout"
    ;;

  unavailable)
    # Built without prometheus-cpp: --listen is refused, saying why.
    "$utilmon" --listen 10190 >"$work/out" 2>"$work/err"
    status=$?
    cat "$work/err"
    [ $status -eq 2 ] || fail "exit $status, expected 2"
    grep -q 'built without the Prometheus add-on' "$work/err" || fail "no reason"
    grep -q 'prometheus-cpp-dev' "$work/err" || fail "does not say what to install"
    grep -q -- --listen <<<"$("$utilmon" --help)" && fail "--help lists --listen"
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "passed: $case_name"
