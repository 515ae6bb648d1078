"""Shared helpers of the Python module's tests."""

import os
import subprocess
import sys

import pytest


def run_python(code, timeout=120, **kwargs):
    """Runs code in a fresh interpreter with this one's environment (the
    module's PYTHONPATH included); returns the CompletedProcess."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True,
                          text=True, timeout=timeout, **kwargs)


def thread_count():
    """This process's threads, as the kernel counts them."""
    return len(os.listdir("/proc/self/task"))


@pytest.fixture
def no_leftover_threads():
    """Fails a test that leaves a worker thread behind."""
    import gc
    before = thread_count()
    yield
    gc.collect()
    assert thread_count() == before
