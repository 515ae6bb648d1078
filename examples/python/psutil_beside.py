"""psutil's CPU figure beside this module's, in the cgroup this runs in.

Two threads spin (together about one CPU, Python's GIL allowing); every
second prints psutil.cpu_percent() (the whole machine), this module's
container figure and the cgroup's usage of its limit.
"""

import threading

import psutil
import utilization_monitor


def spin():
    while True:
        pass


for _ in range(2):
    threading.Thread(target=spin, daemon=True).start()

print("psutil  container  cgroup_usage  limit_cpus  throttled")
with utilization_monitor.Monitor(interval=1, scope="container") as monitor:
    psutil.cpu_percent()  # psutil's figures run from here
    seen = 0
    for _ in range(5):
        monitor.wait_for_new_sample(seen, timeout=5)
        seen = monitor.sample_count
        f = monitor.container_figures()
        print(f"{psutil.cpu_percent():6.1f}  {monitor.raw:9.1f}  "
              f"{f.cgroup_usage:12.1f}  {f.limit_cpus:10.2f}  {f.throttled:9.1f}")
