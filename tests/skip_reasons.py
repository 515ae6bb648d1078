#!/usr/bin/env python3
"""Prints why each skipped test skipped, from ctest's --output-junit file:
ctest names the skipped tests but shows their output only on failure."""
import re
import sys
import xml.etree.ElementTree as ET


def reason(output):
    lines = [l.strip() for l in output.splitlines() if l.strip()]
    for i, line in enumerate(lines):
        # A script's own line, or GoogleTest's "file:line: Skipped" and the
        # message under it.
        m = re.match(r"skipped: (.*)", line, re.IGNORECASE)
        if m:
            return m.group(1)
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1]
    return lines[-1] if lines else "(no output)"


def main():
    skipped = []
    for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
        if case.find("skipped") is None:
            continue
        out = case.find("system-out")
        skipped.append((case.get("name"), reason(out.text or "" if out is not None else "")))
    if skipped:
        print(f"{len(skipped)} skipped, each with its reason:")
        for name, why in skipped:
            print(f"  {name}: {why}")


if __name__ == "__main__":
    main()
