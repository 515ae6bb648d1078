#!/usr/bin/python3
"""The end-to-end cost of one scrape of `utilmon --listen` against
prometheus-node-exporter with only its cpu collector, both on loopback and
both running for the whole run. Rounds alternate which one is scraped first;
each round scrapes one, then the other, SCRAPES times, and reads each
server's CPU time around its burst from /proc/PID/stat (utime + stime, in
clock ticks) and, finer, the sum of its threads' /proc/PID/task/*/schedstat
run times. The report gives the median of the per-round ratios
utilmon / node_exporter, in three settings:

  plain       plain HTTP, one fresh connection per scrape
  held        the same, with 512 connections that sent half a request held
              open to the server scraped (opened before its burst)
  tls_auth    HTTPS with basic auth (bcrypt, cost 10) from one web
              configuration file given to both, on one kept-alive
              connection per burst

  scrape_bench.py UTILMON OUT.json [ROUNDS] [SCRAPES]
"""

import base64
import ctypes
import ctypes.util
import glob
import http.client
import os
import resource
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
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


def wait_serving(port, proc, setting, deadline_s=15):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise SystemExit("server on port %d exited %d" % (port, proc.returncode))
        try:
            if setting["name"] == "tls_auth":
                c = http.client.HTTPSConnection("127.0.0.1", port, timeout=2,
                                                context=setting["context"])
            else:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/metrics", headers=setting.get("headers", {}))
            body = c.getresponse().read()
            c.close()
            if b"_ratio" in body or b"node_cpu_seconds_total" in body:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("nothing served on port %d" % port)


def bcrypt(password, cost):
    crypt = ctypes.CDLL(ctypes.util.find_library("crypt"))
    crypt.crypt_gensalt.restype = ctypes.c_char_p
    crypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    crypt.crypt.restype = ctypes.c_char_p
    crypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return crypt.crypt(password.encode(), crypt.crypt_gensalt(b"$2y$", cost, None, 0)).decode()


def tls_auth_setting(work):
    """A CA, a server certificate for 127.0.0.1 and a web configuration with
    one bcrypt user, in `work`."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=work, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=bench-ca")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(work, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-out", "server.crt", "-extfile", "san.ext")
    config = os.path.join(work, "web.yml")
    with open(config, "w") as f:
        f.write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                "basic_auth_users:\n  prometheus: '%s'\n" % bcrypt("scrape-secret", 10))
    return {"name": "tls_auth", "config": config,
            "context": ssl.create_default_context(cafile=os.path.join(work, "ca.crt")),
            "headers": {"Authorization": "Basic " +
                        base64.b64encode(b"prometheus:scrape-secret").decode()}}


HELD = 512


def hold(port):
    """HELD connections, each with half a request sent."""
    held = []
    for _ in range(HELD):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Ag")
        held.append(s)
    time.sleep(0.2)  # accepted and waiting on both sides
    return held


def kept_alive_scrapes(port, context, headers, scrapes):
    c = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
    size = 0
    for _ in range(scrapes):
        c.request("GET", "/metrics", headers=headers)
        r = c.getresponse()
        body = r.read()
        if r.status != 200:
            raise SystemExit("HTTP %d from port %d" % (r.status, port))
        size = len(body)
    c.close()
    return size


def burst(name, server, scrapes, setting):
    pid, port = server["proc"].pid, server["port"]
    held = hold(port) if setting["name"] == "held" else []
    stat0, sched0 = stat_cpu_s(pid), schedstat_cpu_s(pid)
    t0 = time.perf_counter()
    size = 0
    if setting["name"] == "tls_auth":
        size = kept_alive_scrapes(port, setting["context"], setting["headers"], scrapes)
    else:
        for _ in range(scrapes):
            size = scrape(port)
    wall = time.perf_counter() - t0
    stat1, sched1 = stat_cpu_s(pid), schedstat_cpu_s(pid)
    for s in held:
        s.close()
    return {
        "client_wall_us": wall / scrapes * 1e6,
        "server_cpu_stat_us": (stat1 - stat0) / scrapes * 1e6,
        "server_cpu_schedstat_us": (sched1 - sched0) / scrapes * 1e6,
        "bytes": size,
    }


LABELS = {
    "plain": "plain HTTP, a fresh connection per scrape",
    "held": "the same with %d half-sent connections held open" % HELD,
    "tls_auth": "HTTPS + basic auth (bcrypt cost 10), one kept-alive connection",
}


def table(s):
    rows = [
        "Measured on %s, %s; %s. %d rounds of %d scrapes of each, alternated; medians, "
        "and ratios as medians of the per-round ratios.\n"
        % (s["machine"], s["date"], s["node_exporter_version"], s["rounds"],
           s["scrapes_per_round"]),
        "| One scrape of /metrics | `utilmon --listen` | node_exporter, cpu collector only | utilmon / node_exporter |",
        "|---|---:|---:|---:|",
    ]
    for name in s["settings"]:
        r = s[name]
        rows.append("| **%s** | | | |" % LABELS[name])
        for key, label, unit in (("client_wall_us", "Client wall time", "us"),
                                 ("server_cpu_stat_us", "Server CPU time (/proc/PID/stat)", "us"),
                                 ("server_cpu_schedstat_us", "Server CPU time (threads' schedstat)", "us"),
                                 ("bytes", "Response size", "bytes")):
            rows.append("| %s | %.0f %s | %.0f %s | %.2f |" % (
                label, r[key]["utilmon"], unit, r[key]["node_exporter"], unit, r[key + "_ratio"]))
    return "\n".join(rows) + "\n"


def start_servers(utilmon, setting):
    servers = {}
    web = ["--web-config", setting["config"]] if "config" in setting else []
    web_node = ["--web.config.file=" + setting["config"]] if "config" in setting else []
    port = free_port()
    servers["utilmon"] = {"port": port, "proc": subprocess.Popen(
        [utilmon, "--listen", "127.0.0.1:%d" % port] + web, stderr=subprocess.DEVNULL)}
    port = free_port()
    servers["node_exporter"] = {"port": port, "proc": subprocess.Popen(
        ["prometheus-node-exporter", "--web.listen-address=127.0.0.1:%d" % port,
         "--collector.disable-defaults", "--collector.cpu"] + web_node,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)}
    for s in servers.values():
        wait_serving(s["port"], s["proc"], setting)
    return servers


def stop_servers(servers):
    for s in servers.values():
        s["proc"].terminate()
        try:
            s["proc"].wait(10)
        except subprocess.TimeoutExpired:
            s["proc"].kill()
            s["proc"].wait()


def run_setting(utilmon, setting, rounds, scrapes):
    names = ["utilmon", "node_exporter"]
    servers = start_servers(utilmon, setting)
    per_round = []
    try:
        for name, s in servers.items():  # warm both up
            burst(name, s, 20, dict(setting, name="plain") if setting["name"] == "held" else setting)
        for r in range(rounds):
            order = names if r % 2 == 0 else names[::-1]
            res = {name: burst(name, servers[name], scrapes, setting) for name in order}
            res["order"] = order
            per_round.append(res)
            u, n = res["utilmon"], res["node_exporter"]
            print("%s round %d: client wall per scrape %.0f / %.0f us; server CPU per scrape "
                  "%.0f / %.0f us (stat), %.0f / %.0f us (schedstat); utilmon / node_exporter"
                  % (setting["name"], r + 1, u["client_wall_us"], n["client_wall_us"],
                     u["server_cpu_stat_us"], n["server_cpu_stat_us"],
                     u["server_cpu_schedstat_us"], n["server_cpu_schedstat_us"]), flush=True)
    finally:
        stop_servers(servers)

    def med(f):
        return statistics.median(f(r) for r in per_round)

    summary = {}
    for key in ("client_wall_us", "server_cpu_stat_us", "server_cpu_schedstat_us", "bytes"):
        summary[key] = {n: med(lambda r, n=n, key=key: r[n][key]) for n in names}
        summary[key + "_ratio"] = med(
            lambda r, key=key: r["utilmon"][key] / r["node_exporter"][key]
            if r["node_exporter"][key] else float("nan"))
    summary["per_round"] = per_round
    return summary


def main():
    utilmon, out = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    scrapes = int(sys.argv[4]) if len(sys.argv) > 4 else 500
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="scrape-bench-")
    summary = {"rounds": rounds, "scrapes_per_round": scrapes,
               "settings": ["plain", "held", "tls_auth"]}
    try:
        for setting in [{"name": "plain"}, {"name": "held"}, tls_auth_setting(work)]:
            summary[setting["name"]] = run_setting(utilmon, setting, rounds, scrapes)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    summary["machine"] = description()
    version = subprocess.run(["prometheus-node-exporter", "--version"],
                             capture_output=True, text=True)
    summary["node_exporter_version"] = (version.stdout or version.stderr).split("\n")[0]
    summary["date"] = time.strftime("%Y-%m-%d")
    write_results(out, summary, table)
    for name in summary["settings"]:
        r = summary[name]
        print("%s: median of %d rounds of %d scrapes: client wall %.2fx, server CPU %.2fx (stat), "
              "%.2fx (schedstat) of node_exporter's; %d vs %d bytes"
              % (name, rounds, scrapes, r["client_wall_us_ratio"], r["server_cpu_stat_us_ratio"],
                 r["server_cpu_schedstat_us_ratio"], r["bytes"]["utilmon"],
                 r["bytes"]["node_exporter"]))


if __name__ == "__main__":
    main()
