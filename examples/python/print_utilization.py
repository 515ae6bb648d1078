"""Prints this container's CPU utilization and its cause once a second, five times."""

import utilization_monitor

with utilization_monitor.Monitor(interval=1, scope="container") as monitor:
    seen = 0
    for _ in range(5):
        if not monitor.wait_for_new_sample(seen, timeout=5):
            raise SystemExit("no sample within 5 s")
        seen = monitor.sample_count
        # One sample's figures: how busy the allowed CPUs were, and why.
        load = monitor.load_figures()
        figures = monitor.container_figures()
        print(f"busy {load.average_busy:5.1f} %  {load.cause}  "
              f"cgroup {figures.cgroup_usage} % of limit {figures.limit_cpus} "
              f"on {figures.allowed_cpus} CPUs")
