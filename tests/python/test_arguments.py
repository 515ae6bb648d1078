"""Bad arguments raise TypeError or ValueError naming the argument."""

import pytest
import utilization_monitor

M = utilization_monitor.Monitor

BAD = [
    # (call, exception, the argument the message names)
    (lambda: M(-1), ValueError, "interval"),
    (lambda: M(0), ValueError, "interval"),
    (lambda: M(86401), ValueError, "interval"),
    (lambda: M(2**64), ValueError, "interval"),
    (lambda: M(1.5), ValueError, "interval"),
    (lambda: M(float("nan")), ValueError, "interval"),
    (lambda: M(float("inf")), ValueError, "interval"),
    (lambda: M("1"), TypeError, "interval"),
    (lambda: M(None), TypeError, "interval"),
    (lambda: M(True), TypeError, "interval"),
    (lambda: M(1, max_mean_weight=1.5), ValueError, "max_mean_weight"),
    (lambda: M(1, max_mean_weight=-0.1), ValueError, "max_mean_weight"),
    (lambda: M(1, max_mean_weight=float("nan")), ValueError, "max_mean_weight"),
    (lambda: M(1, max_mean_weight="0.5"), TypeError, "max_mean_weight"),
    (lambda: M(1, max_mean_weight=[0.5]), TypeError, "max_mean_weight"),
    (lambda: M(1, history_weight=2), ValueError, "history_weight"),
    (lambda: M(1, history_weight=None), TypeError, "history_weight"),
    (lambda: M(scope="pod"), ValueError, "scope"),
    (lambda: M(scope="HOST"), ValueError, "scope"),
    (lambda: M(scope=1), TypeError, "scope"),
    (lambda: M().wait_for_new_sample(-1), ValueError, "seen"),
    (lambda: M().wait_for_new_sample(1.0), TypeError, "seen"),
    (lambda: M().wait_for_new_sample(0, timeout=-1), ValueError, "timeout"),
    (lambda: M().wait_for_new_sample(0, timeout=float("nan")), ValueError,
     "timeout"),
    (lambda: M().wait_for_new_sample(0, timeout="1"), TypeError, "timeout"),
    (lambda: utilization_monitor.sample(-1), ValueError, "interval"),
    (lambda: utilization_monitor.sample(10**6), ValueError, "interval"),
    (lambda: utilization_monitor.sample("1"), TypeError, "interval"),
    (lambda: utilization_monitor.sample(1, scope="vm"), ValueError, "scope"),
    (lambda: utilization_monitor.cpu_percent(0.5), ValueError, "interval"),
    (lambda: utilization_monitor.cpu_percent(1, scope="vm"), ValueError, "scope"),
]


@pytest.mark.parametrize("call,exception,name", BAD)
def test_bad_argument(call, exception, name):
    with pytest.raises(exception, match=name):
        call()


GOOD = [
    (dict(interval=3), 3),
    (dict(interval=2.0), 2),
    (dict(interval=86400), 86400),
]


@pytest.mark.parametrize("kwargs,interval", GOOD)
def test_good_interval(kwargs, interval):
    assert M(**kwargs).interval == interval


def test_weights_take_ints_and_floats():
    m = M(1, 0, 1)
    assert (m.max_mean_weight, m.history_weight) == (0.0, 1.0)


def test_timeouts_take_none_ints_and_infinity():
    m = M()  # not running: every wait answers at once
    for timeout in (None, 0, 1, 0.5, float("inf")):
        assert m.wait_for_new_sample(0, timeout=timeout) is False
