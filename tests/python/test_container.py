"""Container scope in a real cgroup with a CPU quota of half a CPU.

Needs root and a cgroup hierarchy with the cpu controller (v2, or v1 cpu
and cpuacct); skips otherwise. Every cgroup made is removed, also when a
test fails.
"""

import json
import os
import subprocess
import sys
import time

import pytest

CHILD = r"""
import json, sys, threading, utilization_monitor
sys.stdin.readline()  # in the cgroup from here on

def burn():
    while True:
        pass

threading.Thread(target=burn, daemon=True).start()
with utilization_monitor.Monitor(interval=1, scope="container") as m:
    seen = 0
    for _ in range(3):
        assert m.wait_for_new_sample(seen, timeout=20)
        seen = m.sample_count
    f = m.container_figures()
    print(json.dumps({"smoothed": m.smoothed, "raw": m.raw,
                      "allowed_cpus": f.allowed_cpus,
                      "limit_cpus": f.limit_cpus,
                      "cgroup_usage": f.cgroup_usage,
                      "throttled": f.throttled}), flush=True)
"""


def cgroup_mounts():
    """(version, controllers, mount point, root) of each cgroup mount."""
    mounts = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, right = line.split(" - ", 1)
            fields = left.split()
            fstype, _, options = right.split()[:3]
            if fstype == "cgroup2":
                mounts.append((2, set(), fields[4], fields[3]))
            elif fstype == "cgroup":
                mounts.append((1, set(options.split(",")), fields[4],
                               fields[3]))
    return mounts


def own_directory(version, controller, mounts):
    """This process's cgroup directory for the controller, or None."""
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            wanted = (controllers == "" if version == 2
                      else controller in controllers.split(","))
            if not wanted:
                continue
            for v, options, point, root in mounts:
                if v != version or (v == 1 and controller not in options):
                    continue
                if v == 2:
                    with open(os.path.join(point, "cgroup.controllers")) as c:
                        if "cpu" not in c.read().split():
                            continue
                if path == root or path.startswith(root.rstrip("/") + "/"):
                    relative = path[len(root.rstrip("/")):].lstrip("/")
                    return os.path.join(point, relative)
    return None


class QuotaCgroup:
    """A cgroup (v2, or v1 cpu + cpuacct) with a quota of half a CPU and the
    largest weight, so that work beside the test leaves it its quota."""

    def __init__(self, name):
        self.made = []
        mounts = cgroup_mounts()
        parent = own_directory(2, None, mounts)
        if parent is not None:
            with open(os.path.join(parent, "cgroup.subtree_control")) as f:
                if "cpu" not in f.read().split():
                    parent = None  # the cpu controller is not delegated here
        if parent is not None:
            self.version = 2
            self.make(parent, name)
            self.write(self.made[0], "cpu.max", "50000 100000")
            self.write(self.made[0], "cpu.weight", "10000")
            return
        cpu = own_directory(1, "cpu", mounts)
        cpuacct = own_directory(1, "cpuacct", mounts)
        if cpu is None or cpuacct is None:
            raise LookupError("no cgroup hierarchy with the cpu controller")
        self.version = 1
        self.make(cpu, name)
        if cpuacct != cpu:
            self.make(cpuacct, name)
        self.write(self.made[0], "cpu.cfs_period_us", "100000")
        self.write(self.made[0], "cpu.cfs_quota_us", "50000")
        self.write(self.made[0], "cpu.shares", "262144")

    def make(self, parent, name):
        path = os.path.join(parent, name)
        os.mkdir(path)
        self.made.append(path)

    @staticmethod
    def write(directory, name, value):
        with open(os.path.join(directory, name), "w") as f:
            f.write(value)

    def join(self, pid):
        for path in self.made:
            self.write(path, "cgroup.procs", str(pid))

    def remove(self):
        for path in reversed(self.made):
            # The last task may take the kernel a moment to let go of.
            for _ in range(500):
                try:
                    os.rmdir(path)
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    time.sleep(0.01)
        self.made = []


@pytest.fixture
def quota_cgroup():
    if os.geteuid() != 0:
        pytest.skip("needs root to make a cgroup")
    try:
        cgroup = QuotaCgroup(f"utilization-monitor-python-{os.getpid()}")
    except (LookupError, OSError) as e:
        pytest.skip(f"no cgroup to make here: {e}")
    try:
        yield cgroup
    finally:
        cgroup.remove()


def test_container_figures_in_a_half_cpu_cgroup(quota_cgroup):
    child = subprocess.Popen([sys.executable, "-c", CHILD],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    try:
        quota_cgroup.join(child.pid)
        child.stdin.write("go\n")
        child.stdin.flush()
        out, _ = child.communicate(timeout=120)
        assert child.returncode == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    f = json.loads(out)
    assert f["limit_cpus"] == pytest.approx(0.5)
    assert f["allowed_cpus"] == len(os.sched_getaffinity(0))
    # One spinning thread fills half a CPU: the cgroup runs at its limit,
    # whatever the rest of the machine does.
    assert f["cgroup_usage"] > 70.0
    assert f["throttled"] is not None and f["throttled"] > 20.0
    # The raw figure is the tighter constraint, the cgroup's.
    assert f["raw"] >= f["cgroup_usage"] - 1e-9


CAUSE_CHILD = r"""
import json, sys, threading, utilization_monitor
sys.stdin.readline()  # in the cgroup from here on

def burn():
    while True:
        pass

for _ in range(2):
    threading.Thread(target=burn, daemon=True).start()
with utilization_monitor.Monitor(interval=1, scope="container") as m:
    seen, causes = 0, []
    # Polled: the cause waits out its hold, on a machine doing other work.
    while len(causes) < 20 and "throttled" not in causes[-1:]:
        assert m.wait_for_new_sample(seen, timeout=20)
        seen = m.sample_count
        causes.append(m.cause)
    f = m.load_figures()
    print(json.dumps({"causes": causes, "cause": f.cause,
                      "wait_share": f.wait_share,
                      "wait_source": f.wait_source,
                      "steal_share": f.steal_share}), flush=True)
"""


def test_cause_in_a_half_cpu_cgroup(quota_cgroup):
    """Two busy threads in half a CPU: held by their own quota."""
    child = subprocess.Popen([sys.executable, "-c", CAUSE_CHILD],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    try:
        quota_cgroup.join(child.pid)
        out, _ = child.communicate("go\n", timeout=120)
        assert child.returncode == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    f = json.loads(out)
    print(f)
    assert f["causes"][-1] == "throttled", f
    assert f["cause"] == "throttled"
    assert f["steal_share"] is not None
    assert f["wait_source"] in ("pressure", "run_delay")


EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples",
                        "python")


def test_psutil_beside_in_a_half_cpu_cgroup(quota_cgroup):
    """docs/python.md's comparison, run as shown: psutil's figure is the
    machine's, whatever the machine does, so only the module's columns are
    held to the cgroup."""
    pytest.importorskip("psutil")
    child = subprocess.Popen(
        ["/bin/sh", "-c", 'read go && exec "$0" "$1"', sys.executable,
         os.path.join(EXAMPLES, "psutil_beside.py")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        quota_cgroup.join(child.pid)
        out, _ = child.communicate("go\n", timeout=120)
        assert child.returncode == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    print(out)
    lines = out.splitlines()
    assert lines[0].split() == ["psutil", "container", "cgroup_usage",
                                "limit_cpus", "throttled"]
    rows = [[float(x) for x in line.split()] for line in lines[1:]]
    assert len(rows) == 5
    for host, container, usage, limit, throttled in rows[1:]:
        assert 0.0 <= host <= 100.0
        assert limit == 0.5
        assert usage > 70.0 and container >= usage - 0.05
