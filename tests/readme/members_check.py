#!/usr/bin/env python3
"""Keeps docs/embedding.md's member table in step with the public header.

  members_check.py HEADER PAGE

Every caller operation the header declares (between its "Caller operations"
and "Building blocks" markers) is a row of the page's Interface table: the
same name, the same number of parameters and the same const qualifier, in a
code span of the row's first cell. Every building block's name appears in
a code span of the page. A member added to the header without a line in
the page fails here, as does a row left for a member that is gone.
"""

import re
import sys

SIGNATURE = re.compile(r"(~?\w+)\s*\(([^()]*)\)\s*(const)?")


def parameters(text):
    text = text.strip()
    return 0 if text in ("", "void") else len(text.split(","))


def header_members(path):
    """(caller members, building-block names) of the class's public part."""
    source = open(path, encoding="utf-8").read()
    callers_at = source.index("// --- Caller operations")
    blocks_at = source.index("// --- Building blocks")
    private_at = source.index(" private:", blocks_at)
    strip = lambda s: re.sub(r"//[^\n]*", "", s)
    callers, blocks = set(), set()
    for part, into in ((source[callers_at:blocks_at], callers),
                       (source[blocks_at:private_at], blocks)):
        for statement in strip(part).split(";"):
            statement = " ".join(statement.split())
            if not statement or "= delete" in statement:
                continue
            m = SIGNATURE.search(statement)
            if not m:
                raise SystemExit(f"{path}: cannot read the member '{statement}'")
            if into is callers:
                into.add((m.group(1), parameters(m.group(2)), bool(m.group(3))))
            else:
                into.add(m.group(1))
    return callers, blocks


def page_members(path):
    """The signatures of the Interface table's first cells, and every code
    span of the page."""
    lines = open(path, encoding="utf-8").read().split("\n")
    rows, spans, in_interface = set(), set(), False
    for line in lines:
        for span in re.findall(r"`([^`]*)`", line):
            spans.add(span)
        if line.startswith("## "):
            in_interface = line.strip() == "## Interface"
        if in_interface and line.startswith("|") and not line.startswith("|---"):
            first = line.split("|")[1]
            for span in re.findall(r"`([^`]*)`", first):
                m = SIGNATURE.search(span)
                if m:
                    rows.add((m.group(1), parameters(m.group(2)), bool(m.group(3))))
    return rows, spans


def show(member):
    name, count, const = member
    return f"{name} with {count} parameter{'s' if count != 1 else ''}" + \
        (" (const)" if const else "")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    callers, blocks = header_members(argv[1])
    rows, spans = page_members(argv[2])
    problems = []
    for m in sorted(callers - rows):
        problems.append(f"{show(m)}: in the header, not in the page's Interface table")
    for m in sorted(rows - callers):
        problems.append(f"{show(m)}: in the page's Interface table, not a caller member of the header")
    named = {re.match(r"~?\w+", s).group(0) for s in spans if re.match(r"~?\w+", s)}
    for name in sorted(blocks - named):
        problems.append(f"{name}: a building block the page does not name")
    for p in problems:
        print("FAIL " + p)
    print(f"{len(callers)} caller members, {len(blocks)} building blocks: " +
          ("the page names every one" if not problems else f"{len(problems)} problems"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
