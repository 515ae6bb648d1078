# Whether the Python module is built, and for which interpreter; included
# from the top-level CMakeLists.txt before bindings/python/ is added.

# Debian's interpreter unless told another: pybind11-dev, python3-pytest and
# the Debian package are for it, and an interpreter earlier on PATH (pyenv, a
# venv) would lack them. -DPython_EXECUTABLE=... chooses another.
if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter the module is built for")
endif()

# AUTO (the default at the top level) looks for pybind11 at every
# configure: a build/ configured before pybind11 was installed builds the
# module once it is, rather than keeping the first answer in its cache.
if(UTILIZATION_MONITOR_TOP_LEVEL)
  set(_um_python_default AUTO)
else()
  set(_um_python_default OFF)
endif()
set(UTILIZATION_MONITOR_BUILD_PYTHON ${_um_python_default} CACHE STRING
  "Build the Python module utilization_monitor (pybind11): AUTO, ON or OFF")
set_property(CACHE UTILIZATION_MONITOR_BUILD_PYTHON PROPERTY STRINGS AUTO ON OFF)
unset(_um_python_default)

# UTILIZATION_MONITOR_PYTHON: whether it is built, this configure.
if(UTILIZATION_MONITOR_BUILD_PYTHON STREQUAL "AUTO")
  set(UTILIZATION_MONITOR_PYTHON OFF)
  find_package(Python 3.7 QUIET COMPONENTS Interpreter Development.Module)
  if(Python_FOUND)
    find_package(pybind11 2.6 CONFIG QUIET)
    if(pybind11_FOUND)
      set(UTILIZATION_MONITOR_PYTHON ON)
    endif()
  endif()
  if(NOT UTILIZATION_MONITOR_PYTHON)
    message(STATUS "Python module: pybind11 or Python's headers not found "
      "(Debian: pybind11-dev, python3-dev); skipping")
  endif()
elseif(UTILIZATION_MONITOR_BUILD_PYTHON)
  set(UTILIZATION_MONITOR_PYTHON ON)
else()
  set(UTILIZATION_MONITOR_PYTHON OFF)
endif()
# For a wheel: the core library compiled into the module, so that it needs
# no libutilization_monitor.so where it is installed.
option(UTILIZATION_MONITOR_PYTHON_STATIC "Build the core library into the Python module" OFF)
set(UTILIZATION_MONITOR_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
  "Where the module is installed, relative to the prefix (Debian's default)")
