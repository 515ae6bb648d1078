#!/usr/bin/python3
"""What `utilmon --count N` costs beside `mpstat -P ALL 1 N` and `vmstat 1 N`
doing the same job, all three started together in each round: CPU time
(utime + stime) and context switches (voluntary + involuntary) from each
child's rusage, wall time, and how long utilmon runs on after its last
sample (its csv lines carry their time). The machine may be shared and
drift, so each round's ratios are taken within the round and the report
gives their median; the order of the three starts rotates between rounds.
Then utilmon and mpstat alone, in pairs started together (order alternated),
for N samples and for one: the pairs' median CPU ratio, and each one's
start-up (one sample) and cost per further sample ((N - 1) more).

  utilmon_cost.py UTILMON OUT.json [ROUNDS] [SAMPLES]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

from machine import description, write_results

TARGET_CPU_RATIO = 1.2        # utilmon CPU time / mpstat's, at most
TARGET_SWITCHES_PER_SAMPLE = 3
TARGET_EXIT_AFTER_LAST = 0.4  # seconds


def commands(utilmon, samples):
    return {
        "utilmon": [utilmon, "--count", str(samples), "--format", "csv"],
        "mpstat": ["mpstat", "-P", "ALL", "1", str(samples)],
        "vmstat": ["vmstat", "1", str(samples)],
    }


def one_round(utilmon, samples, order):
    cmds = commands(utilmon, samples)
    outputs, procs, started = {}, {}, {}
    cmds = {name: cmds[name] for name in order}
    for name in order:
        outputs[name] = tempfile.TemporaryFile()
        started[name] = time.monotonic()
        procs[name] = subprocess.Popen(cmds[name], stdout=outputs[name],
                                       env=dict(os.environ, LC_ALL="C"))
    results = {}
    remaining = {p.pid: name for name, p in procs.items()}
    while remaining:
        pid, status, usage = os.wait4(-1, 0)
        ended_mono, ended_epoch = time.monotonic(), time.time()
        name = remaining.pop(pid, None)
        if name is None:
            continue
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit("%s exited %d" % (name, status))
        procs[name].returncode = 0
        results[name] = {
            "cpu_s": usage.ru_utime + usage.ru_stime,
            "switches": usage.ru_nvcsw + usage.ru_nivcsw,
            "voluntary": usage.ru_nvcsw,
            "involuntary": usage.ru_nivcsw,
            "wall_s": ended_mono - started[name],
            "ended_epoch": ended_epoch,
        }
    outputs["utilmon"].seek(0)
    lines = outputs["utilmon"].read().decode().split("\n")
    rows = [l for l in lines[1:] if l]
    if len(rows) != samples:
        raise SystemExit("utilmon printed %d rows, expected %d" % (len(rows), samples))
    last = float(rows[-1].split(",")[0])
    results["utilmon"]["exit_after_last_s"] = results["utilmon"]["ended_epoch"] - last
    for f in outputs.values():
        f.close()
    return results


def table(s):
    n = s["samples"]
    rows = [
        "Measured on %s, %s; %s; %s. Median of %d rounds, all three started "
        "together in each round; ratios are medians of the per-round ratios.\n"
        % (s["machine"], s["date"], s["versions"]["mpstat"], s["versions"]["vmstat"], s["rounds"]),
        "| %d samples, one a second | `utilmon --count %d` | `mpstat -P ALL 1 %d` | `vmstat 1 %d` |"
        % (n, n, n, n),
        "|---|---:|---:|---:|",
        "| CPU time (utime + stime) | %.2f ms | %.2f ms | %.2f ms |"
        % tuple(s["cpu_ms"][k] for k in ("utilmon", "mpstat", "vmstat")),
        "| Context switches (voluntary + involuntary) | %d | %d | %d |"
        % tuple(s["switches"][k] for k in ("utilmon", "mpstat", "vmstat")),
        "| Context switches per sample | %.1f (target <= %d) | %.1f | %.1f |"
        % (s["switches_per_sample"]["utilmon"], s["targets"]["switches_per_sample"],
           s["switches_per_sample"]["mpstat"], s["switches_per_sample"]["vmstat"]),
        "| Wall time | %.2f s | %.2f s | %.2f s |"
        % tuple(s["wall_s"][k] for k in ("utilmon", "mpstat", "vmstat")),
        "| utilmon's CPU time / this one's | 1 | %.2f (target <= %.1f)%s | %.2f |"
        % (s["cpu_ratio_to_mpstat"], s["targets"]["cpu_ratio_to_mpstat"],
           "" if s["cpu_ratio_to_mpstat"] <= s["targets"]["cpu_ratio_to_mpstat"] else " (over target)",
           s["cpu_ratio_to_vmstat"]),
        "| Exit after the last sample (median / max) | %.3f s / %.3f s (target <= %.1f s) | | |"
        % (s["exit_after_last_s"], s["exit_after_last_max_s"], s["targets"]["exit_after_last_s"]),
    ]
    p = s["pairs"]
    rows += [
        "",
        "Side by side in pairs (utilmon and mpstat only, started together, %d rounds):\n"
        % p["rounds"],
        "| In pairs | `utilmon` | `mpstat -P ALL 1 N` | utilmon / mpstat |",
        "|---|---:|---:|---:|",
        "| CPU time, %d samples | %.2f ms | %.2f ms | %.2f (target <= %.1f) |"
        % (n, p["cpu_ms"]["utilmon"], p["cpu_ms"]["mpstat"], p["cpu_ratio"],
           s["targets"]["cpu_ratio_to_mpstat"]),
        "| CPU time, 1 sample (start-up) | %.2f ms | %.2f ms | %.2f |"
        % (p["startup_ms"]["utilmon"], p["startup_ms"]["mpstat"], p["startup_ratio"]),
        "| CPU time per further sample | %.3f ms | %.3f ms | |"
        % (p["per_sample_ms"]["utilmon"], p["per_sample_ms"]["mpstat"]),
    ]
    return "\n".join(rows) + "\n"


def pairs(utilmon, samples, rounds):
    """utilmon beside mpstat alone, for `samples` samples and for one."""
    names = ["utilmon", "mpstat"]
    runs = {samples: [], 1: []}
    for r in range(rounds):
        order = names if r % 2 == 0 else names[::-1]
        for n in (samples, 1):
            res = one_round(utilmon, n, order)
            runs[n].append(res)
        print("pair %d: %d samples: cpu utilmon %.2f ms, mpstat %.2f ms; one sample: %.2f / %.2f ms"
              % (r + 1, samples, runs[samples][-1]["utilmon"]["cpu_s"] * 1e3,
                 runs[samples][-1]["mpstat"]["cpu_s"] * 1e3, runs[1][-1]["utilmon"]["cpu_s"] * 1e3,
                 runs[1][-1]["mpstat"]["cpu_s"] * 1e3), flush=True)

    def med(n, f):
        return statistics.median(f(r) for r in runs[n])

    cpu = {k: med(samples, lambda r, k=k: r[k]["cpu_s"] * 1e3) for k in names}
    startup = {k: med(1, lambda r, k=k: r[k]["cpu_s"] * 1e3) for k in names}
    return {
        "rounds": rounds,
        "cpu_ms": cpu,
        "cpu_ratio": med(samples, lambda r: r["utilmon"]["cpu_s"] / r["mpstat"]["cpu_s"]),
        "startup_ms": startup,
        "startup_ratio": med(1, lambda r: r["utilmon"]["cpu_s"] / r["mpstat"]["cpu_s"]),
        "per_sample_ms": {k: (cpu[k] - startup[k]) / max(samples - 1, 1) for k in names},
        "per_round": runs[samples],
        "per_round_one_sample": runs[1],
    }


def main():
    utilmon, out = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    samples = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    names = ["utilmon", "mpstat", "vmstat"]
    per_round = []
    for r in range(rounds):
        order = names[r % 3:] + names[:r % 3]
        res = one_round(utilmon, samples, order)
        res["order"] = order
        per_round.append(res)
        u, m, v = res["utilmon"], res["mpstat"], res["vmstat"]
        print("round %d: cpu utilmon %.2f ms, mpstat %.2f ms, vmstat %.2f ms; "
              "switches %d / %d / %d; utilmon ended %.3f s after its last sample"
              % (r + 1, u["cpu_s"] * 1e3, m["cpu_s"] * 1e3, v["cpu_s"] * 1e3,
                 u["switches"], m["switches"], v["switches"], u["exit_after_last_s"]),
              flush=True)

    def med(f):
        return statistics.median(f(r) for r in per_round)

    summary = {
        "samples": samples,
        "rounds": rounds,
        "cpu_ms": {n: med(lambda r, n=n: r[n]["cpu_s"] * 1e3) for n in names},
        "switches": {n: med(lambda r, n=n: r[n]["switches"]) for n in names},
        "switches_per_sample": {n: med(lambda r, n=n: r[n]["switches"] / samples) for n in names},
        "wall_s": {n: med(lambda r, n=n: r[n]["wall_s"]) for n in names},
        "cpu_ratio_to_mpstat": med(lambda r: r["utilmon"]["cpu_s"] / r["mpstat"]["cpu_s"]),
        "cpu_ratio_to_vmstat": med(lambda r: r["utilmon"]["cpu_s"] / r["vmstat"]["cpu_s"]),
        "exit_after_last_s": med(lambda r: r["utilmon"]["exit_after_last_s"]),
        "exit_after_last_max_s": max(r["utilmon"]["exit_after_last_s"] for r in per_round),
        "targets": {
            "cpu_ratio_to_mpstat": TARGET_CPU_RATIO,
            "switches_per_sample": TARGET_SWITCHES_PER_SAMPLE,
            "exit_after_last_s": TARGET_EXIT_AFTER_LAST,
        },
        "machine": description(),
        "versions": {
            "mpstat": subprocess.run(["mpstat", "-V"], capture_output=True, text=True).stdout.split("\n")[0],
            "vmstat": subprocess.run(["vmstat", "-V"], capture_output=True, text=True).stdout.strip(),
        },
        "date": time.strftime("%Y-%m-%d"),
        "per_round": per_round,
        "pairs": pairs(utilmon, samples, rounds),
    }
    write_results(out, summary, table)
    print("median of %d rounds: utilmon CPU / mpstat %.2f (target <= %.1f), / vmstat %.2f; "
          "utilmon %.1f switches per sample (target <= %d); ended %.3f s after its last "
          "sample (max %.3f, target <= %.1f)"
          % (rounds, summary["cpu_ratio_to_mpstat"], TARGET_CPU_RATIO,
             summary["cpu_ratio_to_vmstat"], summary["switches_per_sample"]["utilmon"],
             TARGET_SWITCHES_PER_SAMPLE, summary["exit_after_last_s"],
             summary["exit_after_last_max_s"], TARGET_EXIT_AFTER_LAST))
    p = summary["pairs"]
    print("in pairs: utilmon CPU / mpstat %.2f (target <= %.1f); start-up %.2f / %.2f ms; "
          "per further sample %.3f / %.3f ms"
          % (p["cpu_ratio"], TARGET_CPU_RATIO, p["startup_ms"]["utilmon"], p["startup_ms"]["mpstat"],
             p["per_sample_ms"]["utilmon"], p["per_sample_ms"]["mpstat"]))


if __name__ == "__main__":
    main()
