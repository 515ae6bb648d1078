// arguments.cpp: the Python module's argument checks.

#include "arguments.hpp"

#include <cmath>
#include <string>

namespace py = pybind11;

namespace utilization_monitor_python {

namespace {

std::string typeName(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] void typeError(const char* name, const char* wanted,
                            py::handle value) {
  throw py::type_error(std::string(name) + " must be " + wanted + ", not " +
                       typeName(value));
}

// True, False and strings convert to numbers in places (bool is an int);
// neither is ever meant as one here.
void rejectNonNumbers(py::handle value, const char* name, const char* wanted) {
  if (PyBool_Check(value.ptr()) || PyUnicode_Check(value.ptr()) ||
      PyBytes_Check(value.ptr())) {
    typeError(name, wanted, value);
  }
}

// Any real number (int, float, or with __float__ or __index__) as a double.
double realOf(py::handle value, const char* name, const char* wanted) {
  rejectNonNumbers(value, name, wanted);
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()) &&
      !PyNumber_Check(value.ptr())) {
    typeError(name, wanted, value);
  }
  const double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return HUGE_VAL;  // an int past a double: out of every range here
    }
    PyErr_Clear();
    typeError(name, wanted, value);
  }
  return d;
}

}  // namespace

unsigned int intervalArgument(py::handle value, const char* name) {
  const char* const wanted = "a whole number of seconds";
  const std::string range = std::string(name) + " must be between 1 and " +
                            std::to_string(kMaxIntervalSeconds) +
                            " seconds, got ";
  rejectNonNumbers(value, name, wanted);
  if (PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr())) {
    py::object index =
        py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || n < 1 || n > kMaxIntervalSeconds) {
      throw py::value_error(range + py::repr(value).cast<std::string>());
    }
    return static_cast<unsigned int>(n);
  }
  const double d = realOf(value, name, wanted);
  if (!std::isfinite(d) || d < 1.0 || d > kMaxIntervalSeconds) {
    throw py::value_error(range + py::repr(value).cast<std::string>());
  }
  if (d != std::floor(d)) {
    throw py::value_error(std::string(name) +
                          " must be a whole number of seconds (the monitor "
                          "samples once every N seconds), got " +
                          py::repr(value).cast<std::string>());
  }
  return static_cast<unsigned int>(d);
}

double weightArgument(py::handle value, const char* name) {
  const double d = realOf(value, name, "a number");
  if (!(d >= 0.0 && d <= 1.0)) {
    throw py::value_error(std::string(name) + " must be between 0 and 1, got " +
                          py::repr(value).cast<std::string>());
  }
  return d;
}

UtilizationMonitor::Scope scopeArgument(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) typeError("scope", "a str", value);
  const std::string s = value.cast<std::string>();
  if (s == "host") return UtilizationMonitor::HostScope;
  if (s == "container") return UtilizationMonitor::ContainerScope;
  throw py::value_error("scope must be 'host' or 'container', got " +
                        py::repr(value).cast<std::string>());
}

double timeoutArgument(py::handle value, const char* name) {
  if (value.is_none()) return -1.0;
  const double d = realOf(value, name, "a number of seconds or None");
  if (std::isnan(d) || d < 0.0) {
    throw py::value_error(std::string(name) +
                          " must be a number of seconds >= 0 or None, got " +
                          py::repr(value).cast<std::string>());
  }
  if (std::isinf(d)) return -1.0;
  return d;
}

unsigned long long countArgument(py::handle value, const char* name) {
  rejectNonNumbers(value, name, "an int");
  if (!PyLong_Check(value.ptr())) typeError(name, "an int", value);
  const unsigned long long n = PyLong_AsUnsignedLongLong(value.ptr());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::value_error(std::string(name) +
                          " must be a sample count >= 0, got " +
                          py::repr(value).cast<std::string>());
  }
  return n;
}

}  // namespace utilization_monitor_python
