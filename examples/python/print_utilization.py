"""Prints this container's CPU utilization once a second, five times."""

import utilization_monitor

with utilization_monitor.Monitor(interval=1, scope="container") as monitor:
    seen = 0
    for _ in range(5):
        if not monitor.wait_for_new_sample(seen, timeout=5):
            raise SystemExit("no sample within 5 s")
        seen = monitor.sample_count
        figures = monitor.container_figures()
        print(f"smoothed {monitor.smoothed:5.1f} %  raw {monitor.raw:5.1f} %  "
              f"on {figures.allowed_cpus} CPUs, limit {figures.limit_cpus}")
