#!/usr/bin/env python3
"""utilmon --listen's server met by real clients, on loopback only.

usage: server_test.py SERVER CASE

SERVER takes "--listen HOST:PORT [--web-config FILE]" as utilmon does and
prints "serving URL" on stderr. Every wait has a deadline, every request
count is bounded, and each case stops what it starts and removes its
directory, also when it fails. Exit 77: a client tool is missing.
"""

import ctypes
import ctypes.util
import http.client
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

SERVER = sys.argv[1]
CASE = sys.argv[2]
WORK = tempfile.mkdtemp(prefix="server-test-")
PROCESSES = []
REQUEST_TIMEOUT = 5.0  # the server's deadline for a request to arrive
# How long a client waits for an answer it expects: generous, for two busy
# CPUs under a sanitizer. Checks of how soon the server answers time it.
REPLY_TIMEOUT = 60


def fail(message):
    raise AssertionError(message)


def check(condition, message):
    if not condition:
        fail(message)


def ok(message):
    print("ok: " + message, flush=True)


def path(name):
    return os.path.join(WORK, name)


def write(name, text):
    with open(path(name), "w") as f:
        f.write(text)
    return path(name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The server on a free port of 127.0.0.1 (or ::1)."""

    def __init__(self, config=None, host="127.0.0.1", preexec=None):
        self.host = host
        for _ in range(5):
            self.port = free_port()
            bracket = "[%s]" % host if ":" in host else host
            args = [SERVER, "--listen", "%s:%d" % (bracket, self.port)]
            if config is not None:
                args += ["--web-config", config]
            self.err = open(path("stderr"), "w+")
            self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.err,
                                            preexec_fn=preexec)
            PROCESSES.append(self.process)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                if "serving" in self.stderr():
                    return
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
            if "in use" not in self.stderr():
                fail("server did not start: %r" % self.stderr())
        fail("no free port after five tries")

    def stderr(self):
        with open(path("stderr")) as f:
            return f.read()

    def resident_kb(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            fail("still running 10 s after SIGTERM")
        check(status == 0, "exit status %d after SIGTERM" % status)


def request(server, method="GET", target="/metrics", headers=None, context=None,
            timeout=REPLY_TIMEOUT):
    """One request on a new connection: (status, headers, body)."""
    if context is None:
        connection = http.client.HTTPConnection(server.host, server.port, timeout=timeout)
    else:
        connection = http.client.HTTPSConnection(server.host, server.port, timeout=timeout,
                                                 context=context)
    try:
        connection.request(method, target, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def scrape(server, context=None, headers=None, timeout=REPLY_TIMEOUT):
    started = time.monotonic()
    status, _, body = request(server, context=context, headers=headers, timeout=timeout)
    check(status == 200, "scrape: HTTP %d" % status)
    check(b"utilization_monitor_running" in body, "scrape: no metrics in the body")
    return time.monotonic() - started


def raw(server, payload, read=True):
    """Sends bytes, half-closes, returns what came back until the server closed."""
    s = socket.create_connection((server.host, server.port), timeout=REPLY_TIMEOUT)
    try:
        s.sendall(payload)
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


def sanitized():
    """True when the server is built with a sanitizer, whose runtime keeps
    freed memory (so resident figures mean nothing) and needs descriptors
    of its own (so it cannot run out of them cleanly)."""
    ldd = subprocess.run(["ldd", SERVER], capture_output=True, text=True).stdout
    return re.search(r"lib(asan|tsan|ubsan)", ldd) is not None


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    fail("%s: not within %d s" % (what, seconds))


def closed_by_peer(s):
    """True when the server has closed this connection (EOF or reset)."""
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.setblocking(True)


# ---------------------------------------------------------------- cases

def case_http():
    server = Server()
    status, headers, body = request(server)
    check(status == 200, "GET /metrics: %d" % status)
    check(headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"),
          "content type %r" % headers.get("Content-Type"))
    status, headers, head_body = request(server, "HEAD")
    check(status == 200 and head_body == b"", "HEAD: %d with %d bytes" % (status, len(head_body)))
    check(int(headers["Content-Length"]) > 0, "HEAD: no length")
    check(request(server, target="/metrics?name[]=x")[0] == 200, "query string")
    ok("GET and HEAD /metrics")
    for target in ["/metrics/", "/metrics/x", "/index.html", "/../../etc/passwd", "*", "//"]:
        status = request(server, target=target)[0]
        check(status == 404, "%s: %d, expected 404" % (target, status))
    for method in ["POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE"]:
        status, headers, _ = request(server, method)
        check(status == 405, "%s /metrics: %d, expected 405" % (method, status))
        check(headers.get("Allow") == "GET, HEAD", "%s: Allow %r" % (method, headers.get("Allow")))
    ok("404 for other paths, 405 with Allow for other methods")

    # Kept alive: several requests on one connection, then HTTP/1.0 closes.
    connection = http.client.HTTPConnection(server.host, server.port, timeout=10)
    for _ in range(5):
        connection.request("GET", "/metrics")
        response = connection.getresponse()
        check(response.status == 200, "kept-alive request: %d" % response.status)
        response.read()
    connection.close()
    pipelined = raw(server, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * 2 +
                    b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    check(pipelined.count(b"HTTP/1.1 200 OK") == 3, "three pipelined requests, three answers")
    reply = raw(server, b"GET /metrics HTTP/1.0\r\n\r\n")
    check(reply.startswith(b"HTTP/1.1 200"), "HTTP/1.0: %r" % reply[:40])
    # HTTP/1.0 asking to keep the connection: told so, and served again on it.
    s = socket.create_connection((server.host, server.port), timeout=10)
    with s, s.makefile("rb") as replies:
        for _ in range(2):
            s.sendall(b"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            head = http.client.parse_headers(replies) if replies.readline().startswith(
                b"HTTP/1.1 200") else {}
            check(head.get("Connection", "").lower() == "keep-alive",
                  "HTTP/1.0 keep-alive answered with Connection %r" % head.get("Connection"))
            replies.read(int(head["Content-Length"]))
    ok("keep-alive, pipelining, HTTP/1.0 with and without keep-alive")

    # A transfer coding other than chunked: where the body ends is unknown,
    # so 400 and closed, the body never taken as a request of its own.
    smuggled = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
    chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled)
    for coding, body in [("chunked, gzip", chunked), ("gzip", smuggled), ("gzip, chunked", chunked),
                         ("chunked, chunked", chunked), ("identity", smuggled)]:
        for headers in ["Transfer-Encoding: %s\r\n" % coding,
                        "Transfer-Encoding: %s\r\nTransfer-Encoding: chunked\r\n" % coding]:
            reply = raw(server, b"POST /metrics HTTP/1.1\r\nHost: x\r\n" + headers.encode() +
                        b"\r\n" + body)
            check(reply.startswith(b"HTTP/1.1 400") and reply.count(b"HTTP/1.1 ") == 1,
                  "%r: %r" % (headers, reply[:200]))
    # Where the body ends or which host is asked for is ambiguous: 400 and
    # closed, what follows never taken as a request. Answered 405 (or 200)
    # where the head was taken.
    for name, head, body in [
        ("empty Transfer-Encoding with Content-Length", "Transfer-Encoding: \r\n"
         "Content-Length: %d\r\n" % len(smuggled), smuggled),
        ("empty Transfer-Encoding", "Transfer-Encoding: \r\n", smuggled),
        ("chunked with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
         chunked),
        ("Content-Length before chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
         chunked),
        ("gzip with Content-Length", "Content-Length: %d\r\nTransfer-Encoding: gzip\r\n"
         % len(smuggled), smuggled),
    ]:
        reply = raw(server, b"POST /metrics HTTP/1.1\r\nHost: x\r\n" + head.encode() + b"\r\n" + body)
        check(reply.startswith(b"HTTP/1.1 400") and reply.count(b"HTTP/1.1 ") == 1,
              "%s: %r" % (name, reply[:200]))
    for name, head, expected in [
        ("no Host in HTTP/1.1", "GET /metrics HTTP/1.1\r\n", b"400"),
        ("two Host fields", "GET /metrics HTTP/1.1\r\nHost: x\r\nHost: y\r\n", b"400"),
        ("two Host fields in HTTP/1.0", "GET /metrics HTTP/1.0\r\nHost: x\r\nHost: x\r\n",
         b"400"),
        ("no Host in HTTP/1.0", "GET /metrics HTTP/1.0\r\n", b"200"),
        ("empty Host", "GET /metrics HTTP/1.1\r\nHost:\r\n", b"200"),
    ]:
        # Kept alive when taken: the pipelined second request shows whether
        # the connection was closed after the first answer.
        reply = raw(server, (head + "Connection: keep-alive\r\n\r\n").encode() + smuggled)
        answers = reply.count(b"HTTP/1.1 ")
        check(reply.startswith(b"HTTP/1.1 " + expected) and answers == (1 if expected == b"400"
                                                                     else 2),
              "%s: %d answers: %r" % (name, answers, reply[:200]))
    ok("Transfer-Encoding with Content-Length, an empty Transfer-Encoding, no Host in "
       "HTTP/1.1 and two Host fields: 400 and closed")
    scrape(server)
    reply = raw(server, b"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n"
                b"\r\n" + chunked)
    check(reply.startswith(b"HTTP/1.1 405") and reply.count(b"HTTP/1.1 ") == 1,
          "chunked: %r" % reply[:200])
    ok("transfer codings other than chunked: 400 and closed")

    # Requests it cannot take: an answer and a closed connection, and the
    # next scrape still answered.
    cases = [
        ("binary garbage", bytes(range(256)) * 64, b"400"),
        ("not HTTP", b"hello\r\n\r\n", b"400"),
        ("bad version", b"GET /metrics HTTP/9.9\r\n\r\n", b"400"),
        ("NUL in path", b"GET /met\x00rics HTTP/1.1\r\n\r\n", b"400"),
        ("head over 16 KiB", b"GET /metrics HTTP/1.1\r\nX-A: " + b"b" * 17000 + b"\r\n\r\n", b"431"),
        ("line over 16 KiB", b"GET /" + b"a" * 1000000 + b" HTTP/1.1\r\n\r\n", b"431"),
        ("many headers", b"GET /metrics HTTP/1.1\r\n" + b"X: y\r\n" * 5000 + b"\r\n", b"431"),
        ("body over 16 KiB", b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" + b"x" * 20000, b"413"),
        ("chunked body over 16 KiB", b"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         + b"2000\r\n" + b"x" * 0x2000 + b"\r\n2000\r\n" + b"x" * 0x2000 + b"\r\n0\r\n\r\n", b"413"),
        ("head and body over 16 KiB", b"POST /metrics HTTP/1.1\r\nHost: x\r\nX-A: " + b"b" * 8000 +
         b"\r\nContent-Length: 9000\r\n\r\n" + b"x" * 9000, b"413"),
        ("negative length", b"POST /metrics HTTP/1.1\r\nContent-Length: -5\r\n\r\n", b"400"),
        ("huge length", b"POST /metrics HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nx", b"400"),
        ("small body", b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", b"405"),
    ]
    for name, payload, expected in cases:
        reply = raw(server, payload)
        first = reply.split(b"\r\n", 1)[0]
        # The server may reset before the client has read an answer to a
        # request it stopped reading: closed is fine, another status is not.
        check(first == b"" or expected in first, "%s: %r, expected %s" % (name, first, expected))
        scrape(server)
        ok("%s -> %s" % (name, first.decode(errors="replace") or "closed"))
    server.stop()


PROCESS_FAMILIES = {
    "process_cpu_seconds_total": "counter", "process_open_fds": "gauge",
    "process_max_fds": "gauge", "process_virtual_memory_bytes": "gauge",
    "process_resident_memory_bytes": "gauge", "process_start_time_seconds": "gauge"}


def promtool_check(body, what):
    if shutil.which("promtool") is None:
        print("note: promtool is not installed; %s not linted" % what)
        return
    result = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
    check(result.returncode == 0, "promtool check metrics, %s: %r" % (what, result.stdout +
                                                                      result.stderr))


def samples(body):
    """{name: value} of the unlabelled samples in an exposition."""
    return {m.group(1): float(m.group(2)) for m in
            re.finditer(r"^([a-z_]+) (\S+)$", body.decode(), re.M)}


def case_conventions():
    """What exporters serve besides /metrics: a landing page, process_*
    figures of the server process, gzip for a scrape that takes it."""
    import gzip
    import urllib.parse
    server = Server()
    started = time.time()
    # The landing page: HTML naming utilmon, its version and scope, with a
    # link that leads to the metrics; HEAD the same without the body.
    status, headers, page = request(server, target="/")
    check(status == 200 and headers.get("Content-Type") == "text/html; charset=utf-8",
          "GET /: %d %r" % (status, headers.get("Content-Type")))
    text = page.decode()
    version = subprocess.run([SERVER, "--version"], capture_output=True, text=True).stdout
    check(text.startswith("<!DOCTYPE html>") and "<title>utilmon</title>" in text,
          "not an HTML page naming utilmon: %r" % text[:200])
    number = re.search(r"\d+\.\d+\.\d+", version).group(0)
    check("<dd>%s</dd>" % number in text and "<dd>host</dd>" in text,
          "version %s or scope missing: %r" % (number, text))
    link = re.search(r'<a href="([^"]+)">', text).group(1)
    target = urllib.parse.urljoin("http://127.0.0.1:%d/" % server.port, link)
    check(urllib.parse.urlparse(target).path == "/metrics", "the link leads to %s" % target)
    status, head_headers, head_body = request(server, "HEAD", "/")
    check(status == 200 and head_body == b"" and
          int(head_headers["Content-Length"]) == len(page), "HEAD /: %d %r" % (status, head_headers))
    check(request(server, target="/?x=1")[0] == 200, "/ with a query string")
    for target in ["/index.html", "/metricsx", "//", "/favicon.ico"]:
        check(request(server, target=target)[0] == 404, "%s: not 404" % target)
    status, headers, _ = request(server, "POST", "/")
    check(status == 405 and headers.get("Allow") == "GET, HEAD", "POST /: %d" % status)
    ok("landing page at / (GET, HEAD; 405 for POST), 404 elsewhere")

    # gzip: for a scrape that takes it, with Vary; identity otherwise, Vary
    # too; q=0 refuses it; HEAD says what GET would send.
    status, plain_headers, plain = request(server)
    check(status == 200 and "Content-Encoding" not in plain_headers and
          plain_headers.get("Vary") == "Accept-Encoding", "identity: %r" % plain_headers)
    for accept in ["gzip", "deflate, gzip;q=0.5", "*", "GZIP", "br;q=1, gzip;q=0.1"]:
        status, headers, body = request(server, headers={"Accept-Encoding": accept})
        check(status == 200 and headers.get("Content-Encoding") == "gzip" and
              headers.get("Vary") == "Accept-Encoding" and
              int(headers["Content-Length"]) == len(body), "%r: %r" % (accept, headers))
        unpacked = gzip.decompress(body)
        check(b"utilization_monitor_running 1" in unpacked, "%r: not the metrics" % accept)
        check(len(body) * 2 < len(unpacked), "%r: %d bytes from %d" % (accept, len(body),
                                                                     len(unpacked)))
    for accept in ["gzip;q=0", "identity", "deflate", "*;q=0", "gzip;q=0, *"]:
        status, headers, body = request(server, headers={"Accept-Encoding": accept})
        check(status == 200 and "Content-Encoding" not in headers and
              b"utilization_monitor_running 1" in body, "%r: %r" % (accept, headers))
    status, headers, body = request(server, "HEAD", headers={"Accept-Encoding": "gzip"})
    check(status == 200 and body == b"" and headers.get("Content-Encoding") == "gzip" and
          0 < int(headers["Content-Length"]) < len(plain) // 2, "HEAD with gzip: %r" % headers)
    status, headers, _ = request(server, target="/", headers={"Accept-Encoding": "gzip"})
    check("Content-Encoding" not in headers, "the landing page compressed")
    curl = subprocess.run(["curl", "-sf", "--compressed", "--max-time", "10", "-D", "-",
                           "http://127.0.0.1:%d/metrics" % server.port], capture_output=True)
    check(curl.returncode == 0 and b"\r\ncontent-encoding: gzip\r\n" in curl.stdout.lower() and
          b"\nutilization_monitor_running 1\n" in curl.stdout, "curl --compressed: %r"
          % curl.stdout[:300])
    ok("gzip with Vary when accepted (q-values honoured), identity otherwise; curl --compressed")

    # process_*: the server process's own figures, sane against /proc seen
    # from here, and the whole exposition clean for promtool.
    body = gzip.decompress(request(server, headers={"Accept-Encoding": "gzip"})[2])
    for name, kind in PROCESS_FAMILIES.items():
        check(("# TYPE %s %s\n" % (name, kind)).encode() in body, "no %s %s" % (kind, name))
    figures = samples(body)
    check(0 <= figures["process_cpu_seconds_total"] < 60, "cpu %r" % figures)
    check(0 < figures["process_resident_memory_bytes"] < figures["process_virtual_memory_bytes"],
          "memory %r" % figures)
    check(abs(figures["process_resident_memory_bytes"] / 1024 - server.resident_kb()) <
          0.5 * server.resident_kb(), "resident %r vs %d kB" % (figures, server.resident_kb()))
    check(abs(figures["process_open_fds"] - server.descriptors()) <= 3,
          "open fds %r vs %d" % (figures, server.descriptors()))
    with open("/proc/%d/limits" % server.process.pid) as f:
        soft = re.search(r"^Max open files\s+(\d+)", f.read(), re.M).group(1)
    check(figures["process_max_fds"] == float(soft), "max fds %r vs %s" % (figures, soft))
    check(started - 15 <= figures["process_start_time_seconds"] <= time.time() + 1,
          "start time %r, started at %.0f" % (figures, started))
    promtool_check(body, "with process_*")
    promtool_check(plain, "identity")
    ok("process_* of the server: %s" % ", ".join("%s=%g" % (k[8:], v) for k, v in
                                                sorted(figures.items()) if k.startswith("process_")))
    server.stop()


def case_slow():
    """Hundreds of half-sent and silent clients while scrapes go on."""
    raise_descriptor_limit()
    server = Server()
    scrape(server)
    baseline = server.descriptors()
    held = []
    for i in range(400):
        s = socket.create_connection((server.host, server.port), timeout=10)
        if i % 2 == 0:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Ag")
        held.append(s)
    opened = time.monotonic()
    worst = 0.0
    scrapes = 0
    while time.monotonic() - opened < REQUEST_TIMEOUT - 1:
        worst = max(worst, scrape(server, timeout=5))
        scrapes += 1
        time.sleep(0.1)
    ok("400 held connections (half-sent and silent): %d scrapes, slowest %.3f s" % (scrapes, worst))
    check(server.descriptors() >= baseline + 300, "the held connections are not open")
    # The request deadline closes them all; the descriptors come back.
    wait_for(lambda: all(closed_by_peer(s) for s in held), REQUEST_TIMEOUT + 10,
             "held connections closed by the server")
    waited = time.monotonic() - opened
    check(waited >= REQUEST_TIMEOUT - 1, "closed after %.1f s, before the deadline" % waited)
    for s in held:
        s.close()
    wait_for(lambda: server.descriptors() <= baseline, 10, "descriptors back to %d" % baseline)
    ok("closed by the deadline after %.1f s; descriptors back to %d" % (waited, baseline))

    # Closed mid-request and reset: nothing left behind.
    for _ in range(100):
        s = socket.create_connection((server.host, server.port), timeout=10)
        s.sendall(b"GET /metrics HTTP/1.1\r\n")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    scrape(server)
    wait_for(lambda: server.descriptors() <= baseline, 10, "descriptors back after resets")
    ok("100 connections reset mid-request; descriptors back")
    server.stop()


def case_flood():
    """More silent clients than the cap: the longest waiting go first."""
    raise_descriptor_limit()
    server = Server()
    scrape(server)
    baseline = server.descriptors()
    # A scrape under way from another source, older than the whole flood.
    other = socket.create_connection((server.host, server.port), timeout=10,
                                     source_address=("127.0.0.2", 0))
    other.sendall(b"GET /metrics HTTP/1.1\r\n")
    held = [socket.create_connection((server.host, server.port), timeout=10) for _ in range(800)]
    time.sleep(0.5)
    worst = max(scrape(server, timeout=5) for _ in range(20))
    # The flood's own source had the most connections: the scrape survived.
    other.sendall(b"Host: x\r\nConnection: close\r\n\r\n")
    reply = b""
    try:
        while True:
            chunk = other.recv(65536)
            if not chunk:
                break
            reply += chunk
    except OSError:
        pass
    other.close()
    check(reply.startswith(b"HTTP/1.1 200 OK"), "a scrape from 127.0.0.2 beside 800 connections "
          "from 127.0.0.1: %r" % reply[:40])
    open_now = server.descriptors() - baseline
    check(open_now <= 512, "%d connections open past the cap of 512" % open_now)
    # The first ones were closed to make room, the last ones are still open.
    first_closed = sum(1 for s in held[:200] if closed_by_peer(s))
    last_open = sum(1 for s in held[-200:] if not closed_by_peer(s))
    check(first_closed == 200, "only %d of the 200 oldest were closed" % first_closed)
    check(last_open == 200, "only %d of the 200 newest are open" % last_open)
    ok("800 silent connections: %d open, oldest closed first, scrapes 200 (slowest %.3f s)"
       % (open_now, worst))
    for s in held:
        s.close()
    wait_for(lambda: server.descriptors() <= baseline, 10, "descriptors back to %d" % baseline)
    ok("descriptors back to %d" % baseline)
    server.stop()


def slow_reader(server, requests=200):
    """A client that pipelines GET /metrics and never reads, with a receive
    buffer so small that the server's answers soon stall in the write."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    s.settimeout(10)
    s.connect((server.host, server.port))
    try:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * requests)
    except OSError:  # closed by the server to make room
        pass
    return s


def established(server):
    """The server's end of each established IPv4 connection, from
    /proc/net/tcp: {client port: bytes queued to send (unacked and unsent)}."""
    queued = {}
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, state, queues = fields[1], fields[2], fields[3], fields[4]
            if state == "01" and int(local.split(":")[1], 16) == server.port:
                queued[int(remote.split(":")[1], 16)] = int(queues.split(":")[0], 16)
    return queued


def scrapes_passed(server, count, kept=None):
    """Scrapes from new clients: how many passed. With `kept`, each
    connection stays open (added to it), so that each takes a place."""
    passed = 0
    for _ in range(count):
        connection = http.client.HTTPConnection(server.host, server.port, timeout=5)
        try:
            connection.request("GET", "/metrics")
            response = connection.getresponse()
            if response.status == 200 and b"utilization_monitor_running" in response.read():
                passed += 1
        except (OSError, http.client.HTTPException):
            pass
        if kept is None:
            connection.close()
        else:
            kept.append(connection)
    return passed


def case_slow_readers():
    """Clients that never read their answers: a new scraper still gets in,
    beside the cap of 512 and beside a small descriptor limit."""
    raise_descriptor_limit()
    server = Server()
    baseline = server.descriptors()
    readers = [slow_reader(server) for _ in range(512)]
    # Each write stalls within a few answers; the server's write deadline
    # (10 s) is far off, so these scrapes meet them stalled.
    time.sleep(1)
    queued = established(server)
    check(len(queued) == 512, "%d of 512 readers connected" % len(queued))
    # The kernel would take some 200 answers (280 kB) for each.
    check(max(queued.values()) <= 64 * 1024,
          "%d bytes of answers queued for one reader" % max(queued.values()))
    ok("512 readers that do not read: at most %d bytes queued for each" % max(queued.values()))
    started = time.monotonic()
    scrapers = []
    passed = scrapes_passed(server, 20, scrapers)
    check(time.monotonic() - started < 8, "scrapes took past the write deadline")
    check(passed == 20, "%d of 20 scrapes beside 512 stalled readers" % passed)
    # Each scraper kept open took the place of a stalled reader, of those
    # stalled longest first; the scrapers, idle since, stay.
    still = established(server)
    ports = [s.getsockname()[1] for s in readers]
    closed = [i for i, p in enumerate(ports) if p not in still]
    check(closed == list(range(20)), "closed: readers %s, expected the first 20" % closed)
    check(all(c.sock.getsockname()[1] in still for c in scrapers), "a scraper was closed")
    ok("20 of 20 scrapes beside 512 clients that pipeline and never read; the 20 "
       "stalled longest were closed")
    for s in readers:
        s.close()
    for c in scrapers:
        c.close()
    wait_for(lambda: server.descriptors() <= baseline, 15, "descriptors back to %d" % baseline)
    server.stop()

    # 14: the cap (7) and the server's own descriptors take them all, so
    # accepting meets EMFILE. A sanitizer's runtime cannot do its checks
    # without descriptors (UBSan's vptr check opens a pipe): there the limit
    # is 36, whose cap (18, half of it) the 20 readers overfill while
    # descriptors are left for the runtime.
    for limit in [36] if sanitized() else [14, 20]:
        server = Server(preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        readers = [slow_reader(server) for _ in range(20)]
        time.sleep(1)
        passed = scrapes_passed(server, 10)
        check(passed == 10, "%d of 10 scrapes beside 20 stalled readers under ulimit -n %d"
              % (passed, limit))
        ok("10 of 10 scrapes beside 20 stalled readers under ulimit -n %d" % limit)
        for s in readers:
            s.close()
        server.stop()


def case_idle():
    """A kept-alive connection outlives the request deadline, not the idle time."""
    server = Server()
    connection = http.client.HTTPConnection(server.host, server.port, timeout=10)
    connection.request("GET", "/metrics")
    connection.getresponse().read()
    time.sleep(REQUEST_TIMEOUT * 2)
    connection.request("GET", "/metrics")
    check(connection.getresponse().status == 200, "request after 10 s idle")
    ok("kept alive past the request deadline")
    # Half a request on a kept-alive connection gets the request deadline.
    s = connection.sock
    s.sendall(b"GET /metrics HTTP/1.1\r\nHo")
    started = time.monotonic()
    wait_for(lambda: closed_by_peer(s), REQUEST_TIMEOUT + 10, "half a request closed")
    check(time.monotonic() - started >= REQUEST_TIMEOUT - 1, "closed before the request deadline")
    ok("half a request on a kept-alive connection closed after %.1f s" % (time.monotonic() - started))
    connection.close()
    # An idle kept-alive connection is closed after the idle time (120 s).
    connection = http.client.HTTPConnection(server.host, server.port, timeout=10)
    connection.request("GET", "/metrics")
    connection.getresponse().read()
    started = time.monotonic()
    wait_for(lambda: closed_by_peer(connection.sock), 150, "idle connection closed")
    idle = time.monotonic() - started
    check(idle >= 110, "idle connection closed after %.0f s" % idle)
    ok("idle kept-alive connection closed after %.0f s" % idle)
    server.stop()


# ------------------------------------------------------------ TLS cases

def openssl(*args):
    result = subprocess.run(["openssl"] + list(args), capture_output=True, text=True, cwd=WORK)
    if result.returncode != 0:
        fail("openssl %s: %s" % (" ".join(args), result.stderr))
    return result.stdout


def make_ca(name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".crt", "-days", "2", "-subj", "/CN=" + name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign")


def make_cert(name, ca, server=True, key_type="ec"):
    if key_type == "rsa":
        newkey = ["-newkey", "rsa:2048"]
    else:
        newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    openssl("req", "-new", *newkey, "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
            "-subj", "/CN=" + name)
    extensions = write(name + ".ext", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                       if server else "extendedKeyUsage=clientAuth\n")
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
            "-CAcreateserial", "-days", "2", "-out", name + ".crt", "-extfile", extensions)


def tls_config(extra="", name="server"):
    return write("web.yml", "tls_server_config:\n  cert_file: %s.crt\n  key_file: %s.key\n%s"
                 % (name, name, extra))


def client_context(cert=None, minimum=None, maximum=None):
    context = ssl.create_default_context(cafile=path("ca.crt"))
    if cert is not None:
        context.load_cert_chain(path(cert + ".crt"), path(cert + ".key"))
    if minimum is not None:
        context.minimum_version = minimum
    if maximum is not None:
        context.maximum_version = maximum
    return context


def s_client(server, *args):
    """openssl s_client's handshake: (succeeded, output)."""
    result = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % server.port,
                             "-CAfile", path("ca.crt"), "-verify_return_error", "-brief", "-ign_eof"]
                            + list(args), input="GET /metrics HTTP/1.0\r\n\r\n",
                            capture_output=True, text=True, timeout=30, cwd=WORK)
    output = result.stdout + result.stderr
    return "200 OK" in output, output


def tls_setup():
    make_ca("ca")
    make_cert("server", "ca")
    make_cert("client", "ca", server=False)
    make_ca("other")
    make_cert("stranger", "other", server=False)


def case_tls():
    tls_setup()
    server = Server(tls_config())
    check(server.stderr().strip().endswith("https://127.0.0.1:%d/metrics" % server.port),
          "stderr does not name the https address: %r" % server.stderr())
    scrape(server, client_context())
    curl = subprocess.run(["curl", "-sf", "--max-time", "10", "--cacert", path("ca.crt"),
                           "https://127.0.0.1:%d/metrics" % server.port],
                          capture_output=True, text=True)
    check(curl.returncode == 0 and "utilization_monitor_running" in curl.stdout, "curl over TLS")
    ok("curl and Python over TLS")
    for flag, expected in [("-tls1_3", True), ("-tls1_2", True), ("-tls1_1", False)]:
        passed, output = s_client(server, flag, "-cipher", "DEFAULT@SECLEVEL=0")
        check(passed == expected, "s_client %s: %s" % (flag, output[-300:]))
    ok("TLS 1.3 and 1.2 taken, 1.1 refused (minimum 1.2 by default)")
    # Plain HTTP at a TLS port: told in plain text to use HTTPS, as Go's
    # servers tell it, and the server goes on.
    refusal = b"Client sent an HTTP request to an HTTPS server.\n"
    for name, payload in [("request line only", b"GET /metrics HTTP/1.1\r\n\r\n"),
                          ("a whole request", b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
                           b"User-Agent: " + b"u" * 8000 + b"\r\n\r\n"),
                          ("one byte", b"G")]:
        reply = raw(server, payload)
        check(reply.startswith(b"HTTP/1.1 400 ") and reply.endswith(b"\r\n\r\n" + refusal),
              "plain HTTP at the TLS port, %s: %r" % (name, reply[:200]))
    curl = subprocess.run(["curl", "-s", "--max-time", "10", "-w", "\n%{http_code}",
                           "http://127.0.0.1:%d/metrics" % server.port],
                          capture_output=True, text=True)
    check(curl.stdout == refusal.decode() + "\n400", "curl http:// at the TLS port: %r"
          % curl.stdout)
    status, _, body = request(server)  # Python's http.client, plain
    check(status == 400 and body == refusal, "http.client at the TLS port: %d %r" % (status, body))
    # Nothing sent: the request deadline closes it, as before.
    s = socket.create_connection((server.host, server.port), timeout=REQUEST_TIMEOUT + 10)
    with s:
        check(s.recv(100) == b"", "a silent client got an answer")
    scrape(server, client_context())
    ok("plain HTTP at the TLS port: 400, use HTTPS (raw, curl, http.client)")
    check("subjectAltName" not in server.stderr(), "warned of a certificate that has one")
    server.stop()

    for settings, accepted, refused in [
        ("  min_version: TLS13\n", ["-tls1_3"], ["-tls1_2"]),
        ("  max_version: TLS12\n", ["-tls1_2"], ["-tls1_3"]),
        ("  min_version: TLS11\n  max_version: TLS11\n", ["-tls1_1"], ["-tls1_2", "-tls1_3"]),
    ]:
        server = Server(tls_config(settings))
        for flag in accepted:
            passed, output = s_client(server, flag, "-cipher", "DEFAULT@SECLEVEL=0")
            check(passed, "%s with %r: %s" % (flag, settings, output[-300:]))
        for flag in refused:
            passed, output = s_client(server, flag, "-cipher", "DEFAULT@SECLEVEL=0")
            check(not passed, "%s taken with %r" % (flag, settings))
        server.stop()
        ok("%s: %s taken, %s refused" % (settings.strip().replace("\n", ","), accepted, refused))

    make_cert("rsa", "ca", key_type="rsa")
    server = Server(tls_config("  max_version: TLS12\n  cipher_suites:\n"
                               "    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n", name="rsa"))
    passed, output = s_client(server, "-cipher", "ECDHE-RSA-AES128-GCM-SHA256")
    check(passed, "listed suite refused: " + output[-300:])
    passed, _ = s_client(server, "-cipher", "ECDHE-RSA-AES256-GCM-SHA384")
    check(not passed, "unlisted suite taken")
    server.stop()
    ok("cipher_suites: the listed suite taken, another refused")


def case_client_auth():
    tls_setup()
    # For each policy: no certificate, one from the client CA, one from a CA
    # the server does not know.
    table = [
        ("NoClientCert", False, True, True, True),
        ("RequestClientCert", False, True, True, True),
        ("RequireAnyClientCert", False, False, True, True),
        ("VerifyClientCertIfGiven", True, True, True, False),
        ("RequireAndVerifyClientCert", True, False, True, False),
    ]
    for policy, with_ca, none, known, stranger in table:
        extra = "  client_auth_type: %s\n" % policy
        if with_ca:
            extra += "  client_ca_file: ca.crt\n"
        server = Server(tls_config(extra))
        for cert, expected in [(None, none), ("client", known), ("stranger", stranger)]:
            for maximum in [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3]:
                try:
                    scrape(server, client_context(cert, maximum=maximum))
                    passed = True
                except (ssl.SSLError, ConnectionError, http.client.HTTPException, OSError):
                    passed = False
                check(passed == expected, "%s, %s certificate, %s: %s, expected %s" % (
                    policy, cert or "no", maximum.name, passed, expected))
            curl = ["curl", "-s", "--max-time", "10", "--cacert", path("ca.crt"), "-o",
                    "/dev/null", "-w", "%{http_code}"]
            if cert:
                curl += ["--cert", path(cert + ".crt"), "--key", path(cert + ".key")]
            code = subprocess.run(curl + ["https://127.0.0.1:%d/metrics" % server.port],
                                  capture_output=True, text=True).stdout
            check((code == "200") == expected, "curl, %s, %s: %s" % (policy, cert, code))
        scrape(server, client_context("client"))
        server.stop()
        ok("%s: none %s, known %s, stranger %s" % (policy, none, known, stranger))


def bcrypt(password, cost=5):
    crypt = ctypes.CDLL(ctypes.util.find_library("crypt"))
    crypt.crypt_gensalt.restype = ctypes.c_char_p
    crypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    crypt.crypt.restype = ctypes.c_char_p
    crypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    salt = crypt.crypt_gensalt(b"$2b$", cost, None, 0)
    return crypt.crypt(password.encode(), salt).decode()


def basic(user, password):
    import base64
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}


def case_basic_auth():
    tls_setup()
    users = "basic_auth_users:\n  alice: %s\n  bob: '%s'\n" % (bcrypt("wonderland"), bcrypt("b:o b"))
    headers = ("http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
               "    Strict-Transport-Security: max-age=31536000\n")
    tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
    for name, config, context in [("plain", users + headers, None),
                                  ("TLS", tls + users + headers, "tls")]:
        server = Server(write("web.yml", config))
        ctx = client_context() if context else None
        for credentials in [None, basic("alice", "wrong"), basic("carol", "wonderland"),
                            basic("alice", ""), basic("alice", "wonderland\x00x"),
                            {"Authorization": "Bearer abc"}, {"Authorization": "Basic !!!"}]:
            status, response_headers, _ = request(server, headers=credentials, context=ctx)
            check(status == 401, "%s: %r: HTTP %d" % (name, credentials, status))
            check(response_headers.get("WWW-Authenticate") == 'Basic realm="utilmon"',
                  "challenge %r" % response_headers.get("WWW-Authenticate"))
            check(response_headers.get("X-Frame-Options") == "deny", "no configured header on 401")
        for _ in range(3):  # the second and third from the cache
            scrape(server, ctx, basic("alice", "wonderland"))
        scrape(server, ctx, basic("bob", "b:o b"))
        status, response_headers, _ = request(server, headers=basic("alice", "wonderland"),
                                              context=ctx)
        check(response_headers.get("Strict-Transport-Security") == "max-age=31536000",
              "configured header missing")
        check(request(server, target="/x", headers=basic("alice", "wonderland"), context=ctx)[0] == 404,
              "authorised request for another path")
        # Kept-alive scrapes with basic auth, as Prometheus sends them.
        if ctx is None:
            connection = http.client.HTTPConnection(server.host, server.port, timeout=10)
        else:
            connection = http.client.HTTPSConnection(server.host, server.port, timeout=10, context=ctx)
        for _ in range(20):
            connection.request("GET", "/metrics", headers=basic("alice", "wonderland"))
            response = connection.getresponse()
            check(response.status == 200, "kept-alive scrape: %d" % response.status)
            response.read()
        connection.close()
        curl = subprocess.run(["curl", "-s", "--max-time", "10", "-u", "alice:wonderland", "-k",
                               "-o", "/dev/null", "-w", "%{http_code}",
                               "%s://127.0.0.1:%d/metrics" % ("https" if ctx else "http", server.port)],
                              capture_output=True, text=True).stdout
        check(curl == "200", "curl -u: %s" % curl)
        server.stop()
        ok("%s: 401 with the challenge for missing, wrong and unknown credentials; 200 for "
           "alice and bob; configured headers on every answer" % name)


def make_big_chain(name, names=3000):
    """A self-signed client certificate of some 95 kB (thousands of SANs)."""
    sans = ",".join("DNS:h%05d.utilmon-test.invalid" % i for i in range(names))
    write(name + ".cnf", "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=%s\n"
          "[ext]\nsubjectAltName=%s\nextendedKeyUsage=clientAuth\n" % (name, sans))
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".crt", "-days", "2", "-config",
            name + ".cnf", "-extensions", "ext")
    der = ssl.PEM_cert_to_DER_cert(open(path(name + ".crt")).read())
    return len(der)


def handshakes(server, cert, count, workers=8, held=None):
    """Full TLS 1.2 handshakes without tickets, so that nothing is resumed.
    With `held`, each connection is left open after an answer (added to it)."""
    import concurrent.futures
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(path("ca.crt"))
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.options |= ssl.OP_NO_TICKET
    if cert is not None:
        context.load_cert_chain(path(cert + ".crt"), path(cert + ".key"))

    def one(_):
        if held is not None:
            tls = context.wrap_socket(socket.create_connection((server.host, server.port),
                                                               timeout=10),
                                      server_hostname="127.0.0.1")
            tls.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n")
            check(tls.recv(12) == b"HTTP/1.1 404", "no answer on a held connection")
            held.append(tls)
            return True
        # A request to the end: a connection the server closes cleanly
        # leaves its session resumable (cached, without the fix).
        with socket.create_connection((server.host, server.port), timeout=10) as s:
            with context.wrap_socket(s, server_hostname="127.0.0.1") as tls:
                tls.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                reply = b""
                while True:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                # Closed unanswered: past the request deadline on a busy
                # machine, a handshake all the same.
                check(reply == b"" or reply.startswith(b"HTTP/1.1 404"), "reply %r" % reply[:40])
                return not tls.session_reused

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        full = sum(pool.map(one, range(count)))
    check(full == count, "%d of %d handshakes resumed" % (count - full, count))


def make_chain(name, count, sans=0, first=None):
    """A client chain of `count` self-signed EC certificates that share one
    key, each with `sans` IP addresses (the most parsed objects per byte),
    the client's own first. `first` puts another leaf (with its key) first.
    Returns the chain's size in DER bytes."""
    import concurrent.futures
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name + ".key")

    def one(i):
        config = "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=%s%d\n" % (name, i)
        if sans:
            config += "[ext]\nsubjectAltName=%s\n" % ",".join(
                "IP:10.%d.%d.%d" % (i, j >> 8, j & 255) for j in range(sans))
        write("%s-%d.cnf" % (name, i), config)
        openssl("req", "-x509", "-key", name + ".key", "-days", "2", "-config",
                "%s-%d.cnf" % (name, i), "-out", "%s-%d.crt" % (name, i),
                *(["-extensions", "ext"] if sans else []))
        return open(path("%s-%d.crt" % (name, i))).read()

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        pems = list(pool.map(one, range(count)))
    if first is not None:
        pems.insert(0, open(path(first + ".crt")).read())
        shutil.copy(path(first + ".key"), path(name + ".key"))
    write(name + ".crt", "".join(pems))
    return sum(len(ssl.PEM_cert_to_DER_cert(pem)) for pem in pems)


def refused(server, cert, count, workers=8):
    """Handshakes that the server must refuse; the first unrefused one fails."""
    import concurrent.futures
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(path("ca.crt"))
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(path(cert + ".crt"), path(cert + ".key"))

    def one(_):
        try:
            with socket.create_connection((server.host, server.port), timeout=10) as s:
                with context.wrap_socket(s, server_hostname="127.0.0.1") as tls:
                    tls.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    return tls.recv(12) == b""
        except (ssl.SSLError, ConnectionError):
            return True

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        taken = count - sum(pool.map(one, range(count)))
    check(taken == 0, "%d of %d handshakes with the %s chain taken" % (taken, count, cert))


def case_tls_memory():
    """Floods of full handshakes, and the connection cap held, with the
    largest client chains: the server's memory stays bounded in every
    client_auth_type (no session cache, a short chain of few bytes)."""
    raise_descriptor_limit()
    tls_setup()
    size = make_big_chain("big")  # over the 16 kB the server reads
    shapes = {
        "big": size,
        # Many tiny certificates under the byte limit: too many.
        "many": make_chain("many", 48),
        # A verified client certificate padded with them: too many as well.
        "padded": make_chain("padded", 40, first="client"),
        # The costliest that passes: densest names up to the byte limit.
        "dense": make_chain("dense", 1, sans=2600),
    }
    check(shapes["many"] < 16384 and shapes["dense"] < 16384, "chains over the limit: %r" % shapes)
    unit = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "debian",
                        "utilmon.service")
    limit_mb = int(re.search(r"^MemoryMax=(\d+)M$", open(unit).read(), re.M).group(1))
    table = [
        # (policy, client CA, the client's certificate, chains refused)
        ("NoClientCert", False, "big", []),
        ("RequestClientCert", False, "dense", ["big", "many"]),
        ("RequireAnyClientCert", False, "dense", ["big", "many"]),
        ("VerifyClientCertIfGiven", True, "client", ["big", "padded"]),
        ("RequireAndVerifyClientCert", True, "client", ["big", "padded"]),
    ]
    if sanitized():
        print("resident memory not checked: the sanitizer's runtime keeps what is freed")
    for policy, with_ca, cert, bad in table:
        extra = "  client_auth_type: %s\n" % policy
        if with_ca:
            extra += "  client_ca_file: ca.crt\n"
        server = Server(tls_config(extra))
        handshakes(server, cert, 200)  # the allocator's arenas set up
        for chain in bad:
            refused(server, chain, 20)
        before = server.resident_kb()
        handshakes(server, cert, 1000)
        for chain in bad:
            refused(server, chain, 200)
        grown = server.resident_kb() - before
        check(grown < 4096 or sanitized(), "%s: %d kB more after 1000 handshakes with %s (%d "
              "bytes) and 200 refused with each of %s" % (policy, grown, cert,
                                                          shapes.get(cert, 0), bad))
        if policy == "RequireAnyClientCert":
            # The most the connection cap lets clients pin without any
            # credentials: every place taken by a connection that holds the
            # costliest chain the server takes. MemoryMax must stay well
            # above it.
            held = []
            try:
                handshakes(server, cert, 512, held=held)
                most = server.resident_kb()
            finally:
                for tls in held:
                    tls.close()
            check(most < limit_mb * 1024 * 0.5 or sanitized(), "%d kB with 512 connections "
                  "held, against MemoryMax=%dM" % (most, limit_mb))
            ok("512 connections holding the %d-byte chain: %d kB each, %d kB resident, "
               "MemoryMax=%dM" % (shapes[cert], (most - before) / 512, most, limit_mb))
        scrape(server, client_context("client"))
        server.stop()
        ok("%s: 1000 full handshakes with the %s certificate, %s; resident memory %d kB -> "
           "%+d kB" % (policy, "%d-byte" % shapes[cert] if cert in shapes else "CA's",
                      ", ".join("%s (%d bytes) refused" % (c, shapes[c]) for c in bad)
                      or "none refused", before, grown))


def basic_request(server, user, password, source="127.0.0.1", timeout=REPLY_TIMEOUT):
    """One basic-auth request from `source` on a new connection: (status, seconds)."""
    connection = http.client.HTTPConnection(server.host, server.port, timeout=timeout,
                                            source_address=(source, 0))
    started = time.monotonic()
    try:
        connection.request("GET", "/metrics", headers=basic(user, password))
        response = connection.getresponse()
        response.read()
        return response.status, time.monotonic() - started
    finally:
        connection.close()


class Guessers:
    """Clients sending wrong passwords for `user` until stopped, each from its
    own source address (all of 127/8 is loopback) or all from one. In a
    process of their own, so that the scraper timed beside them does not
    wait for the interpreter lock."""

    def __init__(self, server, count, user, sources):
        # `sources` may also be a function of (guesser, attempt): a new
        # address for every guess.
        import multiprocessing
        context = multiprocessing.get_context("fork")
        self.stopping = context.Event()
        self.failed_count = context.Value("i", 0)  # guessers that have had a 401
        self.checked_count = context.Value("i", 0)  # 401s: wrong passwords checked
        self.results = context.Queue()
        self.process = context.Process(target=self.run, args=(server, count, user, sources))
        self.process.start()
        self.answers = None

    @property
    def failed(self):
        return self.failed_count.value

    @property
    def checked(self):
        return self.checked_count.value

    def run(self, server, count, user, sources):
        import threading
        lock = threading.Lock()
        answers = {}
        failed = set()

        def guess(index, source):
            attempt = 0
            while not self.stopping.is_set():
                attempt += 1
                try:
                    # Long enough for a check that was let in to be answered.
                    status, _ = basic_request(server, user, "guess-%d-%d" % (index, attempt),
                                              source(attempt), timeout=30)
                except OSError:
                    status = 0  # cut off
                with lock:
                    answers[status] = answers.get(status, 0) + 1
                    if status == 401:
                        self.checked_count.value += 1
                    if status == 401 and index not in failed:
                        failed.add(index)
                        self.failed_count.value = len(failed)
                if status != 401:
                    time.sleep(0.05)  # told to come back

        def source_of(index):
            if callable(sources):
                return lambda attempt: sources(index, attempt)
            return lambda attempt: sources[index % len(sources)]

        threads = [threading.Thread(target=guess, args=(i, source_of(i)))
                   for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.results.put(answers)

    def stop(self):
        """Stops them; returns how they were answered: {status: count}."""
        self.stopping.set()
        try:
            self.answers = self.results.get(timeout=60)
        except Exception:
            self.answers = None
        self.process.join(timeout=10)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        check(self.answers is not None, "guessers did not stop")
        return self.answers


# How many checks a correct password that is admitted clean may wait for,
# in the time the server takes to make them: past the running ones and
# the few the admission puts before it, this is far short of a lane of
# waiting guesses (PasswordCheckLimits' maxWaiting, 32) behind which it
# would otherwise queue.
CLEAN_WAIT_CHECKS = 20


def case_auth_flood():
    """A correct password never checked before gets in within a second while
    200 clients send wrong ones, at cost 10, on a fresh server; where the
    server's checks are slower (two busy CPUs, a sanitizer), within the time
    the server takes for CLEAN_WAIT_CHECKS of the flood's checks."""
    scrapers = ["scraper%d" % i for i in range(5)]
    users = "basic_auth_users:\n  alice: %s\n" % bcrypt("wonderland", 10)
    users += "".join("  %s: %s\n" % (name, bcrypt("pass-" + name, 10)) for name in scrapers)
    config = write("web.yml", users)
    # (what, the guessers' sources, how many must have failed before the
    # scrapers try): 200 addresses of the scraper's /24, 200 networks of
    # their own (each has one try as one that never failed: the flood is
    # under way once all have failed), a new address of one /24 for every
    # guess (the scrapers come as soon as the flood is), all sharing the
    # scraper's address and guessing another name.
    rotating = lambda index, attempt: "127.0.1.%d" % (1 + (index * 31 + attempt) % 254)
    for what, sources, failed in [
            ("200 guessers from 200 addresses", ["127.0.0.%d" % (2 + i) for i in range(200)], 40),
            ("200 guessers from 200 /24s", ["127.0.%d.1" % (2 + i) for i in range(200)], 200),
            ("200 guessers from a new address of one /24 each time", rotating, 40),
            ("200 guessers from the scraper's address", ["127.0.0.1"], 40)]:
        server = Server(config)
        guessers = Guessers(server, 200, "alice", sources)
        try:
            started = time.monotonic()
            wait_for(lambda: guessers.failed >= failed, 90, "%d guessers have failed once" % failed)
            warmup = time.monotonic() - started
            times = []
            # The flood's own checks over the same time: how fast this
            # server checks, here and now.
            checked, since = guessers.checked, time.monotonic()
            for name in scrapers:
                status, seconds = basic_request(server, name, "pass-" + name)
                times.append(seconds)
                check(status == 200, "%s: %s got %d during the flood" % (what, name, status))
                time.sleep(0.3)
            rate = (guessers.checked - checked) / (time.monotonic() - since)
        finally:
            answers = guessers.stop()
        check(rate > 0, "%s: no wrong password was checked while the scrapers came" % what)
        bound = max(1.0, CLEAN_WAIT_CHECKS / rate)
        for name, seconds in zip(scrapers, times):
            check(seconds < bound, "%s: %s answered after %.2f s (the time of %d checks: "
                  "%.2f s at %.1f checks/s)" % (what, name, seconds, CLEAN_WAIT_CHECKS,
                                                CLEAN_WAIT_CHECKS / rate, rate))
        server.stop()
        ok("%s: 5 new correct passwords answered 200 in %s s, within %.2f s (flood of "
           "401/503: %s, %.1f checks/s; under way after %.1f s)"
           % (what, ", ".join("%.3f" % t for t in times), bound, answers, rate, warmup))


class Flooders:
    """Clients sending GET /metrics without credentials as fast as they are
    answered, until stopped (or 120 s), in a process of their own. `sources`
    as Guessers take them; a fixed source keeps its connection alive, a
    function of (flooder, attempt) dials anew from each address it gives."""

    def __init__(self, server, count, sources):
        import multiprocessing
        context = multiprocessing.get_context("fork")
        self.stopping = context.Event()
        self.answered = context.Value("i", 0)
        self.results = context.Queue()
        self.process = context.Process(target=self.run, args=(server, count, sources))
        self.process.start()

    def run(self, server, count, sources):
        import threading
        lock = threading.Lock()
        answers = {}
        deadline = time.monotonic() + 120

        def flood(index):
            connection = None
            attempt = 0
            while not self.stopping.is_set() and time.monotonic() < deadline:
                attempt += 1
                rotating = callable(sources)
                source = sources(index, attempt) if rotating else sources[index % len(sources)]
                try:
                    if connection is None or rotating:
                        if connection is not None:
                            connection.close()
                        connection = http.client.HTTPConnection(
                            server.host, server.port, timeout=10, source_address=(source, 0))
                    connection.request("GET", "/metrics")
                    response = connection.getresponse()
                    response.read()
                    status = response.status
                    if response.will_close:
                        connection.close()
                        connection = None
                except OSError:
                    status = 0
                    connection = None
                with lock:
                    answers[status] = answers.get(status, 0) + 1
                    self.answered.value += 1
            if connection is not None:
                connection.close()

        threads = [threading.Thread(target=flood, args=(i,)) for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.results.put(answers)

    def stop(self):
        """Stops them; returns how they were answered: {status: count}."""
        self.stopping.set()
        try:
            answers = self.results.get(timeout=60)
        except Exception:
            answers = None
        self.process.join(timeout=10)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        check(answers is not None, "flooders did not stop")
        return answers


def case_rate_flood():
    """rate_limit per client source: a scraper from one address gets its
    scrapes while another floods, and the flood gets no more than its own
    buckets hold."""
    interval, burst = 0.1, 3
    config = write("web.yml", "basic_auth_users:\n  alice: %s\nrate_limit:\n"
                   "  interval: 100ms\n  burst: %d\n" % (bcrypt("wonderland"), burst))
    rotating = lambda index, attempt: "127.0.1.%d" % (1 + (index * 31 + attempt) % 254)
    # (what, the flood's sources, how many buckets they may hold: one per
    # source, and a network's sources past 8 share one).
    for what, sources, buckets in [
            ("a flood from the scraper's neighbour address", ["127.0.0.1"], 1),
            ("a flood from a new address of another /24 each time", rotating, 9)]:
        server = Server(config)
        started = time.monotonic()
        flooders = Flooders(server, 4, sources)
        try:
            wait_for(lambda: flooders.answered.value >= 200, 60, "200 flood requests answered")
            passed = 0
            statuses = []
            for _ in range(10):
                status, _ = basic_request(server, "alice", "wonderland", source="127.0.0.2")
                statuses.append(status)
                passed += status == 200
                time.sleep(0.5)
        finally:
            answers = flooders.stop()
            elapsed = time.monotonic() - started
        server.stop()
        check(passed >= 9, "%s: the scraper got %d of 10 scrapes (%s; flood %s)"
              % (what, passed, statuses, answers))
        let_in = sum(count for status, count in answers.items() if status not in (0, 429))
        most = buckets * (burst + elapsed / interval) + 5
        check(let_in <= most, "%s: %d flood requests let in, more than %d buckets hold in "
              "%.1f s (%d)" % (what, let_in, buckets, elapsed, most))
        check(answers.get(429, 0) > let_in, "%s: the flood was hardly limited: %s" % (what, answers))
        ok("%s: the scraper got %d of 10 scrapes; the flood %s in %.1f s" % (what, passed, answers,
                                                                            elapsed))


def case_auth_stop():
    """SIGTERM ends the server at once, whatever the checks waiting or running cost."""
    # A cost-4 hash with its cost field raised is still a valid bcrypt hash:
    # cost 16 without spending 4 s making it.
    dear = bcrypt("wonderland", 4).replace("$04$", "$16$", 1)
    # ThreadSanitizer's runtime sleeps a second before a process exits
    # (atexit_sleep_ms), to catch races at exit: not the server's time.
    if "TSAN_OPTIONS" in os.environ:
        os.environ["TSAN_OPTIONS"] += ":atexit_sleep_ms=0"
    for cost, hash, clients in [(12, bcrypt("wonderland", 12), 40), (16, dear, 4)]:
        server = Server(write("web.yml", "basic_auth_users:\n  alice: %s\n" % hash))
        guessers = Guessers(server, clients, "alice", ["127.0.0.%d" % (2 + i) for i in range(clients)])
        try:
            time.sleep(1.0)  # checks queued and running
            started = time.monotonic()
            server.process.send_signal(signal.SIGTERM)
            try:
                status = server.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                fail("cost %d: still running 30 s after SIGTERM" % cost)
            took = time.monotonic() - started
        finally:
            guessers.stop()
        check(status == 0, "cost %d: exit status %d after SIGTERM" % (cost, status))
        check(took < 0.5, "cost %d, %d guessers: %.2f s from SIGTERM to exit" % (cost, clients, took))
        ok("cost %d, %d guessers: exit 0 %.3f s after SIGTERM" % (cost, clients, took))


def case_auth_decoy():
    """An unknown name costs what the dearest user does."""
    server = Server(write("web.yml", "basic_auth_users:\n  alice: %s\n  zed: %s\n"
                          % (bcrypt("a", 5), bcrypt("z", 12))))
    # In turns, so that other work on the machine weighs on each name alike.
    times = {"zed": [], "nobody": [], "alice": []}
    for i in range(5):
        for user in times:
            status, seconds = basic_request(server, user, "wrong-%d" % i)
            check(status == 401, "%s: %d" % (user, status))
            times[user].append(seconds)
    zed, unknown, alice = (sorted(times[user])[2] for user in ("zed", "nobody", "alice"))
    check(unknown >= 0.5 * zed, "unknown name %.4f s, zed (cost 12) %.4f s" % (unknown, zed))
    # A cheaper user pays the dearest hash too: it cannot be told apart.
    check(alice >= 0.5 * unknown, "alice (cost 5) %.4f s, unknown name %.4f s" % (alice, unknown))
    server.stop()
    ok("401 for an unknown name in %.3f s, for zed (cost 12) in %.3f s, for alice (cost 5) "
       "in %.3f s (medians of 5)" % (unknown, zed, alice))


def serial_of(server):
    pem = ssl.get_server_certificate(("127.0.0.1", server.port))
    out = subprocess.run(["openssl", "x509", "-noout", "-serial"], input=pem,
                         capture_output=True, text=True)
    return out.stdout.strip()


def make_cn_only_cert(name, ca):
    """The one-line recipe without subjectAltName that every client refuses."""
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
            "-CAcreateserial", "-days", "2", "-out", name + ".crt")


def case_san_warning():
    """A certificate without subjectAltName: served, with one line of warning
    at the start and at each reload to such a certificate."""
    tls_setup()
    make_cn_only_cert("legacy", "ca")
    server = Server(tls_config(name="legacy"))
    lines = server.stderr().splitlines()
    check(len(lines) == 2 and "subjectAltName" in lines[0] and "legacy.crt" in lines[0] and
          lines[0].startswith("utilmon: warning: ") and "serving https://" in lines[1],
          "start: %r" % lines)
    # Served all the same; a client that checks names refuses it, as the
    # warning says.
    context = client_context()
    context.check_hostname = False
    scrape(server, context)
    try:
        request(server, context=client_context())
        fail("Python took a certificate without subjectAltName")
    except ssl.SSLCertVerificationError:
        pass
    server.stop()
    ok("warned at the start: %s" % lines[0])
    # Reloaded: a good one says nothing, a bad one is warned of again.
    server = Server(tls_config())
    check("subjectAltName" not in server.stderr(), "warned of a good certificate")
    make_cn_only_cert("next", "ca")
    os.rename(path("next.key"), path("server.key"))
    os.rename(path("next.crt"), path("server.crt"))
    context = client_context()
    context.check_hostname = False
    scrape(server, context)
    warnings = [l for l in server.stderr().splitlines() if "subjectAltName" in l]
    check(len(warnings) == 1 and "server.crt" in warnings[0], "reload: %r" % server.stderr())
    scrape(server, context)
    check(server.stderr().count("subjectAltName") == 1, "warned again without a change")
    server.stop()
    ok("warned once at the reload to such a certificate")


def case_rotation():
    tls_setup()
    server = Server(tls_config())
    first = serial_of(server)
    connection = http.client.HTTPSConnection(server.host, server.port, timeout=10,
                                             context=client_context())
    connection.request("GET", "/metrics")
    connection.getresponse().read()
    # A new certificate and key, each put in place by a rename.
    make_cert("next", "ca")
    os.rename(path("next.key"), path("server.key"))
    os.rename(path("next.crt"), path("server.crt"))
    second = serial_of(server)
    check(second != first, "certificate not rotated: %s" % second)
    scrape(server, client_context())
    connection.request("GET", "/metrics")
    check(connection.getresponse().status == 200, "connection from before the rotation")
    connection.close()
    ok("rotated by rename: %s -> %s, old connection still served" % (first, second))
    # Rewritten in place, certificate first: the mismatch in between keeps
    # the previous pair, the complete pair is taken.
    make_cert("third", "ca")
    shutil.copyfile(path("third.crt"), path("server.crt"))
    check(serial_of(server) == second, "half-rotated pair taken")
    check("keeping the previous certificate" in server.stderr(), "no word of the failed reload")
    shutil.copyfile(path("third.key"), path("server.key"))
    third = serial_of(server)
    check(third not in (first, second), "in-place rotation not taken")
    write("server.key", "not a key\n")
    check(serial_of(server) == third, "a broken key replaced the certificate")
    scrape(server, client_context())
    server.stop()
    ok("rewritten in place: mismatched and broken files keep the previous pair")


def case_bad_config():
    tls_setup()
    write("garbage.pem", "not a certificate\n")
    write("unreadable.key", open(path("server.key")).read())
    os.chmod(path("unreadable.key"), 0)
    openssl("pkey", "-in", "server.key", "-aes256", "-passout", "pass:secret", "-out", "locked.key")
    good = bcrypt("x")
    table = [
        # (name, file text or None for a missing file, the key named, the problem)
        ("missing file", None, "", "cannot read"),
        ("bad YAML", "tls_server_config: [\n", "", "bad YAML"),
        ("not a mapping", "- a\n- b\n", "", "expected a mapping"),
        ("unknown top key", "tls_config: {}\n", "tls_config", "unknown key"),
        ("unknown TLS key", "tls_server_config:\n  certfile: server.crt\n",
         "tls_server_config.certfile", "unknown key"),
        ("unknown server key", "http_server_config:\n  header: {}\n",
         "http_server_config.header", "unknown key"),
        ("cert without key", "tls_server_config:\n  cert_file: server.crt\n",
         "tls_server_config.key_file", "missing"),
        ("key without cert", "tls_server_config:\n  key_file: server.key\n",
         "tls_server_config.cert_file", "missing"),
        ("certificate missing", "tls_server_config:\n  cert_file: none.crt\n  key_file: server.key\n",
         "tls_server_config.cert_file", "No such file"),
        ("not a certificate", "tls_server_config:\n  cert_file: garbage.pem\n  key_file: server.key\n",
         "tls_server_config.cert_file", "cannot load"),
        ("key of another", "tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n",
         "tls_server_config.key_file", "does not belong"),
        ("encrypted key", "tls_server_config:\n  cert_file: server.crt\n  key_file: locked.key\n",
         "tls_server_config.key_file", "cannot load"),
        ("key a directory", "tls_server_config:\n  cert_file: server.crt\n  key_file: .\n",
         "tls_server_config.key_file", "cannot"),
        ("unknown policy", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  client_auth_type: Always\n", "tls_server_config.client_auth_type", "unknown policy"),
        ("inline and file", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  key: x\n", "tls_server_config.key", "one of them only"),
        ("SANs, certificate optional", "tls_server_config:\n  cert_file: server.crt\n"
         "  key_file: server.key\n  client_auth_type: VerifyClientCertIfGiven\n"
         "  client_ca_file: ca.crt\n  client_allowed_sans: [a]\n",
         "tls_server_config.client_allowed_sans", "RequireAnyClientCert or RequireAndVerifyClientCert"),
        ("no SANs", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: []\n",
         "tls_server_config.client_allowed_sans", "empty"),
        ("bad inline key", "tls_server_config:\n  cert_file: server.crt\n  key: |\n    junk\n",
         "tls_server_config.key", "cannot load the inline key"),
        ("certificate a FIFO", lambda name: (os.mkfifo(path("fifo.crt")) if not os.path.exists(
            path("fifo.crt")) else None, write("bad.yml", "tls_server_config:\n  cert_file: fifo.crt\n"
                                               "  key_file: server.key\n")),
         "tls_server_config.cert_file", "not a regular file (a FIFO)"),
        ("interval without unit", "rate_limit:\n  interval: 5\n", "rate_limit.interval",
         "not a duration"),
        ("negative interval", "rate_limit:\n  interval: -1s\n", "rate_limit.interval",
         "not a duration"),
        ("bad burst", "rate_limit:\n  interval: 1s\n  burst: many\n", "rate_limit.burst", "count"),
        ("unknown rate key", "rate_limit:\n  every: 1s\n", "rate_limit.every", "unknown key"),
        ("CA without policy", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  client_ca_file: ca.crt\n", "tls_server_config.client_ca_file", "no client certificate"),
        ("bad CA", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: garbage.pem\n",
         "tls_server_config.client_ca_file", "cannot load"),
        ("unknown version", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  min_version: TLS14\n", "tls_server_config.min_version", "unknown version"),
        ("min above max", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  min_version: TLS13\n  max_version: TLS12\n", "tls_server_config.min_version", "above"),
        ("unknown suite", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n", "tls_server_config.cipher_suites",
         "unknown or insecure"),
        ("suites not a list", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  cipher_suites: TLS_AES_128_GCM_SHA256\n", "tls_server_config.cipher_suites", "list"),
        ("not a boolean", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  prefer_server_cipher_suites: maybe\n", "tls_server_config.prefer_server_cipher_suites",
         "true or false"),
        ("plain password", "basic_auth_users:\n  alice: wonderland\n", "basic_auth_users.alice",
         "not a bcrypt hash"),
        ("MD5 crypt", "basic_auth_users:\n  alice: $1$abc$0123456789012345678901\n",
         "basic_auth_users.alice", "not a bcrypt hash"),
        ("colon in user", "basic_auth_users:\n  'a:b': %s\n" % good, "basic_auth_users.a:b", "':'"),
        ("users a list", "basic_auth_users:\n  - alice\n", "basic_auth_users", "mapping"),
        ("header not allowed", "http_server_config:\n  headers:\n    Server: x\n",
         "http_server_config.headers.Server", "cannot be configured"),
        ("header value", "http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
         "http_server_config.headers.X-Frame-Options", "is not"),
        # Not a file to read: a volume mounted at the file's path is a
        # directory; a FIFO must not hang the start; what cannot be read to
        # its end is not taken as empty.
        ("a directory", os.mkdir, "", "not a regular file (a directory)"),
        ("a FIFO", os.mkfifo, "", "not a regular file (a FIFO)"),
        ("a device", lambda name: os.symlink("/dev/null", name), "",
         "not a regular file (a character device)"),
        ("read fails", lambda name: os.symlink("/proc/self/mem", name), "", "cannot read"),
        ("over 1 MiB", "#" * 100 + "\n" * (1 << 20), "", "larger than"),
        # A key given twice: the first would win, with no authentication,
        # no TLS or a weaker policy.
        ("users twice", "basic_auth_users:\nbasic_auth_users:\n  prometheus: %s\n" % good,
         "basic_auth_users", "given twice (line 2)"),
        ("TLS twice", "tls_server_config:\ntls_server_config:\n  cert_file: server.crt\n"
         "  key_file: server.key\n", "tls_server_config", "given twice (line 2)"),
        ("policy twice", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
         "  client_auth_type: RequireAnyClientCert\n  client_auth_type: RequireAndVerifyClientCert\n"
         "  client_ca_file: ca.crt\n", "tls_server_config.client_auth_type", "given twice (line 5)"),
        ("header twice", "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
         "    X-Frame-Options: sameorigin\n", "http_server_config.headers.X-Frame-Options",
         "given twice (line 4)"),
        ("user twice", "basic_auth_users:\n  alice: %s\n  alice: %s\n" % (good, good),
         "basic_auth_users.alice", "given twice (line 3)"),
        # Only the first document would be read: served open.
        ("second document", "---\n...\n---\nbasic_auth_users: {prometheus: %s}\n" % good, "",
         "more than one YAML document (line 4)"),
        ("document after the settings", "basic_auth_users: {prometheus: %s}\n---\n"
         "tls_server_config: {cert_file: server.crt, key_file: server.key}\n" % good, "",
         "more than one YAML document (line 3)"),
    ]
    if os.geteuid() != 0:  # root reads it anyway
        table.append(("unreadable key", "tls_server_config:\n  cert_file: server.crt\n"
                      "  key_file: unreadable.key\n", "tls_server_config.key_file", "cannot read"))
    for name, text, key, problem in table:
        config = path("bad.yml")
        if os.path.isdir(config) and not os.path.islink(config):
            os.rmdir(config)
        elif os.path.lexists(config):
            os.remove(config)
        if callable(text):
            text(config)
        elif text is not None:
            write("bad.yml", text)
        port = free_port()
        args = [SERVER, "--listen", "127.0.0.1:%d" % port, "--web-config", config]
        result = subprocess.run(args, capture_output=True, text=True, timeout=30)
        lines = result.stderr.splitlines()
        check(result.returncode == 2, "%s: exit %d, expected 2 (%r)" % (name, result.returncode,
                                                                       result.stderr))
        check(len(lines) == 1, "%s: %d lines on stderr: %r" % (name, len(lines), result.stderr))
        check(config in lines[0], "%s: the file is not named: %s" % (name, lines[0]))
        check(key in lines[0], "%s: %r not named: %s" % (name, key, lines[0]))
        check(problem in lines[0], "%s: %r not said: %s" % (name, problem, lines[0]))
        with socket.socket() as probe:
            check(probe.connect_ex(("127.0.0.1", port)) != 0, "%s: the port was bound" % name)
        ok("%s -> %s" % (name, lines[0]))

    # Accepted as the format allows: empty file, nulls, TLS 1.3 suites.
    for text in ["", "---\n...\n", "tls_server_config:\n", "http_server_config:\n  http2: false\n",
                 "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                 "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n  prefer_server_cipher_suites: no\n"]:
        server = Server(write("good.yml", text))
        scrape(server, client_context() if "cert_file" in text else None)
        server.stop()
    ok("empty file, one empty document, null sections, http2 and TLS 1.3 suite names accepted")


# ------------------------------------------- the exporters' own suite

TOOLKIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exporter-toolkit", "testdata")

# What exporter-toolkit's web/tls_config_test.go expects of its fixtures,
# as rows: (fixture, client, expected). client: None for plain HTTP, or a
# dict of cert (a testdata/NAME.pem and .key pair), maximum (TLS version),
# ciphers, groups (then openssl s_client is the client), user and password,
# requests (sent one after another). expected: "ok" (200 for every request),
# 401, 429 (some request answered so), or a pattern that the failed
# connection's error must match.
TOOLKIT_BEHAVIOUR = [
    ("web_config_noAuth.good.yml", None, "use HTTPS"),
    ("web_config_noAuth.good.yml", {}, "ok"),
    ("web_config_noAuth_tlsInline.good.yml", {}, "ok"),
    ("web_config_noAuth.good.yml", {"maximum": ssl.TLSVersion.TLSv1_1}, "version|protocol"),
    ("web_config_noAuth_allCiphers.good.yml", {}, "ok"),
    ("web_config_noAuth_someCiphers.good.yml", {"ciphers": "ECDHE-RSA-AES128-GCM-SHA256"}, "ok"),
    ("web_config_noAuth_someCiphers.good.yml", {"ciphers": "ECDHE-RSA-AES256-SHA"}, "handshake failure"),
    # The server's order where prefer_server_cipher_suites is true, the
    # client's where it is false (Go no longer honours the first).
    ("web_config_noAuth_someCiphers.good.yml",
     {"ciphers": "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384",
      "cipher": "ECDHE-RSA-AES256-GCM-SHA384"}, "ok"),
    ("web_config_noAuth_someCiphers_noOrder.good.yml",
     {"ciphers": "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384",
      "cipher": "ECDHE-RSA-AES128-GCM-SHA256"}, "ok"),
    ("web_config_noAuth_allCurves.good.yml", {}, "ok"),
    ("web_config_noAuth_allCurves.good.yml", {"groups": "X25519"}, "ok"),
    ("web_config_noAuth_someCurves.good.yml", {"groups": "P-521"}, "ok"),
    ("web_config_noAuth_someCurves.good.yml", {"groups": "P-384"}, "handshake failure"),
    ("web_config_noAuth_noHTTP2.good.yml", {}, "ok"),
    ("web_config_headers.good.yml", None, "ok"),
    ("tls_config_noAuth.requireanyclientcert.good.yml", {"cert": "client_selfsigned"}, "ok"),
    ("tls_config_noAuth.requireanyclientcertkeyinline.good.yml", {"cert": "client_selfsigned"}, "ok"),
    ("tls_config_noAuth.requireandverifyclientcert.good.yml", {"cert": "client_selfsigned"}, "ok"),
    ("web_config_auth_client_san.good.yaml", {"cert": "client2_selfsigned"}, "ok"),
    ("web_config_auth_client_san.bad.yaml", {"cert": "client2_selfsigned"}, "bad certificate"),
    ("web_config_rate_limiter_nonblocking.yaml", {"plain": True, "requests": 11}, "ok"),
    ("web_config_rate_limiter_one_second.yaml", {"plain": True, "requests": 11}, 429),
    ("web_config_users_noTLS.good.yml", {"plain": True}, 401),
    ("web_config_users_noTLS.good.yml", {"plain": True, "user": "dave", "password": "dave123"}, "ok"),
    ("web_config_users.good.yml", {}, 401),
    ("web_config_users.good.yml", {"user": "dave", "password": "dave123"}, "ok"),
    ("web_config_users.good.yml", {"user": "carol", "password": "carol123"}, "ok"),
    ("web_config_users.good.yml", {"user": "dave", "password": "bad"}, 401),
    ("web_config_users.good.yml", {"user": "nonexistent", "password": "nonexistent"}, 401),
    # Verifying without client CAs: the system's roots, which do not hold a
    # self-signed client certificate; no certificate at all is required by
    # the second policy.
    ("web_config_noAuth.good.yml", {"cert": "client_selfsigned"}, "unknown ca|certificate"),
    ("web_config_noAuth.good.blocking.yml", {}, "certificate required|alert|reset|EOF"),
]

# Fixtures that must be refused at the start (exit 2), with the key named.
TOOLKIT_REFUSED = [
    ("somefile", "No such file"),
    ("web_config_junk_key.yml", "tls_server_config.cert_filse"),
    ("web_config_noAuth_certPath_empty.bad.yml", "tls_server_config.cert_file"),
    ("web_config_noAuth_cert_empty.bad.yml", "tls_server_config.cert_file"),
    ("web_config_noAuth_keyPath_empty.bad.yml", "tls_server_config.key_file"),
    ("web_config_noAuth_key_empty.bad.yml", "tls_server_config.key_file"),
    ("web_config_noAuth_certPath_keyPath_empty.bad.yml", "tls_server_config.client_auth_type"),
    ("web_config_noAuth_certPath_invalid.bad.yml", "No such file"),
    ("web_config_noAuth_keyPath_invalid.bad.yml", "No such file"),
    ("web_config_noAuth_certPath_keyPath_invalid.bad.yml", "No such file"),
    ("web_config_noAuth.bad.yml", "tls_server_config.client_ca_file"),
    ("web_config_auth_clientCAs_invalid.bad.yml", "tls_server_config.client_ca_file"),
    ("web_config_auth_user_list_invalid.bad.yml", "not a bcrypt hash"),
    ("web_config_noAuth_inventedCiphers.bad.yml", "cipher suite"),
    ("web_config_noAuth_inventedCurves.bad.yml", "unknown curve"),
    ("web_config_noAuth_wrongTLSVersion.bad.yml", "unknown version"),
    ("web_config_headers_content_type_options.bad.yml", "X-Content-Type-Options"),
    ("web_config_headers_frame_options.bad.yml", "X-Frame-Options"),
    ("web_config_headers_extra_header.bad.yml", "cannot be configured"),
]

TOOLKIT_SKIPPED = [
    ("web_config_noAuth_noHTTP2Cipher.bad.yml", "HTTP/2: the server speaks HTTP/1.1 only"),
    ("TestConfigReloading (web_config_noAuth.good.blocking.yml)",
     "the web configuration is read once at the start; certificate files are reloaded "
     "(server.rotation)"),
    ("web_config_empty.yml, web_config_junk.yml", "not in the copy; server.bad-config covers both"),
]


def toolkit_attempt(server, directory, client):
    """One attempt as the row's client: "ok", a status, or the error text."""
    import base64
    if client.get("groups"):
        result = subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % server.port, "-groups",
             client["groups"], "-CAfile", os.path.join(directory, "server.crt"),
             "-partial_chain", "-verify_return_error", "-brief", "-ign_eof"],
            input="GET /metrics HTTP/1.0\r\n\r\n", capture_output=True, text=True, timeout=30)
        output = result.stdout + result.stderr
        return "ok" if "200 OK" in output else output
    context = None
    if not client.get("plain"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(os.path.join(directory, "server.crt"))
        context.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN  # the leaf is the anchor
        if "cert" in client:
            context.load_cert_chain(os.path.join(directory, client["cert"] + ".pem"),
                                    os.path.join(directory, client["cert"] + ".key"))
        if "maximum" in client:
            context.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
            context.maximum_version = client["maximum"]
            context.set_ciphers("DEFAULT@SECLEVEL=0")
        if "ciphers" in client:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
            context.set_ciphers(client["ciphers"])
    headers = {}
    if "user" in client:
        headers["Authorization"] = "Basic " + base64.b64encode(
            ("%s:%s" % (client["user"], client["password"])).encode()).decode()
    # web_config_users.good.yml holds a cost-18 hash, and every check pays
    # the dearest: some 15 s on an idle CPU, minutes on two busy ones.
    timeout = 900 if "user" in client else REPLY_TIMEOUT
    try:
        if context is None:
            connection = http.client.HTTPConnection(server.host, server.port, timeout=timeout)
        else:
            connection = http.client.HTTPSConnection(server.host, server.port, timeout=timeout,
                                                     context=context)
        try:
            connection.request("GET", "/metrics", headers=headers)
            response = connection.getresponse()
            body = response.read()
            if "cipher" in client and connection.sock.cipher()[0] != client["cipher"]:
                return "cipher %s" % connection.sock.cipher()[0]
            if response.status != 200:
                return response.status
            return "ok" if b"utilization_monitor_running" in body else "no metrics"
        finally:
            connection.close()
    except (ssl.SSLError, OSError, http.client.HTTPException) as e:
        return "%s: %s" % (type(e).__name__, e)


def case_exporter_toolkit():
    """exporter-toolkit's web-config fixtures, each as its own tests expect."""
    directory = path("testdata")
    shutil.copytree(TOOLKIT, directory)
    good = sorted(name for name in os.listdir(directory) if ".good." in name)
    started = 0
    for name in good:
        server = Server(os.path.join(directory, name))
        started += 1
        server.stop()
    ok("%d of %d *.good.* fixtures start" % (started, len(good)))

    for name, client, expected in TOOLKIT_BEHAVIOUR:
        server = Server(os.path.join(directory, name))
        if client is not None and not client.get("plain") and "ClientCertIfGiven" in open(
                os.path.join(directory, name)).read() and "client_ca" not in open(
                os.path.join(directory, name)).read():
            check("system's trusted roots" in server.stderr(),
                  "%s: no word of the system's roots: %r" % (name, server.stderr()))
        if client is None:
            # Plain HTTP to the TLS port: a 400 in plain text, as Go's says it.
            reply = raw(server, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            outcome = "ok" if reply.startswith(b"HTTP/1.1 200") else (
                "use HTTPS" if reply.startswith(b"HTTP/1.1 400 ") and reply.endswith(
                    b"\r\n\r\nClient sent an HTTP request to an HTTPS server.\n") else
                "HTTP %r" % reply[:12] if reply.startswith(b"HTTP") else "no HTTP answer")
            if expected == "ok":  # a plain configuration
                outcome = "ok" if request(server)[0] == 200 else outcome
        else:
            outcomes = [toolkit_attempt(server, directory, client)
                        for _ in range(client.get("requests", 1))]
            if expected == 429:
                outcome = 429 if 429 in outcomes and outcomes[0] == "ok" else outcomes
            elif all(o == outcomes[0] for o in outcomes):
                outcome = outcomes[0]
            else:
                outcome = outcomes
        if isinstance(expected, str) and expected not in ("ok", "use HTTPS"):
            passed = isinstance(outcome, str) and outcome != "ok" and re.search(
                expected, outcome, re.IGNORECASE) is not None
        else:
            passed = outcome == expected
        check(passed, "%s with %r: %r, expected %r" % (name, client, outcome, expected))
        server.stop()
        ok("%s, %s: %s" % (name, client, expected))

    for name, problem in TOOLKIT_REFUSED:
        config = os.path.join(directory, name)
        port = free_port()
        result = subprocess.run([SERVER, "--listen", "127.0.0.1:%d" % port, "--web-config", config],
                                capture_output=True, text=True, timeout=30)
        lines = result.stderr.splitlines()
        check(result.returncode == 2 and len(lines) == 1 and problem in lines[0],
              "%s: exit %d, %r (expected 2 and %r)" % (name, result.returncode, result.stderr,
                                                      problem))
        ok("%s refused: %s" % (name, lines[0]))
    for name, reason in TOOLKIT_SKIPPED:
        print("skipped: %s: %s" % (name, reason))


def case_ipv6():
    # An IPv4-mapped address: served as the IPv4 address it maps.
    server = Server(host="::ffff:127.0.0.1")
    check(server.stderr().strip().endswith("http://127.0.0.1:%d/metrics" % server.port),
          "mapped address served as %r" % server.stderr())
    server.host = "127.0.0.1"
    scrape(server)
    server.stop()
    ok("[::ffff:127.0.0.1] served as 127.0.0.1")
    if not socket.has_ipv6:
        print("skipped: no IPv6")
        sys.exit(77)
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError:
        print("skipped: no ::1")
        sys.exit(77)
    server = Server(host="::1")
    scrape(server)
    server.stop()
    ok("served on [::1]")


def case_prometheus():
    """A real Prometheus scraping over HTTPS with basic_auth and tls_config."""
    for tool in ["prometheus"]:
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            sys.exit(77)
    import json
    import urllib.parse
    import urllib.request
    tls_setup()
    write("password", "wonderland\n")
    server = Server(write("web.yml", "tls_server_config:\n  cert_file: server.crt\n"
                          "  key_file: server.key\n  client_auth_type: RequireAndVerifyClientCert\n"
                          "  client_ca_file: ca.crt\nbasic_auth_users:\n  prometheus: %s\n"
                          % bcrypt("wonderland")))
    for attempt in range(5):
        port = free_port()
        # The README's scrape config, pointed at this server and these files,
        # with a client certificate besides.
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "examples", "prometheus", "scrape_config_https.yml")
        text = open(example).read()
        for old, new in [("utilmon.example:10190", "127.0.0.1:%d" % server.port),
                         ("/etc/prometheus/utilmon.password", path("password")),
                         ("      ca_file: /etc/prometheus/utilmon-ca.crt",
                          "      ca_file: %s\n      cert_file: %s\n      key_file: %s"
                          % (path("ca.crt"), path("client.crt"), path("client.key")))]:
            check(old in text, "%s: no %r to replace" % (example, old))
            text = text.replace(old, new)
        config = write("prometheus.yml", "global:\n  scrape_interval: 1s\n" + text)
        log = open(path("prometheus.log"), "w")
        prometheus = subprocess.Popen(
            ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + path("data"),
             "--web.listen-address=127.0.0.1:%d" % port, "--storage.tsdb.retention.time=1h"],
            stdout=log, stderr=log)
        PROCESSES.append(prometheus)
        time.sleep(1)
        if prometheus.poll() is None:
            break
    api = "http://127.0.0.1:%d/api/v1/query?query=" % port

    def value(query):
        try:
            with urllib.request.urlopen(api + urllib.parse.quote(query), timeout=5) as r:
                result = json.load(r)["data"]["result"]
            return result[0]["value"][1] if len(result) == 1 else None
        except OSError:
            return None

    deadline = time.monotonic() + 120
    up = smoothed = None
    while time.monotonic() < deadline:
        check(prometheus.poll() is None, "prometheus exited: " + open(path("prometheus.log")).read()[-2000:])
        up = value('up{job="utilization_monitor"}')
        smoothed = value('utilization_monitor_smoothed_ratio{job="utilization_monitor"}')
        fds = value('process_open_fds{job="utilization_monitor"}')
        if up == "1" and smoothed is not None and fds is not None:
            break
        time.sleep(0.5)
    check(up == "1", "up is %r" % up)
    check(smoothed is not None and 0.0 <= float(smoothed) <= 1.0, "smoothed ratio %r" % smoothed)
    # Prometheus asks for gzip: the answer it parsed was compressed.
    check(fds is not None and float(fds) > 0, "process_open_fds %r" % fds)
    ok("Prometheus scraped over HTTPS with a client certificate and basic auth, in gzip: up=1, "
       "smoothed=%s, process_open_fds=%s" % (smoothed, fds))
    prometheus.terminate()
    prometheus.wait(timeout=30)
    server.stop()


CASES = {name[len("case_"):].replace("_", "-"): function
         for name, function in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    for tool in ["openssl", "curl"]:
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            sys.exit(77)
    status = 0
    try:
        CASES[CASE]()
    except AssertionError as e:
        print("FAIL: %s" % e)
        for process in PROCESSES:
            if process.poll() is None:
                process.kill()
        if os.path.exists(path("stderr")):
            sys.stdout.write("server stderr:\n" + open(path("stderr")).read())
        status = 1
    finally:
        for process in PROCESSES:
            if process.poll() is None:
                process.kill()
            process.wait()
        for root, dirs, files in os.walk(WORK):
            for name in files:
                os.chmod(os.path.join(root, name), 0o600)
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(status)
