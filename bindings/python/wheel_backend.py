"""setuptools' build backend, after a check that this interpreter can build
the wheel offline.

Debian's python3 (/usr/bin/python3) has what the build needs from Debian's
packages; another interpreter first on PATH (pyenv's, a bare venv) usually
lacks the wheel package or Python's headers, and setuptools would then stop
with "invalid command 'bdist_wheel'" or a compiler error. This names what is
missing and the Debian packages that bring it instead.
"""

import glob
import importlib.util
import os
import shutil
import sys
import sysconfig

DEBIAN_PYTHON = "/usr/bin/python3"


def _has_module(name):
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def _has_pybind11():
    if _has_module("pybind11"):
        return True
    patterns = ("/usr/lib/cmake/pybind11/pybind11Config.cmake",
                "/usr/share/cmake/pybind11/pybind11Config.cmake",
                "/usr/lib/*/cmake/pybind11/pybind11Config.cmake",
                "/usr/local/lib/cmake/pybind11/pybind11Config.cmake",
                "/usr/local/share/cmake/pybind11/pybind11Config.cmake")
    return any(glob.glob(p) for p in patterns)


def _missing():
    """(what, Debian package) for each piece this interpreter lacks."""
    missing = []
    if not _has_module("setuptools"):
        missing.append(("the setuptools module", "python3-setuptools"))
    # setuptools 70.1 and later carry bdist_wheel themselves.
    if not (_has_module("wheel") or _has_module("setuptools.command.bdist_wheel")):
        missing.append(("the wheel module (bdist_wheel)", "python3-wheel"))
    include = sysconfig.get_paths().get("include") or ""
    if not os.path.exists(os.path.join(include, "Python.h")):
        missing.append((f"Python's headers ({include}/Python.h)", "python3-dev"))
    if not _has_pybind11():
        missing.append(("pybind11's CMake package", "pybind11-dev"))
    if shutil.which("cmake") is None:
        missing.append(("cmake", "cmake"))
    return missing


def _check():
    missing = _missing()
    if not missing:
        return
    lines = [f"utilization-monitor: {sys.executable} cannot build the wheel: it lacks"]
    lines += [f"  {what}" for what, _ in missing]
    packages = " ".join(sorted({package for _, package in missing} |
                               {"python3-setuptools", "python3-wheel", "python3-dev",
                                "pybind11-dev"}))
    debian = (os.path.realpath(sys.executable) == os.path.realpath(DEBIAN_PYTHON)
              and sys.prefix == sys.base_prefix)
    if not debian:
        lines.append(f"This is not Debian's python3 ({DEBIAN_PYTHON}) itself (another "
                     "interpreter, or a venv), which has them with the Debian packages")
        lines.append(f"{packages}:")
    else:
        lines.append(f"Install the Debian packages {packages}")
        lines.append("(scripts/setup.sh build python installs them), then:")
    lines.append(f"  {DEBIAN_PYTHON} -m pip wheel --no-build-isolation --no-deps "
                 "-w build-wheel bindings/python")
    raise SystemExit("\n".join(lines))


def get_requires_for_build_wheel(config_settings=None):
    _check()
    from setuptools import build_meta
    return build_meta.get_requires_for_build_wheel(config_settings)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    _check()
    from setuptools import build_meta
    return build_meta.prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    _check()
    from setuptools import build_meta
    return build_meta.build_wheel(wheel_directory, config_settings, metadata_directory)


def get_requires_for_build_sdist(config_settings=None):
    from setuptools import build_meta
    return build_meta.get_requires_for_build_sdist(config_settings)


def build_sdist(sdist_directory, config_settings=None):
    from setuptools import build_meta
    return build_meta.build_sdist(sdist_directory, config_settings)
