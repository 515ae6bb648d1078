#!/usr/bin/python3
"""Turns one run's JSON (reader_bench, monitor_bench, psutil_bench) into
results.json, a Markdown table (table.md) and a plot of cost per sample
against CPU count (cost_per_sample.png).

Every ratio is the median of per-round ratios from rounds that alternate the
two sides in one run (BM_Rounds in reader_bench, the rounds of
psutil_bench.py); times are medians over the same rounds.

  report.py READER.json MONITOR.json OUTDIR PSUTIL.json
"""

import json
import os
import platform
import sys

from machine import cpu_model

TARGET_LIVE = 1.5      # live /proc/stat: at most this many floors
TARGET_LARGE = 4.0     # 256 and 4096 CPUs: at most this many floors
LARGE = (256, 4096)
TARGET_CYCLE = 0.25    # one cycle's arithmetic: at most this share of the floor
TARGET_PSUTIL = 1.0    # a sample: under psutil's cpu_times(percpu=True)
TARGET_STOP_MS = 50.0  # stop() at any moment of a wait


def load(path):
    with open(path) as f:
        return json.load(f)


def by_name(bench_json):
    out = {}
    for b in bench_json["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        name = name.replace("/iterations:1", "").replace("/real_time", "")
        out[name] = b
    return out


def build(reader, monitor, ps):
    r = by_name(reader)
    m = by_name(monitor)
    rows = []
    for key, info in ps["inputs"].items():
        rounds = r.get("BM_Rounds/" + key)
        if not rounds:
            continue
        rows.append({
            "input": key,
            "cpus": int(rounds["cpus"]),
            "rounds": int(rounds["rounds"]),
            "floor_us": rounds["floor_us"],
            "read_us": rounds["read_us"],
            "cycle_us": rounds["cycle_us"],
            "read_x_floor": rounds["read_x_floor"],
            "read_x_floor_q1": rounds["read_x_floor_q1"],
            "read_x_floor_q3": rounds["read_x_floor_q3"],
            "cycle_x_floor": rounds["cycle_x_floor"],
            "cycle_x_floor_q3": rounds["cycle_x_floor_q3"],
            "psutil_rounds": info["rounds"],
            "sample_us": info["sample_us"],
            "psutil_cpu_times_us": info["cpu_times_us"],
            "psutil_cpu_times_percent_us": info["cpu_times_percent_us"],
            "sample_per_psutil_cpu_times": info["sample_per_cpu_times"],
            "sample_per_psutil_cpu_times_q3": info["sample_per_cpu_times_q3"],
            "sample_per_psutil_percent": info["sample_per_cpu_times_percent"],
        })

    steady = m["BM_MonitorSteadyState"]
    interval1 = m.get("BM_MonitorInterval1")
    stops = m["BM_StopLatency"]
    monitor_figures = {
        "cycles": int(steady["cycles"]),
        "cpu_us_per_cycle": steady["cpu_us_per_cycle"],
        "wall_us_per_cycle": steady["wall_us_per_cycle"],
        "share_pct_at_1s": steady["share_pct_at_1s"],
        "stops": int(stops["stops"]),
        "stop_median_ms": stops["median_ms"],
        "stop_max_ms": stops["max_ms"],
        "stop_target_ms": TARGET_STOP_MS,
    }
    if interval1:
        monitor_figures["interval1_cycles"] = int(interval1["cycles"])
        monitor_figures["interval1_cpu_us_per_cycle"] = interval1["cpu_us_per_cycle"]
        monitor_figures["interval1_share_pct"] = interval1["share_pct_at_1s"]

    ctx = reader["context"]
    machine = {
        "cpu_model": cpu_model(),
        "nproc": os.cpu_count(),
        "kernel": platform.release(),
        "date": ctx.get("date"),
        "mhz_per_cpu": ctx.get("mhz_per_cpu"),
        "library_build_type": ctx.get("library_build_type"),
        "psutil_version": ps.get("psutil_version"),
    }
    return {"machine": machine, "rows": rows, "monitor": monitor_figures}


def mark(ok):
    return "" if ok else " (over target)"


def read_limit(r):
    if r["input"] == "live":
        return TARGET_LIVE
    return TARGET_LARGE if r["cpus"] in LARGE else None


def table(res):
    mc = res["machine"]
    rounds = sorted({r["rounds"] for r in res["rows"]})
    ps_rounds = sorted({r["psutil_rounds"] for r in res["rows"]})
    out = []
    out.append("Measured on %s, %d CPUs, Linux %s, %s; psutil %s; Release build."
               " Ratios are medians of per-round ratios over %s rounds"
               " (%s against psutil) that alternate both sides in one run;"
               " times are medians over the same rounds." % (
                   mc["cpu_model"], mc["nproc"], mc["kernel"],
                   (mc["date"] or "")[:10], mc["psutil_version"],
                   "/".join(map(str, rounds)), "/".join(map(str, ps_rounds))))
    out.append("")
    out.append("| Input | CPUs | Floor | Read | Read / floor (quartiles) |"
               " Cycle arithmetic | Arithmetic / floor | Sample |"
               " psutil `cpu_times` | psutil `cpu_times_percent` |"
               " Sample / `cpu_times` | Sample / `cpu_times_percent` |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in res["rows"]:
        name = "live /proc/stat" if r["input"] == "live" else "generated"
        limit = read_limit(r)
        ratio = "%.2f (%.2f-%.2f)" % (r["read_x_floor"], r["read_x_floor_q1"],
                                      r["read_x_floor_q3"])
        if limit is not None:
            ratio += ", target <= %.1f%s" % (limit, mark(r["read_x_floor"] <= limit))
        out.append(
            "| %s | %d | %s | %s | %s | %s | %.3f%s | %s | %s | %s | %.2f%s | %.3f |" % (
                name, r["cpus"], us(r["floor_us"]), us(r["read_us"]), ratio,
                us(r["cycle_us"]), r["cycle_x_floor"],
                mark(r["cycle_x_floor"] <= TARGET_CYCLE),
                us(r["sample_us"]),
                us(r["psutil_cpu_times_us"]), us(r["psutil_cpu_times_percent_us"]),
                r["sample_per_psutil_cpu_times"],
                mark(r["sample_per_psutil_cpu_times"] < TARGET_PSUTIL),
                r["sample_per_psutil_percent"]))
    out.append("")
    out.append("Read: one `readPerCpuStats` call, which opens the file, reads it"
               " whole into one buffer and parses its per-CPU lines into a fresh"
               " table. Floor: one open, the file read whole into a kept buffer,"
               " the per-CPU lines parsed by hand. Cycle arithmetic:"
               " `calculateUsage` for every row pair, `updatePerCpuMeans`,"
               " `computeTotalUtilizationEwma`. Sample: a read and the"
               " arithmetic against the previous read, as the worker takes it,"
               " timed in the psutil rounds. Targets: read <= %.1f floors live"
               " and <= %.1f at 256 and 4096 CPUs, arithmetic <= %.2f of the"
               " floor and a sample under psutil's `cpu_times` at every size." % (
                   TARGET_LIVE, TARGET_LARGE, TARGET_CYCLE))
    out.append("")
    m = res["monitor"]
    out.append("| Running monitor on the live /proc/stat | |")
    out.append("|---|---:|")
    out.append("| Worker CPU time per cycle, interval 0, %d cycles | %s |" % (
        m["cycles"], us(m["cpu_us_per_cycle"])))
    out.append("| Share of one CPU at interval 1 (from the above) | %.4f %% |" % (
        m["share_pct_at_1s"]))
    if "interval1_share_pct" in m:
        out.append("| Share of one CPU at interval 1, measured over %d cycles"
                   " (wake-ups and cold caches included) | %.4f %% |" % (
                       m["interval1_cycles"], m["interval1_share_pct"]))
    out.append("| `stop()` latency over %d stops at random moments of a 2 s wait:"
               " median / max (target <= %.0f ms) | %s / %s%s |" % (
                   m["stops"], m["stop_target_ms"], ms(m["stop_median_ms"]),
                   ms(m["stop_max_ms"]),
                   mark(m["stop_max_ms"] <= m["stop_target_ms"])))
    return "\n".join(out) + "\n"


def ms(v):
    return "%.2f ms" % v if v < 10 else "%.0f ms" % v


def us(v):
    if v >= 1000:
        return "%.2f ms" % (v / 1000)
    if v >= 10:
        return "%.0f us" % v
    return "%.2f us" % v


def plot(res, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    gen = sorted((r for r in res["rows"] if r["input"] != "live"),
                 key=lambda r: r["cpus"])
    live = [r for r in res["rows"] if r["input"] == "live"]
    series = [
        ("psutil cpu_times_percent(percpu=True)", "psutil_cpu_times_percent_us",
         "tab:red", "v", "--"),
        ("psutil cpu_times(percpu=True)", "psutil_cpu_times_us", "tab:orange",
         "s", "--"),
        ("this library: read + cycle arithmetic", "sample_us", "tab:blue", "o", "-"),
        ("floor: one read, hand-parsed", "floor_us", "tab:green", "^", "-"),
    ]
    fig, ax = plt.subplots(figsize=(8, 5.2), dpi=120)
    xs = [r["cpus"] for r in gen]
    for label, key, color, marker, style in series:
        ax.plot(xs, [r[key] for r in gen], style, color=color, marker=marker,
                label=label)
        for r in live:
            ax.plot([r["cpus"]], [r[key]], marker=marker, color=color,
                    markerfacecolor="none", markersize=9, linestyle="none")
    if live:
        ax.plot([], [], marker="o", color="gray", markerfacecolor="none",
                linestyle="none", label="hollow: live /proc/stat (%d CPUs)" % live[0]["cpus"])
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(xs)
    ax.set_xticklabels([str(x) for x in xs])
    ax.set_xlabel("CPUs in the /proc/stat capture")
    ax.set_ylabel("time per sample (microseconds, log scale)")
    mc = res["machine"]
    ax.set_title("Cost of one sample\n%s, %d CPUs, Linux %s" % (
        mc["cpu_model"], mc["nproc"], mc["kernel"]), fontsize=10)
    ax.grid(True, which="major", alpha=0.4)
    ax.grid(True, which="minor", alpha=0.15)
    ax.legend(fontsize=8, loc="upper left")
    fig.tight_layout()
    fig.savefig(path)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    reader, monitor = load(sys.argv[1]), load(sys.argv[2])
    outdir = sys.argv[3]
    ps = load(sys.argv[4])
    os.makedirs(outdir, exist_ok=True)
    res = build(reader, monitor, ps)
    with open(os.path.join(outdir, "results.json"), "w") as f:
        json.dump(res, f, indent=2)
    text = table(res)
    with open(os.path.join(outdir, "table.md"), "w") as f:
        f.write(text)
    plot(res, os.path.join(outdir, "cost_per_sample.png"))
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
