#!/usr/bin/python3
"""Times psutil on the inputs of reader_bench: the live /proc/stat and the
generated captures, by pointing psutil.PROCFS_PATH at each capture's
directory. Writes JSON with microseconds per call (fastest of the repeats).

  psutil_bench.py CAPTURES_DIR OUT.json [CPUS ...]
"""

import json
import os
import sys
import timeit

import psutil


def per_call_us(fn, min_seconds=0.1, repeats=7):
    number = 1
    while timeit.timeit(fn, number=number) < min_seconds:
        number *= 2
    runs = timeit.repeat(fn, number=number, repeat=repeats)
    return min(runs) / number * 1e6


def measure(procfs):
    psutil.PROCFS_PATH = procfs
    cpus = len(psutil.cpu_times(percpu=True))
    times = per_call_us(lambda: psutil.cpu_times(percpu=True))
    psutil.cpu_times_percent(percpu=True)  # the first call sets the baseline
    percent = per_call_us(lambda: psutil.cpu_times_percent(percpu=True))
    return {"procfs": procfs, "cpus": cpus, "cpu_times_us": times,
            "cpu_times_percent_us": percent}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    captures, out = sys.argv[1], sys.argv[2]
    counts = [int(a) for a in sys.argv[3:]] or [16, 256, 1024, 4096]
    results = {"psutil_version": psutil.__version__, "inputs": {}}
    results["inputs"]["live"] = measure("/proc")
    for cpus in counts:
        results["inputs"][str(cpus)] = measure(
            os.path.join(captures, "cpus-%d" % cpus))
    psutil.PROCFS_PATH = "/proc"
    with open(out, "w") as f:
        json.dump(results, f, indent=2)
    for name, r in results["inputs"].items():
        print("psutil %-5s %5d CPUs  cpu_times %9.1f us  cpu_times_percent %9.1f us"
              % (name, r["cpus"], r["cpu_times_us"], r["cpu_times_percent_us"]))


if __name__ == "__main__":
    main()
