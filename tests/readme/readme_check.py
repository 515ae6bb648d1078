#!/usr/bin/env python3
"""Keeps the code blocks of the README, docs/ and CHANGELOG.md true.

Every fenced block carries, on the line before it, an HTML comment
(invisible when rendered) that says how it is checked:

  <!-- readme: copy FILE -->       the block is FILE, whole
  <!-- readme: excerpt FILE -->    the block is a run of FILE's lines (their
                                   common indentation removed)
  <!-- readme: run NAME -->        the ctest test readme.NAME (docs.NAME for
                                   a page other than the README) runs exactly
                                   this block (through "run" below); more
                                   clauses, after ";":
                                     FILE runs CMD  a line CMD of the block is
                                                    run by FILE instead
                                     background CMD a transcript's command
                                                    that serves until the end
                                                    (a trailing "&" as a user
                                                    types it)
                                     ports N...     each port N shown is run as
                                                    a free loopback port, the
                                                    same for each block run
                                                    in one directory
                                     any numbers    a number shown stands for
                                                    any number (Prometheus'
                                                    values: 1, 0.0125, 1e-05)
  <!-- readme: layout -->          each line names a path that exists
  <!-- readme: text -->            a formula or an output, not code
  <!-- readme: not run: REASON --> a command no test can run, and why

  readme_check.py check FILE SOURCE_DIR BUILD_DIR
      every block marked, copies and excerpts equal to their files, every
      run block's test registered in BUILD_DIR, no indented code block, and
      every relative link leading to a file and heading that exist
  readme_check.py run FILE NAME
      runs block NAME in the current directory (with README_CWD_FILE set:
      in the directory named there, where the block before it ended, as
      blocks pasted into one shell would run, and writes where this one
      ends): a shell block as one bash script (errexit, pipefail); a
      transcript ("$ " lines) one command at a time, each output held to the one shown (digits stand for any digits,
      "..." for anything, a run of spaces for any run of spaces, "." and "#"
      for either, as in utilmon's bars); a command after a background one is
      tried again while it fails or its output is not the one shown, for up
      to 30 s
"""

import glob
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

PORTS_FILE = ".readme-ports"  # in the directory "run" starts in
# The shell's working directory between blocks, kept as a user's shell
# keeps it: a block that ends in another directory leaves the next there.
CWD_FILE = os.environ.get("README_CWD_FILE")
MARKER = re.compile(r"^<!--\s*readme:\s*(.*?)\s*-->$")
FENCE = re.compile(r"^(```+|~~~+)\s*([\w+-]*)\s*$")


class Block:
    def __init__(self, line, info, text, marker):
        self.line = line  # 1-based line of the opening fence
        self.info = info
        self.text = text  # the block's lines joined, ending in "\n"
        self.marker = marker  # the comment's text, or None

    def kind(self):
        return (self.marker or "").split(None, 1)[0] if self.marker else None

    def argument(self):
        parts = (self.marker or "").split(None, 1)
        return parts[1] if len(parts) > 1 else ""


def parse(readme):
    """The fenced blocks, and the lines that start an indented code block."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    blocks, indented = [], []
    i = 0
    previous = ""  # last non-blank line outside blocks
    while i < len(lines):
        m = FENCE.match(lines[i])
        if m:
            fence, info, start = m.group(1), m.group(2), i
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith(fence):
                body.append(lines[i])
                i += 1
            marker = MARKER.match(previous.strip())
            blocks.append(Block(start + 1, info, "\n".join(body) + "\n",
                                marker.group(1) if marker else None))
            previous = ""
            i += 1
            continue
        line = lines[i]
        if (line.startswith("    ") and line.strip() and i > 0 and
                not lines[i - 1].strip() and
                not re.match(r"^\s*([-*+]|\d+\.)\s|^\s", previous)):
            indented.append(i + 1)
        if line.strip():
            previous = line
        i += 1
    return blocks, indented


def dedent(lines):
    widths = [len(l) - len(l.lstrip(" ")) for l in lines if l.strip()]
    cut = min(widths) if widths else 0
    return [l[cut:] if l.strip() else "" for l in lines]


def is_excerpt(block_text, file_text):
    want = block_text.rstrip("\n").split("\n")
    have = file_text.rstrip("\n").split("\n")
    for start in range(len(have) - len(want) + 1):
        if dedent(have[start:start + len(want)]) == want:
            return True
    return False


def clauses(block):
    """The run block's name and its clauses, as (word, rest) pairs."""
    parts = [p.strip() for p in block.argument().split(";")]
    result = []
    for p in parts[1:]:
        m = re.match(r"^background\s+(.+)$", p)
        if m:
            result.append(("background", None, m.group(1)))
            continue
        if p == "any numbers":
            result.append(("numbers", None, None))
            continue
        m = re.match(r"^ports((?:\s+\d+)+)$", p)
        if m:
            result.append(("ports", None, m.group(1).split()))
            continue
        m = re.match(r"^(\S+)\s+runs\s+(.+)$", p)
        if not m:
            raise SystemExit(f"unknown clause in 'run {block.argument()}': {p}")
        result.append(("elsewhere", m.group(1), m.group(2)))
    return parts[0], result


def registered_tests(build_dir):
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build_dir,
                         check=True, capture_output=True, text=True).stdout
    return {t["name"]: t.get("command", []) for t in json.loads(out)["tests"]}


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def outside_blocks(path):
    """The lines of a page outside its fenced blocks, with their numbers."""
    fence = None
    for n, line in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(1)
        elif fence is not None and line.startswith(fence):
            fence = None
        elif fence is None:
            yield n, line


def anchors(path):
    seen, result = {}, set()
    for _, line in outside_blocks(path):
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if m:
            base = slug(m.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            result.add(base if count == 0 else f"{base}-{count}")
    return result


def link_problems(page):
    """Relative links whose file or heading is missing."""
    problems = []
    for n, line in outside_blocks(page):
        for target in re.findall(r"\]\(([^)\s]+)\)", re.sub(r"`[^`]*`", "", line)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # a URL
            path, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(full):
                problems.append(f"line {n}: {target} leads nowhere")
            elif anchor and full.endswith(".md") and anchor not in anchors(full):
                problems.append(f"line {n}: {target}: no such heading")
    return problems


def check(readme, source_dir, build_dir):
    blocks, indented = parse(readme)
    problems = link_problems(readme)
    tests = None
    names = set()
    # The README's blocks are tests readme.NAME; every other page's docs.NAME,
    # given the page.
    is_readme = os.path.realpath(readme) == os.path.realpath(
        os.path.join(source_dir, "README.md"))
    prefix = "readme." if is_readme else "docs."
    if not blocks and is_readme:
        problems.append(f"{readme}: no fenced block found")
    for n in indented:
        problems.append(f"line {n}: an indented code block; fence it and mark it")
    for b in blocks:
        where = f"line {b.line}"
        kind = b.kind()
        if kind is None:
            problems.append(f"{where}: no <!-- readme: ... --> line before the block")
            continue
        if kind in ("copy", "excerpt"):
            path = os.path.join(source_dir, b.argument())
            if not os.path.isfile(path):
                problems.append(f"{where}: {b.argument()} does not exist")
                continue
            content = open(path, encoding="utf-8").read()
            same = (b.text == content if kind == "copy"
                    else is_excerpt(b.text, content))
            if not same:
                problems.append(f"{where}: differs from {b.argument()}" +
                                (" (whole file)" if kind == "copy" else
                                 " (no run of its lines is this block)"))
            print(f"{where}: {kind} of {b.argument()}")
        elif kind == "run":
            name, extra = clauses(b)
            if name in names:
                problems.append(f"{where}: a second block named {name}")
            names.add(name)
            if tests is None:
                tests = registered_tests(build_dir)
            test = prefix + name
            command = tests.get(test)
            if command is None:
                problems.append(f"{where}: no test {test} is registered")
            elif name not in command:
                # The test hands the block's name to "run" (itself or
                # through a script that sets the scene).
                problems.append(f"{where}: {test} is not given the block's name")
            elif not is_readme and not any(
                    os.path.realpath(a) == os.path.realpath(readme) for a in command):
                problems.append(f"{where}: {test} is not given {readme}")
            commands = [l.split(" #")[0].strip() for l in b.text.split("\n")]
            for word, path, cmd in extra:
                if word != "elsewhere":
                    continue
                if cmd not in commands:
                    problems.append(f"{where}: '{cmd}' is not a line of the block")
                full = os.path.join(source_dir, path)
                code = [l for l in (open(full, encoding="utf-8").read().split("\n")
                                    if os.path.isfile(full) else [])
                        if not l.lstrip().startswith("#")]
                if not any(re.search(r"(^|[\s/])" + re.escape(cmd) + r"(\s|\)|$)", l)
                           for l in code):
                    problems.append(f"{where}: {path} does not run '{cmd}'")
            print(f"{where}: run by {test}" +
                  "".join(f"; '{c}' by {p}" for w, p, c in extra if w == "elsewhere"))
        elif kind == "layout":
            for l in b.text.split("\n"):
                if not l.strip() or l.startswith(" "):
                    continue
                path = l.split()[0]
                if not glob.glob(os.path.join(source_dir, path)):
                    problems.append(f"{where}: {path} does not exist")
            print(f"{where}: layout, every path there")
        elif kind == "text":
            if b.info not in ("", "text"):
                problems.append(f"{where}: a {b.info} block marked as text")
            if any(l.startswith("$ ") for l in b.text.split("\n")):
                problems.append(f"{where}: commands in a block marked as text")
            print(f"{where}: text")
        elif kind == "not":
            if not b.argument().startswith("run:") or not b.argument()[4:].strip():
                problems.append(f"{where}: 'not run:' needs a reason")
            print(f"{where}: not run: {b.argument()[4:].strip()}")
        else:
            problems.append(f"{where}: unknown mark '{b.marker}'")
    for p in problems:
        print("FAIL " + p)
    failing = len({p.split(":")[0] for p in problems})
    print(f"{len(blocks)} blocks, {failing} of them failing their check" if problems
          else f"{len(blocks)} blocks, every one marked and checked")
    return 1 if problems else 0


def shape(expected, any_numbers=False):
    """A regular expression for an output line as the README shows it."""
    out = ""
    # "..." alone; a longer run of dots is a bar's, each dot a "." or "#".
    for token in re.findall(r"(?<!\.)\.\.\.(?!\.)|\d+(?:\.\d+)?|\s+|.", expected):
        if token == "...":
            out += ".*"
        elif any_numbers and token[0].isdigit():
            out += r"(?:-?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?|[-+]?Inf|NaN)"
        elif re.fullmatch(r"\d+\.\d+", token):
            out += r"\d+[.#]\d+"
        elif token.isdigit():
            out += r"\d+"
        elif token.isspace():
            out += r"\s+"
        elif token in ".#":
            out += r"[.#]"
        else:
            out += re.escape(token)
    return out


def matches(output, expected, any_numbers=False):
    got = output.rstrip("\n").split("\n") if output.strip() else []
    return len(got) == len(expected) and all(
        re.fullmatch(shape(e, any_numbers), g) for e, g in zip(expected, got))


def held_to(output, expected, what, any_numbers=False):
    got = output.rstrip("\n").split("\n") if output.strip() else []
    if not matches(output, expected, any_numbers):
        print(f"FAIL {what}: the output is not the one shown")
        print("shown:\n  " + "\n  ".join(expected))
        print("got:\n  " + "\n  ".join(got))
        return False
    return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(readme, name):
    blocks, _ = parse(readme)
    found = [b for b in blocks if b.kind() == "run" and clauses(b)[0] == name]
    if len(found) != 1:
        raise SystemExit(f"no single block 'run {name}' in {readme}")
    block = found[0]
    _, extra = clauses(block)
    text = block.text
    # The ports a page shows may be taken here: each runs as a free one, in
    # the commands and in the output shown alike, the same one for every
    # block run in this directory (one block may write a file that names
    # the port a later one serves on).
    ports_file = os.path.abspath(PORTS_FILE)
    cwd = os.getcwd()
    if CWD_FILE and os.path.exists(CWD_FILE):
        cwd = open(CWD_FILE).read().strip() or cwd
        if cwd != os.getcwd():
            print(f"in {cwd}, where the block before ended")
    # A command's last directory, written by the shell that ran it.
    ended = (["trap 'pwd >\"$README_CWD_FILE\"' EXIT"] if CWD_FILE else [])
    chosen = {}
    if os.path.exists(ports_file):
        chosen = json.load(open(ports_file))
    for word, _, ports in extra:
        if word == "ports":
            for port in ports:
                free = chosen.setdefault(port, str(free_port()))
                json.dump(chosen, open(ports_file, "w"))
                print(f"port {port} runs as {free}")
                shown = re.compile(r"(?<!\d)" + port + r"(?!\d)")
                text = shown.sub(free, text)
                extra = [(w, f, shown.sub(free, c) if isinstance(c, str) else c)
                         for w, f, c in extra]
    lines = text.rstrip("\n").split("\n")
    if not any(l.startswith("$ ") for l in lines):
        elsewhere = {c for w, _, c in extra if w == "elsewhere"}
        script = "\n".join(l for l in lines
                           if l.split(" #")[0].strip() not in elsewhere)
        print("running:\n" + script, flush=True)
        return subprocess.run(["bash", "-e", "-o", "pipefail", "-c",
                               "\n".join(ended + [script])], cwd=cwd).returncode

    def unamped(command):
        return re.sub(r"\s*(?<!&)&$", "", command.strip())

    background = {unamped(c) for w, _, c in extra if w == "background"}
    any_numbers = any(w == "numbers" for w, _, _ in extra)
    steps = []  # (command, shown output lines)
    for l in lines:
        if l.startswith("$ "):
            steps.append((l[2:], []))
        elif steps:
            steps[-1][1].append(l)
    servers = []
    ok = True
    try:
        for command, shown in steps:
            print(f"$ {command}", flush=True)
            if unamped(command) in background:
                log = open(f"background-{len(servers)}.log", "w+")
                p = subprocess.Popen(["bash", "-c", "exec " + unamped(command)],
                                     stdout=log, stderr=subprocess.STDOUT,
                                     start_new_session=True, cwd=cwd)
                servers.append((command, shown, p, log))
                deadline = time.time() + 30
                while time.time() < deadline and p.poll() is None:
                    log.seek(0)
                    if len(log.read().strip().split("\n")) >= len(shown):
                        break
                    time.sleep(0.05)
                continue
            # Next to a server, as a user would: again while it fails or
            # shows something else, for a while (a first sample comes one
            # interval after the start, a first scrape later still).
            deadline = time.time() + (30 if servers else 0)
            while True:
                r = subprocess.run(["bash", "-o", "pipefail", "-c",
                                    "\n".join(ended + [command])],
                                   capture_output=True, text=True, timeout=120,
                                   cwd=cwd)
                if (r.returncode == 0 and matches(r.stdout, shown, any_numbers)
                        or time.time() > deadline):
                    break
                time.sleep(0.2)
            sys.stdout.write(r.stdout)
            sys.stderr.write(r.stderr)
            if CWD_FILE and os.path.exists(CWD_FILE):
                cwd = open(CWD_FILE).read().strip() or cwd
            if r.returncode != 0:
                print(f"FAIL {command}: exit status {r.returncode}")
                ok = False
            elif not held_to(r.stdout, shown, command, any_numbers):
                ok = False
    finally:
        for command, shown, p, log in servers:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                status = p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                status = p.wait()
            log.seek(0)
            output = log.read()
            log.close()
            sys.stdout.write(output)
            if status != 0:
                print(f"FAIL {command}: exit status {status} on SIGTERM")
                ok = False
            elif not held_to(output, shown, command, any_numbers):
                ok = False
    print(f"{name}: {len(steps)} commands, " + ("as shown" if ok else "NOT as shown"))
    return 0 if ok else 1


def main(argv):
    if len(argv) == 5 and argv[1] == "check":
        return check(argv[2], argv[3], argv[4])
    if len(argv) == 4 and argv[1] == "run":
        return run(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
