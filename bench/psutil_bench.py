#!/usr/bin/python3
"""Compares one sample of this library (read plus the cycle's arithmetic,
through bench/sample_shim.cpp) with psutil's cpu_times(percpu=True) and
cpu_times_percent(percpu=True), on the live /proc/stat and on the generated
captures (psutil.PROCFS_PATH pointed at each capture's directory).

All three run in this one process, in rounds: each round times a batch of
each, in an order that turns around every round, and the ratios are the
medians of the per-round ratios, so that the shared machine's drift falls on
both sides alike. Writes JSON with microseconds per call (medians over the
rounds) and the ratios.

  psutil_bench.py SHIM.so CAPTURES_DIR OUT.json [CPUS ...]
"""

import ctypes
import json
import os
import statistics
import sys
import time

import psutil

ROUNDS = 31
BATCH_SECONDS = 0.01


def batch_seconds(fn, calls):
    begin = time.perf_counter()
    for _ in range(calls):
        fn()
    return time.perf_counter() - begin


def calls_for(fn, seconds=BATCH_SECONDS):
    calls = 1
    while True:
        took = batch_seconds(fn, calls)
        if took >= seconds / 8:
            return max(1, int(calls * seconds / took))
        calls *= 2


def measure(shim, procfs, stat_path):
    psutil.PROCFS_PATH = procfs
    cpus = len(psutil.cpu_times(percpu=True))
    psutil.cpu_times_percent(percpu=True)  # the first call sets the baseline
    path = stat_path.encode()

    def ours_batch(calls):
        us = shim.um_bench_sample_us(path, calls)
        if us < 0:
            sys.exit("the library failed to read " + stat_path)
        return us

    def psutil_batch(fn, calls):
        return batch_seconds(fn, calls) / calls * 1e6

    times = lambda: psutil.cpu_times(percpu=True)
    percent = lambda: psutil.cpu_times_percent(percpu=True)
    # Calibrated on the C++ side from a short trial of its own.
    trial = ours_batch(8)
    ours_calls = max(1, int(BATCH_SECONDS * 1e6 / max(trial, 1e-3)))
    times_calls = calls_for(times)
    percent_calls = calls_for(percent)

    contenders = [
        ("sample", lambda: ours_batch(ours_calls)),
        ("cpu_times", lambda: psutil_batch(times, times_calls)),
        ("cpu_times_percent", lambda: psutil_batch(percent, percent_calls)),
    ]
    per_call = {name: [] for name, _ in contenders}
    ratio_times, ratio_percent = [], []
    for r in range(ROUNDS):
        order = contenders if r % 2 == 0 else list(reversed(contenders))
        got = {}
        for name, run in order:
            got[name] = run()
            per_call[name].append(got[name])
        ratio_times.append(got["sample"] / got["cpu_times"])
        ratio_percent.append(got["sample"] / got["cpu_times_percent"])
    return {
        "procfs": procfs,
        "cpus": cpus,
        "rounds": ROUNDS,
        "sample_us": statistics.median(per_call["sample"]),
        "cpu_times_us": statistics.median(per_call["cpu_times"]),
        "cpu_times_percent_us": statistics.median(per_call["cpu_times_percent"]),
        "sample_per_cpu_times": statistics.median(ratio_times),
        "sample_per_cpu_times_q3": statistics.quantiles(ratio_times, n=4)[2],
        "sample_per_cpu_times_percent": statistics.median(ratio_percent),
    }


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    shim = ctypes.CDLL(os.path.abspath(sys.argv[1]))
    shim.um_bench_sample_us.restype = ctypes.c_double
    shim.um_bench_sample_us.argtypes = [ctypes.c_char_p, ctypes.c_long]
    captures, out = sys.argv[2], sys.argv[3]
    counts = [int(a) for a in sys.argv[4:]] or [16, 256, 1024, 4096]
    results = {"psutil_version": psutil.__version__, "inputs": {}}
    results["inputs"]["live"] = measure(shim, "/proc", "/proc/stat")
    for cpus in counts:
        d = os.path.join(captures, "cpus-%d" % cpus)
        results["inputs"][str(cpus)] = measure(shim, d, os.path.join(d, "stat"))
    psutil.PROCFS_PATH = "/proc"
    with open(out, "w") as f:
        json.dump(results, f, indent=2)
    for name, r in results["inputs"].items():
        print("%-5s %5d CPUs  sample %9.1f us  cpu_times %9.1f us (x%.2f)"
              "  cpu_times_percent %9.1f us (x%.2f)" % (
                  name, r["cpus"], r["sample_us"], r["cpu_times_us"],
                  r["sample_per_cpu_times"], r["cpu_times_percent_us"],
                  r["sample_per_cpu_times_percent"]))


if __name__ == "__main__":
    main()
