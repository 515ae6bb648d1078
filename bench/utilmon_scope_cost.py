#!/usr/bin/python3
"""What `utilmon --scope container` costs beside `utilmon --scope host`: both
started together in each round for the same number of samples, CPU time
(utime + stime) from each child's rusage, and the median of the rounds'
ratios. The order of the two starts alternates between rounds.

  utilmon_scope_cost.py UTILMON OUT.json [ROUNDS] [SAMPLES]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

from machine import description, write_results

TARGET_CPU_RATIO = 1.3  # container scope's CPU time / host scope's, at most


def one_round(utilmon, samples, order):
    procs = {}
    for scope in order:
        procs[scope] = subprocess.Popen(
            [utilmon, "--scope", scope, "--count", str(samples), "--format", "csv"],
            stdout=tempfile.TemporaryFile())
    cpu = {}
    remaining = {p.pid: scope for scope, p in procs.items()}
    while remaining:
        pid, status, usage = os.wait4(-1, 0)
        scope = remaining.pop(pid, None)
        if scope is None:
            continue
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit("utilmon --scope %s exited %d" % (scope, status))
        procs[scope].returncode = 0
        cpu[scope] = usage.ru_utime + usage.ru_stime
    return cpu


def table(s):
    return ("| utilmon, %d samples | CPU time (median of %d rounds) |\n"
            "|---|---|\n"
            "| `--scope host` | %.2f ms |\n"
            "| `--scope container` | %.2f ms |\n"
            "| ratio (median of the rounds' ratios) | %.2f (target <= %.1f) |\n"
            "\n%s, %s.\n"
            % (s["samples"], s["rounds"], s["cpu_ms"]["host"], s["cpu_ms"]["container"],
               s["cpu_ratio"], s["targets"]["cpu_ratio"], s["machine"], s["date"]))


def main():
    utilmon, out = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    samples = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    per_round = []
    for r in range(rounds):
        order = ["host", "container"] if r % 2 == 0 else ["container", "host"]
        cpu = one_round(utilmon, samples, order)
        per_round.append({"order": order, "cpu_s": cpu})
        print("round %d: cpu host %.2f ms, container %.2f ms"
              % (r + 1, cpu["host"] * 1e3, cpu["container"] * 1e3), flush=True)
    summary = {
        "samples": samples,
        "rounds": rounds,
        "cpu_ms": {s: statistics.median(r["cpu_s"][s] * 1e3 for r in per_round)
                   for s in ("host", "container")},
        "cpu_ratio": statistics.median(r["cpu_s"]["container"] / r["cpu_s"]["host"]
                                       for r in per_round),
        "targets": {"cpu_ratio": TARGET_CPU_RATIO},
        "machine": description(),
        "date": time.strftime("%Y-%m-%d"),
        "per_round": per_round,
    }
    write_results(out, summary, table)
    print("median of %d rounds: container / host CPU time %.2f (target <= %.1f)"
          % (rounds, summary["cpu_ratio"], TARGET_CPU_RATIO))


if __name__ == "__main__":
    main()
