// arguments.hpp: the Python module's argument checks. Each raises
// TypeError (not a number, a bool, the wrong type) or ValueError (out of
// range, not finite) whose message names the argument.

#ifndef UTILIZATION_MONITOR_PYTHON_ARGUMENTS_HPP_
#define UTILIZATION_MONITOR_PYTHON_ARGUMENTS_HPP_

#include <pybind11/pybind11.h>

#include "utilization_monitor.hpp"

namespace utilization_monitor_python {

// Longest interval accepted, in seconds: a day. A longer one is a slip (a
// value in milliseconds, say) rather than a wish.
const unsigned int kMaxIntervalSeconds = 86400;

// A whole number of seconds in 1..kMaxIntervalSeconds: an int, or a float
// without a fraction.
unsigned int intervalArgument(pybind11::handle value, const char* name);
// A real number in [0, 1].
double weightArgument(pybind11::handle value, const char* name);
// "host" or "container".
UtilizationMonitor::Scope scopeArgument(pybind11::handle value);
// Seconds as a real number >= 0, or None (no limit; so is infinity).
// Returns a negative value for no limit.
double timeoutArgument(pybind11::handle value, const char* name);
// A sample count: an int >= 0 that fits 64 bits.
unsigned long long countArgument(pybind11::handle value, const char* name);

}  // namespace utilization_monitor_python

#endif  // UTILIZATION_MONITOR_PYTHON_ARGUMENTS_HPP_
