"""CPU utilization of this host or of this process's container.

A Monitor samples /proc/stat (and, in container scope, the cgroup's CPU
files) on a background thread and keeps a smoothed figure that any thread
may read::

    import utilization_monitor

    with utilization_monitor.Monitor(interval=1, scope="container") as m:
        m.wait_for_new_sample(0, timeout=5)
        print(m.smoothed, m.raw, m.container_figures())

cpu_percent() is one blocking measurement of the average busy share, as
psutil.cpu_percent(interval=...) gives it; sample() one of the raw blend::

    busy = utilization_monitor.cpu_percent(1.0, scope="container")
"""

# First: a subinterpreter may hold a copy of the extension that the main
# interpreter loaded, and only this of it is safe to call there.
from ._core import _check_interpreter

_check_interpreter()
del _check_interpreter

from ._core import (ContainerFigures, LoadFigures, Monitor, __version__,
                    cpu_percent, sample)

__all__ = ["ContainerFigures", "LoadFigures", "Monitor", "cpu_percent",
           "sample", "__version__"]
