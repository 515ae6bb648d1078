"""Builds the wheel's extension with the project's CMake tree.

The extension is the one bindings/python/CMakeLists.txt makes, configured
with the core library's sources compiled in (UTILIZATION_MONITOR_PYTHON_STATIC),
for the interpreter running this build. Boost stays a shared library:
Debian's static Boost libraries are not position-independent, so the wheel
needs Boost's runtime packages (docs/python.md names them; the wheel tests
hold that list to the extension's NEEDED entries). Needs cmake, a C++
compiler, Boost, pybind11 and Python's headers (scripts/packages/build.txt
and python.txt; wheel_backend.py names what an interpreter lacks); nothing
is downloaded.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(UtilizationMonitor VERSION ([0-9.]+)", text)
    if match is None:
        raise RuntimeError(f"no project version in {ROOT / 'CMakeLists.txt'}")
    return match.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DUTILIZATION_MONITOR_BUILD_PYTHON=ON",
            "-DUTILIZATION_MONITOR_PYTHON_STATIC=ON",
            "-DUTILIZATION_MONITOR_PROMETHEUS=OFF",
        ] + [f"-DUTILIZATION_MONITOR_{part}=OFF" for part in (
            "BUILD_TESTS", "BUILD_EXAMPLES", "BUILD_BENCHMARKS",
            "BUILD_TOOLS", "INSTALL")]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = str(min(os.cpu_count() or 1, 8))
        subprocess.run(["cmake", "--build", str(build), "--target",
                        "utilization_monitor_python", "--parallel", jobs],
                       check=True)
        built = sorted((build / "bindings/python/package/utilization_monitor")
                       .glob("_core*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one extension in {build}, found {built}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("utilization_monitor._core")],
    cmdclass={"build_ext": CMakeBuild},
)
