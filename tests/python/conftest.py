"""Shared helpers of the Python module's tests."""

import os

import pytest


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
