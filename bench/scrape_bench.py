#!/usr/bin/python3
"""The end-to-end cost of one scrape of `utilmon --listen` against
prometheus-node-exporter with only its cpu collector, both on loopback and
both running for the whole run. Rounds alternate which one is scraped first;
each round scrapes one, then the other, SCRAPES times over fresh
connections, and reads each server's CPU time around its burst from
/proc/PID/stat (utime + stime, in clock ticks) and, finer, the sum of its
threads' /proc/PID/task/*/schedstat run times. The report gives the median
of the per-round ratios utilmon / node_exporter.

  scrape_bench.py UTILMON OUT.json [ROUNDS] [SCRAPES]
"""

import glob
import http.client
import os
import socket
import statistics
import subprocess
import sys
import time

from machine import description, write_results

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def stat_cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / TICK


def schedstat_cpu_s(pid):
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended between the listing and the read
    return total / 1e9


def scrape(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", "/metrics")
    r = c.getresponse()
    body = r.read()
    c.close()
    if r.status != 200:
        raise SystemExit("HTTP %d from port %d" % (r.status, port))
    return len(body)


def wait_serving(port, proc, deadline_s=15):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise SystemExit("server on port %d exited %d" % (port, proc.returncode))
        try:
            body = b""
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/metrics")
            body = c.getresponse().read()
            c.close()
            if b"_ratio" in body or b"node_cpu_seconds_total" in body:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("nothing served on port %d" % port)


def burst(name, server, scrapes):
    pid, port = server["proc"].pid, server["port"]
    stat0, sched0 = stat_cpu_s(pid), schedstat_cpu_s(pid)
    t0 = time.perf_counter()
    size = 0
    for _ in range(scrapes):
        size = scrape(port)
    wall = time.perf_counter() - t0
    return {
        "client_wall_us": wall / scrapes * 1e6,
        "server_cpu_stat_us": (stat_cpu_s(pid) - stat0) / scrapes * 1e6,
        "server_cpu_schedstat_us": (schedstat_cpu_s(pid) - sched0) / scrapes * 1e6,
        "bytes": size,
    }


def table(s):
    rows = [
        "Measured on %s, %s; %s. %d rounds of %d scrapes of each, alternated, "
        "one fresh connection per scrape; medians, and ratios as medians of the "
        "per-round ratios.\n"
        % (s["machine"], s["date"], s["node_exporter_version"], s["rounds"],
           s["scrapes_per_round"]),
        "| One scrape of /metrics | `utilmon --listen` | node_exporter, cpu collector only | utilmon / node_exporter |",
        "|---|---:|---:|---:|",
    ]
    for key, label, unit in (("client_wall_us", "Client wall time", "us"),
                             ("server_cpu_stat_us", "Server CPU time (/proc/PID/stat)", "us"),
                             ("server_cpu_schedstat_us", "Server CPU time (threads' schedstat)", "us"),
                             ("bytes", "Response size", "bytes")):
        rows.append("| %s | %.0f %s | %.0f %s | %.2f |" % (
            label, s[key]["utilmon"], unit, s[key]["node_exporter"], unit, s[key + "_ratio"]))
    return "\n".join(rows) + "\n"


def main():
    utilmon, out = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    scrapes = int(sys.argv[4]) if len(sys.argv) > 4 else 500
    servers = {}
    try:
        port = free_port()
        servers["utilmon"] = {"port": port, "proc": subprocess.Popen(
            [utilmon, "--listen", "127.0.0.1:%d" % port], stderr=subprocess.DEVNULL)}
        port = free_port()
        servers["node_exporter"] = {"port": port, "proc": subprocess.Popen(
            ["prometheus-node-exporter", "--web.listen-address=127.0.0.1:%d" % port,
             "--collector.disable-defaults", "--collector.cpu"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)}
        for s in servers.values():
            wait_serving(s["port"], s["proc"])
        for name, s in servers.items():  # warm both up
            for _ in range(20):
                scrape(s["port"])
        per_round = []
        names = ["utilmon", "node_exporter"]
        for r in range(rounds):
            order = names if r % 2 == 0 else names[::-1]
            res = {name: burst(name, servers[name], scrapes) for name in order}
            res["order"] = order
            per_round.append(res)
            u, n = res["utilmon"], res["node_exporter"]
            print("round %d: client wall per scrape %.0f / %.0f us; server CPU per scrape "
                  "%.0f / %.0f us (stat), %.0f / %.0f us (schedstat); utilmon / node_exporter"
                  % (r + 1, u["client_wall_us"], n["client_wall_us"], u["server_cpu_stat_us"],
                     n["server_cpu_stat_us"], u["server_cpu_schedstat_us"],
                     n["server_cpu_schedstat_us"]), flush=True)
    finally:
        for s in servers.values():
            s["proc"].terminate()
            try:
                s["proc"].wait(10)
            except subprocess.TimeoutExpired:
                s["proc"].kill()
                s["proc"].wait()

    def med(f):
        return statistics.median(f(r) for r in per_round)

    summary = {"rounds": rounds, "scrapes_per_round": scrapes}
    for key in ("client_wall_us", "server_cpu_stat_us", "server_cpu_schedstat_us", "bytes"):
        summary[key] = {n: med(lambda r, n=n, key=key: r[n][key]) for n in names}
        summary[key + "_ratio"] = med(
            lambda r, key=key: r["utilmon"][key] / r["node_exporter"][key]
            if r["node_exporter"][key] else float("nan"))
    summary["machine"] = description()
    version = subprocess.run(["prometheus-node-exporter", "--version"],
                             capture_output=True, text=True)
    summary["node_exporter_version"] = (version.stdout or version.stderr).split("\n")[0]
    summary["date"] = time.strftime("%Y-%m-%d")
    summary["per_round"] = per_round
    write_results(out, summary, table)
    print("median of %d rounds of %d scrapes: client wall %.2fx, server CPU %.2fx (stat), "
          "%.2fx (schedstat) of node_exporter's; %d vs %d bytes"
          % (rounds, scrapes, summary["client_wall_us_ratio"],
             summary["server_cpu_stat_us_ratio"], summary["server_cpu_schedstat_us_ratio"],
             summary["bytes"]["utilmon"], summary["bytes"]["node_exporter"]))


if __name__ == "__main__":
    main()
