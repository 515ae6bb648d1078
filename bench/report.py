#!/usr/bin/python3
"""Turns one run's JSON (reader_bench, monitor_bench, psutil_bench) into
results.json, a Markdown table (table.md) and a plot of cost per sample
against CPU count (cost_per_sample.png).

  report.py READER.json MONITOR.json OUTDIR PSUTIL.json [PSUTIL.json ...]
"""

import json
import os
import platform
import sys

TARGET_LIVE = 2.3      # live /proc/stat: at most this many floors
TARGET_4096 = 6.0      # 4096 CPUs: at most this many floors
TARGET_CYCLE = 0.1     # one cycle's arithmetic: under this share of a read


def load(path):
    with open(path) as f:
        return json.load(f)


def fastest(bench_json):
    """Fastest repetition by benchmark name (the machine may be shared, and
    interference only ever adds time); without repetitions, the single run."""
    out = {}
    for b in bench_json["benchmarks"]:
        if b.get("error_occurred"):
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"]).replace("/real_time", "")
        # A median stands in only where the repetitions were not kept.
        if (name not in out or b["real_time"] < out[name]["real_time"] or
                out[name].get("run_type") == "aggregate"):
            out[name] = b
    return out


def merge_psutil(runs):
    """The fastest of several psutil runs, input by input."""
    merged = {"psutil_version": runs[0].get("psutil_version"), "inputs": {}}
    for run in runs:
        for key, info in run["inputs"].items():
            have = merged["inputs"].get(key)
            if have is None:
                merged["inputs"][key] = dict(info)
                continue
            for field in ("cpu_times_us", "cpu_times_percent_us"):
                have[field] = min(have[field], info[field])
    return merged


def micros(b):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def build(reader, monitor, ps):
    r = fastest(reader)
    m = fastest(monitor)
    rows = []
    for key, info in ps["inputs"].items():
        floor = r.get("BM_Floor/" + key)
        read = r.get("BM_Reader/" + key)
        cycle = r.get("BM_Cycle/" + key)
        if not (floor and read and cycle):
            continue
        row = {
            "input": key,
            "cpus": int(read["cpus"]),
            "floor_us": micros(floor),
            "read_us": micros(read),
            "cycle_us": micros(cycle),
            "psutil_cpu_times_us": info["cpu_times_us"],
            "psutil_cpu_times_percent_us": info["cpu_times_percent_us"],
        }
        row["sample_us"] = row["read_us"] + row["cycle_us"]
        row["read_x_floor"] = row["read_us"] / row["floor_us"]
        row["cycle_per_read"] = row["cycle_us"] / row["read_us"]
        row["sample_per_psutil_cpu_times"] = (
            row["sample_us"] / row["psutil_cpu_times_us"])
        row["sample_per_psutil_percent"] = (
            row["sample_us"] / row["psutil_cpu_times_percent_us"])
        rows.append(row)

    steady = m["BM_MonitorSteadyState/iterations:1"]
    interval1 = m.get("BM_MonitorInterval1/iterations:1")
    stops = m["BM_StopLatency/iterations:1"]
    live = next(x for x in rows if x["input"] == "live")
    monitor_figures = {
        "cycles": int(steady["cycles"]),
        "cpu_us_per_cycle": steady["cpu_us_per_cycle"],
        "wall_us_per_cycle": steady["wall_us_per_cycle"],
        "share_pct_at_1s": steady["share_pct_at_1s"],
        "stops": int(stops["stops"]),
        "stop_median_ms": stops["median_ms"],
        "stop_max_ms": stops["max_ms"],
        "stop_bound_ms": 1000.0 + (live["read_us"] + live["cycle_us"]) / 1e3,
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


def table(res):
    mc = res["machine"]
    out = []
    out.append("Measured on %s, %d CPUs, Linux %s, %s; psutil %s. Release build;"
               " fastest of the repetitions, as the machine may be shared." % (
                   mc["cpu_model"], mc["nproc"], mc["kernel"],
                   (mc["date"] or "")[:10], mc["psutil_version"]))
    out.append("")
    out.append("| Input | CPUs | Floor | Read | Read / floor | Cycle arithmetic |"
               " Arithmetic / read | psutil `cpu_times` | psutil `cpu_times_percent` |"
               " Sample / `cpu_times` | Sample / `cpu_times_percent` |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in res["rows"]:
        name = "live /proc/stat" if r["input"] == "live" else "generated"
        limit = TARGET_LIVE if r["input"] == "live" else (
            TARGET_4096 if r["cpus"] == 4096 else None)
        ratio = "%.2f" % r["read_x_floor"]
        if limit is not None:
            ratio += " (target <= %.1f)%s" % (limit, mark(r["read_x_floor"] <= limit))
        out.append(
            "| %s | %d | %s | %s | %s | %s | %.3f%s | %s | %s | %.2f%s | %.2f |" % (
                name, r["cpus"], us(r["floor_us"]), us(r["read_us"]), ratio,
                us(r["cycle_us"]), r["cycle_per_read"],
                mark(r["cycle_per_read"] < TARGET_CYCLE),
                us(r["psutil_cpu_times_us"]), us(r["psutil_cpu_times_percent_us"]),
                r["sample_per_psutil_cpu_times"],
                mark(r["sample_per_psutil_cpu_times"] < 1.0),
                r["sample_per_psutil_percent"]))
    out.append("")
    out.append("Read: one `readPerCpuStats` call, which opens the file and reads it"
               " twice (count, then parse) into a fresh table. Floor: one open, the"
               " file read whole into a kept buffer, the per-CPU lines parsed by"
               " hand. Sample: read plus one cycle's arithmetic (`calculateUsage`"
               " for every row pair, `updatePerCpuMeans`,"
               " `computeTotalUtilizationEwma`).")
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
               " median / max | %.0f ms / %.0f ms |" % (
                   m["stops"], m["stop_median_ms"], m["stop_max_ms"]))
    out.append("| Bound: one second plus one read and one computation | %.1f ms%s |" % (
        m["stop_bound_ms"], mark(m["stop_max_ms"] <= m["stop_bound_ms"] + 5)))
    return "\n".join(out) + "\n"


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
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    reader, monitor = load(sys.argv[1]), load(sys.argv[2])
    outdir = sys.argv[3]
    ps = merge_psutil([load(p) for p in sys.argv[4:]])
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
