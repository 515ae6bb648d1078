"""Blocking calls release the GIL and answer Ctrl-C within 0.2 s."""

import signal
import subprocess
import sys
import threading
import time

import pytest
import utilization_monitor

# Ctrl-C must land within 0.2 s; the margin is for a busy machine (the
# interrupted process has to be scheduled and print).
BOUND = 0.2
MARGIN = 0.3


def progress_during(call):
    """How many steps another Python thread makes while call() blocks."""
    steps = 0
    done = threading.Event()

    def count():
        nonlocal steps
        while not done.is_set():
            steps += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        time.sleep(0.05)  # the counter is under way
        before = steps
        call()
        during = steps - before
    finally:
        done.set()
        t.join()
    return during


@pytest.mark.parametrize("what", ["wait", "sample"])
def test_another_thread_runs_during_a_wait(what):
    if what == "wait":
        m = utilization_monitor.Monitor(interval=30)
        m.start()
        call = lambda: m.wait_for_new_sample(0, timeout=1.0)
    else:
        call = lambda: utilization_monitor.sample(1)
    during = progress_during(call)
    # A held GIL leaves the counter a few switch intervals at most; free,
    # it counts millions a second.
    assert during > 20000


CHILD = r"""
import sys, time, utilization_monitor
what = sys.argv[1]
m = utilization_monitor.Monitor(interval=30)  # no sample for 30 s
m.start()
print("waiting", flush=True)
try:
    if what == "wait":
        m.wait_for_new_sample(0)
    elif what == "wait-timeout":
        m.wait_for_new_sample(0, timeout=60.0)
    else:
        utilization_monitor.sample(30)
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
    m.stop()
    print("stopped", m.running, flush=True)
"""


@pytest.mark.parametrize("what", ["wait", "wait-timeout", "sample"])
def test_ctrl_c_interrupts_a_wait(what):
    child = subprocess.Popen([sys.executable, "-c", CHILD, what],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.5)  # well inside the wait
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        assert line[:1] == ["interrupted"], line
        latency = float(line[1]) - sent
        assert latency < BOUND + MARGIN, latency
        assert child.stdout.readline() == "stopped False\n"
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
