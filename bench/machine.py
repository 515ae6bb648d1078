"""What the benchmark reports say about the machine they ran on, and how
they are written."""

import json
import os
import platform


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine() or "unknown"



def description():
    """CPU model, CPU count and kernel, as the tables of docs/performance.md name them."""
    return "%s, %d CPUs, Linux %s" % (cpu_model(), os.cpu_count(), platform.release())


def write_results(out, summary, table):
    """The summary as JSON at `out`, and its table for docs/performance.md beside it (.md)."""
    with open(out, "w") as f:
        json.dump(summary, f, indent=1)
    with open(os.path.splitext(out)[0] + ".md", "w") as f:
        f.write(table(summary))
