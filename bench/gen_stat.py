#!/usr/bin/python3
"""Writes /proc/stat captures of machines with many CPUs, one directory per
CPU count holding a file named "stat" (the layout psutil.PROCFS_PATH wants).

The counters look like a server after about three months of uptime at
USER_HZ 100: 6 to 9 digits per column. The intr line has one field per
interrupt number the kernel allocates on x86 (legacy and IO-APIC pins plus
8 per CPU, plus 16 per pin for MSI), so on large machines it holds tens of
thousands of fields and is the longest line of the file.

  gen_stat.py OUTDIR [CPUS ...]     (default CPU counts: 16 256 1024 4096)
"""

import os
import random
import sys

UPTIME_TICKS = 90 * 86400 * 100  # 90 days at USER_HZ 100


def cpu_row(rng):
    idle = int(UPTIME_TICKS * rng.uniform(0.55, 0.92))
    user = int(UPTIME_TICKS * rng.uniform(0.04, 0.30))
    system = int(UPTIME_TICKS * rng.uniform(0.01, 0.08))
    nice = rng.randint(100_000, 9_999_999)
    iowait = rng.randint(100_000, 99_999_999)
    irq = rng.randint(100_000, 9_999_999)
    softirq = rng.randint(1_000_000, 99_999_999)
    # Bare metal: no steal and no guests.
    return [user, nice, system, idle, iowait, irq, softirq, 0, 0, 0]


def io_apic_pins(cpus):
    # One 24-pin IO-APIC on small machines, more on large ones.
    return min(480, max(24, 24 * (cpus // 64)))


def interrupt_counts(cpus, rng):
    pins = io_apic_pins(cpus)
    nr_irqs = pins + 16 + 8 * cpus + 16 * pins
    counts = []
    for irq in range(nr_irqs):
        if irq < 16:
            counts.append(rng.choice([0, rng.randint(10, 999_999_999)]))
        elif rng.random() < 0.3:  # allocated vectors: device queues, IPIs
            counts.append(rng.randint(1_000, 999_999_999))
        else:
            counts.append(0)
    return counts


def capture(cpus, seed=1):
    rng = random.Random(seed * 100003 + cpus)
    rows = [cpu_row(rng) for _ in range(cpus)]
    total = [sum(col) for col in zip(*rows)]
    lines = ["cpu  " + " ".join(map(str, total))]
    lines += ["cpu%d %s" % (i, " ".join(map(str, r))) for i, r in enumerate(rows)]
    irqs = interrupt_counts(cpus, rng)
    lines.append("intr %d %s" % (sum(irqs), " ".join(map(str, irqs))))
    lines.append("ctxt %d" % rng.randint(10**11, 10**12))
    lines.append("btime %d" % 1_700_000_000)
    lines.append("processes %d" % rng.randint(10**7, 10**8))
    lines.append("procs_running %d" % rng.randint(1, cpus))
    lines.append("procs_blocked %d" % rng.randint(0, 8))
    softirqs = [rng.randint(10**8, 10**11) for _ in range(10)]
    lines.append("softirq %d %s" % (sum(softirqs), " ".join(map(str, softirqs))))
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    counts = [int(a) for a in sys.argv[2:]] or [16, 256, 1024, 4096]
    for cpus in counts:
        d = os.path.join(out, "cpus-%d" % cpus)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "stat"), "w") as f:
            f.write(capture(cpus))


if __name__ == "__main__":
    main()
