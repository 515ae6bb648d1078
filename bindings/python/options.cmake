# Whether the Python module is built, and for which interpreter; included
# from the top-level CMakeLists.txt before bindings/python/ is added.

# Debian's interpreter unless told another: pybind11-dev, python3-pytest and
# the Debian package are for it, and an interpreter earlier on PATH (pyenv, a
# venv) would lack them. -DPython_EXECUTABLE=... chooses another.
if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter the module is built for")
endif()

set(UTILIZATION_MONITOR_PYTHON_DEFAULT OFF)
if(UTILIZATION_MONITOR_TOP_LEVEL)
  find_package(Python 3.7 QUIET COMPONENTS Interpreter Development.Module)
  if(Python_FOUND)
    find_package(pybind11 2.6 CONFIG QUIET)
    if(pybind11_FOUND)
      set(UTILIZATION_MONITOR_PYTHON_DEFAULT ON)
    endif()
  endif()
endif()
option(UTILIZATION_MONITOR_BUILD_PYTHON "Build the Python module utilization_monitor (pybind11)"
  ${UTILIZATION_MONITOR_PYTHON_DEFAULT})
# For a wheel: the core library compiled into the module, so that it needs
# no libutilization_monitor.so where it is installed.
option(UTILIZATION_MONITOR_PYTHON_STATIC "Build the core library into the Python module" OFF)
set(UTILIZATION_MONITOR_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
  "Where the module is installed, relative to the prefix (Debian's default)")
