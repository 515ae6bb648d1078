#!/usr/bin/python3
"""Counts user-space instructions per call of the reader and of the floor
under callgrind, which, unlike timings, do not move with the load on the
machine. Kernel work (building the live file) is not counted.

  instructions.py READER_BENCH CAPTURES_DIR [INPUT ...]   (default: all)
"""

import re
import subprocess
import sys
import tempfile

FUNCS = {
    "floor": "floorRead(char const*",
    "reader": "UtilizationMonitor::readPerCpuStats(unsigned long long**&, int&, char const*)",
}


def per_call(binary, captures, bench, func):
    with tempfile.NamedTemporaryFile(suffix=".cg") as out:
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name,
             binary, "--captures=" + captures, "--benchmark_filter=^%s$" % bench,
             "--benchmark_min_time=0.02"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = subprocess.run(
            ["callgrind_annotate", "--tree=caller", "--inclusive=yes", out.name],
            check=True, capture_output=True, text=True).stdout
    calls = 0
    for block in text.split("\n\n"):
        lines = block.strip().splitlines()
        star = [l for l in lines if re.search(r"\*\s+.*" + re.escape(func), l)]
        if not star:
            continue
        cost = int(star[0].split()[0].replace(",", ""))
        for l in lines:
            m = re.search(r"<.*\((\d+)x\)", l)
            if m:
                calls += int(m.group(1))
        return cost / calls if calls else float("nan")
    return float("nan")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binary, captures = sys.argv[1], sys.argv[2]
    inputs = sys.argv[3:] or ["live", "16", "256", "1024", "4096"]
    print("%-6s %14s %14s %8s" % ("input", "floor Ir", "reader Ir", "ratio"))
    for name in inputs:
        f = per_call(binary, captures, "BM_Floor/%s/real_time" % name, FUNCS["floor"])
        r = per_call(binary, captures, "BM_Reader/%s/real_time" % name, FUNCS["reader"])
        print("%-6s %14.0f %14.0f %8.2f" % (name, f, r, r / f))


if __name__ == "__main__":
    main()
