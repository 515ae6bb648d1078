"""The monitor on real threads and the real /proc/stat."""

import gc
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest
import utilization_monitor
from conftest import thread_count


def test_figures_come_from_a_running_worker(no_leftover_threads):
    m = utilization_monitor.Monitor(interval=1)
    assert not m.running
    assert m.smoothed is None and m.raw is None and m.sample_count == 0
    before = thread_count()
    m.start()
    assert m.running
    assert thread_count() == before + 1
    assert m.wait_for_new_sample(0, timeout=60)
    assert m.sample_count >= 1
    for figure in (m.smoothed, m.raw):
        assert isinstance(figure, float) and 0.0 <= figure <= 100.0
    seen = m.sample_count
    assert m.wait_for_new_sample(seen, timeout=60)
    assert m.sample_count > seen
    m.stop()
    assert not m.running
    assert thread_count() == before
    # A stopped monitor has no sample to wait for: False at once.
    started = time.monotonic()
    assert not m.wait_for_new_sample(m.sample_count, timeout=5)
    assert time.monotonic() - started < 1.0
    # The figures stay, and start() runs a new worker.
    assert m.smoothed is not None
    m.start()
    assert m.wait_for_new_sample(m.sample_count, timeout=60)
    m.stop()


def test_context_manager_starts_and_stops(no_leftover_threads):
    with utilization_monitor.Monitor() as m:
        assert isinstance(m, utilization_monitor.Monitor)
        assert m.running
        assert m.wait_for_new_sample(0, timeout=60)
    assert not m.running


def test_context_manager_stops_on_an_exception(no_leftover_threads):
    with pytest.raises(ZeroDivisionError):
        with utilization_monitor.Monitor() as m:
            1 / 0
    assert not m.running


def test_timeout_ends_the_wait():
    with utilization_monitor.Monitor(interval=5) as m:
        started = time.monotonic()
        assert not m.wait_for_new_sample(0, timeout=0.3)
        waited = time.monotonic() - started
        assert 0.25 <= waited < 3.0
        assert not m.wait_for_new_sample(0, timeout=0)


@pytest.mark.parametrize("drop", ["del", "rebind", "cycle"])
def test_a_monitor_dropped_while_running_joins_its_worker(drop):
    before = thread_count()
    m = utilization_monitor.Monitor()
    m.start()
    assert thread_count() == before + 1
    if drop == "del":
        del m
    elif drop == "rebind":
        m = None
    else:
        holder = {"monitor": m}
        holder["self"] = holder  # only the collector frees it
        del m, holder
        gc.collect()
    assert thread_count() == before


def test_monitors_side_by_side_and_from_many_threads(no_leftover_threads):
    monitors = [utilization_monitor.Monitor(scope=s)
                for s in ("host", "container", "host")]
    for m in monitors:
        m.start()
    errors = []

    def read(m):
        try:
            for _ in range(200):
                m.smoothed, m.raw, m.sample_count, m.container_figures()
            assert m.wait_for_new_sample(0, timeout=60)
        except Exception as e:  # reported below
            errors.append(e)

    readers = [threading.Thread(target=read, args=(m,))
               for m in monitors for _ in range(3)]
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    for m in monitors:
        m.stop()
    assert errors == []


def test_host_scope_has_no_container_figures():
    with utilization_monitor.Monitor() as m:
        assert m.wait_for_new_sample(0, timeout=60)
        f = m.container_figures()
    assert (f.allowed_cpus, f.limit_cpus, f.cgroup_usage, f.throttled) == (
        None, None, None, None)
    assert repr(f) == ("ContainerFigures(allowed_cpus=None, limit_cpus=None, "
                       "cgroup_usage=None, throttled=None)")


def test_container_scope_counts_the_allowed_cpus():
    # Half of the mask, so that the count differs from the machine's.
    own = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(own)[:(len(own) + 1) // 2])
    try:
        with utilization_monitor.Monitor(scope="container") as m:
            assert m.scope == "container"
            assert m.wait_for_new_sample(0, timeout=60)
            f = m.container_figures()
        assert f.allowed_cpus == len(os.sched_getaffinity(0))
    finally:
        os.sched_setaffinity(0, own)


def test_repr_and_configuration():
    m = utilization_monitor.Monitor(2, 0.25, 0.5, "container")
    assert (m.interval, m.max_mean_weight, m.history_weight, m.scope) == (
        2, 0.25, 0.5, "container")
    assert repr(m) == ("<utilization_monitor.Monitor interval=2 "
                       "scope='container' running=False smoothed=None "
                       "raw=None samples=0>")
    with utilization_monitor.Monitor() as m:
        m.wait_for_new_sample(0, timeout=60)
        assert "running=True" in repr(m) and "samples=" in repr(m)


@pytest.mark.parametrize("scope", ["host", "container"])
def test_sample_is_one_measurement(scope, no_leftover_threads):
    started = time.monotonic()
    busy = utilization_monitor.sample(1.0, scope=scope)
    assert 0.9 <= time.monotonic() - started < 10
    assert isinstance(busy, float) and 0.0 <= busy <= 100.0
    assert 0.0 <= utilization_monitor.sample() <= 100.0
    started = time.monotonic()
    average = utilization_monitor.cpu_percent(1.0, scope=scope)
    assert 0.9 <= time.monotonic() - started < 10
    assert isinstance(average, float) and 0.0 <= average <= 100.0


# A /proc/stat of four CPUs, one of them saturated, whose counters follow
# the clock: a new file mounted over it every 0.05 s in a private mount
# namespace, so that any two readings show those shares.
_ONE_OF_FOUR = r"""
import os, subprocess, sys, tempfile, threading, time
import utilization_monitor
subprocess.run(["mount", "--make-rprivate", "/"], check=True)
work = tempfile.mkdtemp(prefix="um-one-of-four-")
start = time.monotonic()
done = threading.Event()
def stage(n):
    t = int((time.monotonic() - start) * 100) + 1000
    rows = [[t, 0, 0, 0]] + [[0, 0, 0, t]] * 3
    path = os.path.join(work, "stat.%d" % n)
    with open(path, "w") as f:
        f.write("cpu  0 0 0 0 0 0 0 0 0 0\n")
        for i, (user, _, _, idle) in enumerate(rows):
            f.write("cpu%d %d 0 0 %d 0 0 0 0 0 0\n" % (i, user, idle))
        f.write("intr 0\n")
    subprocess.run(["mount", "--bind", path, "/proc/stat"], check=True)
def keep_staging():
    n = 1
    while not done.wait(0.05):
        stage(n)
        n += 1
stage(0)
threading.Thread(target=keep_staging, daemon=True).start()
print(utilization_monitor.sample(1), utilization_monitor.cpu_percent(1))
done.set()
"""


def test_cpu_percent_is_the_average_and_sample_the_blend():
    # One saturated CPU of four: psutil and mpstat read 25 %; the blend of
    # the least busy (0) with the highest mean (100) reads 50.
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("stages /proc/stat in a mount namespace: needs root and unshare")
    run = subprocess.run(["unshare", "-m", sys.executable, "-c", _ONE_OF_FOUR],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    blend, average = (float(v) for v in run.stdout.split())
    assert average == pytest.approx(25.0, abs=1.0), run.stdout
    assert blend == pytest.approx(50.0, abs=1.0), run.stdout


def test_version_docstrings_and_stubs():
    import pathlib
    assert utilization_monitor.__version__.count(".") == 2
    package = pathlib.Path(utilization_monitor.__file__).parent
    assert (package / "py.typed").exists()
    stubs = (package / "__init__.pyi").read_text()
    for name in ("class Monitor", "class ContainerFigures", "def sample",
                 "def cpu_percent",
                 "class LoadFigures", "def load_figures",
                 "def wait_for_new_sample", "__version__"):
        assert name in stubs
    assert "wait_for_new_sample(seen, timeout=None) -> bool" in (
        utilization_monitor.Monitor.wait_for_new_sample.__doc__)
    assert "Monitor(interval=1" in utilization_monitor.Monitor.__doc__
    assert "sample(interval=1.0" in utilization_monitor.sample.__doc__
    assert "cpu_percent(interval=1.0" in utilization_monitor.cpu_percent.__doc__


@pytest.mark.parametrize("scope", ["host", "container"])
def test_load_figures(scope):
    m = utilization_monitor.Monitor(scope=scope)
    before = m.load_figures()
    assert (before.average_busy, before.least_busy, before.highest_mean,
            before.pressure_some, before.pressure_full, before.cause,
            before.wait_share, before.wait_source,
            before.steal_share) == (None,) * 9
    assert (m.cause, m.wait_share, m.steal_share) == (None,) * 3
    assert repr(before) == (
        "LoadFigures(average_busy=None, least_busy=None, highest_mean=None, "
        "pressure_some=None, pressure_full=None, cause=None, "
        "wait_share=None, wait_source=None, steal_share=None)")
    with m:
        assert m.wait_for_new_sample(0, timeout=60)
        f = m.load_figures()
        cause, steal = m.cause, m.steal_share
        same = m.sample_count == 1
    for share in (f.average_busy, f.least_busy, f.highest_mean):
        assert isinstance(share, float) and 0.0 <= share <= 100.0
    assert f.least_busy <= f.average_busy + 1e-9
    if scope == "host":
        # The host's pressure file, where the kernel has one; "full" is
        # container scope's only.
        try:
            with open("/proc/pressure/cpu") as psi:
                has_psi = psi.read().startswith("some ")
        except OSError:  # no file, or psi=0 (the file answers EOPNOTSUPP)
            has_psi = False
        assert (f.pressure_some is not None) == has_psi
        assert f.pressure_full is None
    for share in (f.pressure_some, f.pressure_full):
        assert share is None or 0.0 <= share <= 100.0
    assert f.cause in ("unknown", "idle", "busy", "throttled", "contended",
                       "stolen")
    assert isinstance(f.steal_share, float) and 0.0 <= f.steal_share <= 100.0
    assert (f.wait_share is None) == (f.wait_source is None)
    assert f.wait_source in (None, "pressure", "run_delay")
    if scope == "host":
        assert f.wait_source == ("pressure" if has_psi else None)
    assert "cause=" + repr(f.cause) in repr(f)
    # The monitor's own getters read the same latest sample.
    if same:
        assert cause == f.cause and steal == f.steal_share


def test_start_and_stop_from_many_threads_at_once(no_leftover_threads):
    m = utilization_monitor.Monitor()
    errors = []

    def toggle(n):
        try:
            for i in range(40):
                (m.start if (i + n) % 2 else m.stop)()
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=toggle, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    m.stop()
    assert errors == []
    assert not m.running
    m.start()
    assert m.wait_for_new_sample(m.sample_count, timeout=60)
    m.stop()
