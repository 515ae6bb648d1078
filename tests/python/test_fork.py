"""A child of os.fork() and the monitor it inherits."""

import gc
import multiprocessing
import os
import signal
import time

import pytest
import utilization_monitor


def in_child(body):
    """Runs body() in a forked child; returns its exit status (a hang, as a
    join of the parent's thread would be, ends in SIGALRM). The fork comes
    between the worker's cycles: the C++ suite forks inside them, where
    sanitizer runtimes that do not lock their allocator across fork() would
    block."""
    time.sleep(0.3)
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            signal.alarm(30)
            status = body()
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return -os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


def take_over(m):
    failed = 0
    if m.running:
        failed |= 1
    started = time.monotonic()
    count = m.sample_count
    if m.wait_for_new_sample(count, timeout=5) or time.monotonic() - started > 2:
        failed |= 2
    if count == 0 or m.smoothed is None:  # the parent's figures stay
        failed |= 4
    m.start()
    if not m.running or not m.wait_for_new_sample(count, timeout=60):
        failed |= 8
    m.stop()
    if m.running:
        failed |= 16
    return failed


@pytest.fixture(params=["host", "container"])
def running(request):
    m = utilization_monitor.Monitor(interval=1, scope=request.param)
    m.start()
    assert m.wait_for_new_sample(0, timeout=60)
    yield m
    # The parent's worker went on through every fork.
    assert m.running
    assert m.wait_for_new_sample(m.sample_count, timeout=60)
    m.stop()


def test_child_takes_over(running):
    assert in_child(lambda: take_over(running)) == 0


def test_child_stops_the_inherited_monitor(running):
    assert in_child(lambda: (running.stop(), 0)[1]) == 0


@pytest.mark.parametrize("scope", ["host", "container"])
def test_child_collects_the_inherited_monitor(scope):
    holder = [utilization_monitor.Monitor(scope=scope)]
    holder[0].start()
    assert holder[0].wait_for_new_sample(0, timeout=10)

    def drop():
        import sys
        if sys.getrefcount(holder[0]) != 2:  # the list's and the argument's
            return 3
        holder.clear()  # the last reference: the monitor is destroyed here
        gc.collect()
        return 0

    try:
        assert in_child(drop) == 0
        assert holder[0].running
    finally:
        holder[0].stop()


monitor = None


def pool_worker(queue):
    queue.put(take_over(monitor))


def test_multiprocessing_fork_context():
    global monitor
    monitor = utilization_monitor.Monitor()
    monitor.start()
    try:
        assert monitor.wait_for_new_sample(0, timeout=60)
        ctx = multiprocessing.get_context("fork")
        queue = ctx.Queue()
        time.sleep(0.3)  # between cycles, as in_child()
        p = ctx.Process(target=pool_worker, args=(queue,))
        p.start()
        assert queue.get(timeout=60) == 0
        p.join(timeout=30)
        assert p.exitcode == 0
    finally:
        monitor.stop()
        monitor = None


def test_object_made_in_the_child_dies_with_it(running):
    def make_and_drop():
        m = utilization_monitor.Monitor()
        m.start()
        ok = m.wait_for_new_sample(0, timeout=10)
        del m
        return 0 if ok else 1
    assert in_child(make_and_drop) == 0
