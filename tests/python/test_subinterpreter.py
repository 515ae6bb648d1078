"""The module in a subinterpreter: a clear ImportError, never a hang.

pybind11 keeps its state (and the thread state it takes the GIL with) per
process, so the module lives in the main interpreter only. Each case runs
in a child Python bounded by a timeout: a deadlock fails the case.
"""

import re
import subprocess
import sys
import textwrap

import pytest

interpreters = pytest.importorskip(
    "_xxsubinterpreters",
    reason="this Python has no _xxsubinterpreters to make a subinterpreter with")

# Each case: what the main interpreter does first, and what the
# subinterpreter then runs.
CASES = {
    # The extension is loaded for the first time in the subinterpreter.
    "first-import": ("", "import utilization_monitor"),
    # The main interpreter loaded it first: the subinterpreter is handed a
    # copy of the extension's dictionary, without the extension being run.
    "after-main-import": ("import utilization_monitor",
                          "import utilization_monitor"),
    # Straight at the extension once the main interpreter has it.
    "extension-after-main": ("import utilization_monitor",
                             "import utilization_monitor._core"),
}

CHILD = textwrap.dedent("""
    import _xxsubinterpreters as interpreters
    {main}
    interp = interpreters.create()
    try:
        interpreters.run_string(interp, {sub!r})
    except interpreters.RunFailedError as error:
        print("FAILED", error)
    else:
        print("IMPORTED")
    # Asked again: the same answer, not a half-initialised module.
    try:
        interpreters.run_string(interp, {sub!r})
    except interpreters.RunFailedError as error:
        print("FAILED", error)
    else:
        print("IMPORTED")
    interpreters.destroy(interp)
    # The main interpreter's module still works.
    import utilization_monitor
    with utilization_monitor.Monitor(interval=1) as monitor:
        print("MAIN", monitor.running)
""")


@pytest.mark.parametrize("case", sorted(CASES))
def test_subinterpreter_import_raises_import_error(case):
    main, sub = CASES[case]
    script = CHILD.format(main=main, sub=sub)
    try:
        child = subprocess.run([sys.executable, "-c", script],
                               capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("importing in a subinterpreter hung")
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert len(lines) == 3, child.stdout
    for line in lines[:2]:
        # RunFailedError names the exception's class, then its message.
        assert re.match(r"FAILED (<class ')?ImportError('>)?: ", line), line
        assert "subinterpreter" in line, line
    assert lines[2] == "MAIN True"
