// module.cpp: utilization_monitor._core, the Python module's extension on
// pybind11: Monitor, ContainerFigures and sample().
//
// Every call that may block releases the GIL, and waits run in slices of
// at most kSliceMillis with a signal check under the GIL between them, so
// that Ctrl-C (KeyboardInterrupt) lands within a slice. The worker thread
// never touches Python.

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "arguments.hpp"
#include "utilization_monitor.hpp"

namespace py = pybind11;

namespace utilization_monitor_python {

namespace {

const unsigned int kSliceMillis = 100;

const char* scopeName(UtilizationMonitor::Scope scope) {
  return scope == UtilizationMonitor::ContainerScope ? "container" : "host";
}

py::object optional(bool has, double value) {
  return has ? py::object(py::float_(value)) : py::object(py::none());
}

std::string formatted(const py::object& value) {
  if (value.is_none()) return "None";
  std::ostringstream out;
  out.precision(4);
  out << value.cast<double>();
  return out.str();
}

// Raises what a signal handler raised (KeyboardInterrupt for SIGINT).
void checkSignals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Waits until the monitor's sample count passes `seen` (true), `timeout`
// seconds pass (a negative timeout: no limit) or no worker runs (false).
// Called with the GIL held.
bool waitForSample(UtilizationMonitor& m, unsigned long long seen,
                   double timeout) {
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    unsigned int slice = kSliceMillis;
    if (timeout >= 0.0) {
      const double left =
          timeout - std::chrono::duration<double>(Clock::now() - start).count();
      if (left <= 0.0) return m.getEwmaSampleCount() > seen;
      slice = static_cast<unsigned int>(
          std::min<double>(kSliceMillis, std::ceil(left * 1000.0)));
    }
    bool got;
    {
      py::gil_scoped_release release;
      got = m.waitForNewSample(seen, slice);
    }
    if (got) return true;
    checkSignals();
    // A worker that is not running publishes nothing more.
    if (!m.isRunning()) return m.getEwmaSampleCount() > seen;
  }
}

// The figures of container scope; None where the monitor has no value.
struct Figures {
  py::object allowedCpus;
  py::object limitCpus;
  py::object cgroupUsage;
  py::object throttled;

  explicit Figures(const UtilizationMonitor::ContainerFigures& f)
      : allowedCpus(f.hasSample ? py::object(py::int_(f.allowedCpus))
                                : py::object(py::none())),
        limitCpus(optional(f.hasSample && f.hasLimit, f.limitCpus)),
        cgroupUsage(
            optional(f.hasSample && f.hasCgroupUsage, f.cgroupUsagePercent)),
        throttled(optional(f.hasSample && f.hasThrottled, f.throttledPercent)) {
  }

  std::string repr() const {
    return "ContainerFigures(allowed_cpus=" +
           py::repr(allowedCpus).cast<std::string>() +
           ", limit_cpus=" + formatted(limitCpus) +
           ", cgroup_usage=" + formatted(cgroupUsage) +
           ", throttled=" + formatted(throttled) + ")";
  }
};

// The cause's name, None before a sample.
py::object causeOf(const UtilizationMonitor::CauseFigures& c) {
  return c.hasSample ? py::object(py::str(UtilizationMonitor::causeName(c.cause)))
                     : py::object(py::none());
}

py::object waitSourceOf(const UtilizationMonitor::CauseFigures& c) {
  return c.hasSample && c.hasWaitShare
             ? py::object(py::str(UtilizationMonitor::waitSourceName(c.waitSource)))
             : py::object(py::none());
}

std::string quoted(const py::object& value) {
  return value.is_none() ? "None" : py::repr(value).cast<std::string>();
}

// The load figures of the latest sample, with its cause and the cause's
// inputs; None where there is no value.
struct Load {
  py::object averageBusy;
  py::object leastBusy;
  py::object highestMean;
  py::object pressureSome;
  py::object pressureFull;
  py::object cause;
  py::object waitShare;
  py::object waitSource;
  py::object stealShare;

  Load(const UtilizationMonitor::LoadFigures& f,
       const UtilizationMonitor::CauseFigures& c)
      : averageBusy(optional(f.hasSample, f.averageBusyPercent)),
        leastBusy(optional(f.hasSample, f.leastBusyPercent)),
        highestMean(optional(f.hasSample, f.highestMeanPercent)),
        pressureSome(
            optional(f.hasSample && f.hasPressureSome, f.pressureSomePercent)),
        pressureFull(optional(f.hasSample && f.hasPressureFull,
                              f.pressureFullPercent)),
        cause(causeOf(c)),
        waitShare(optional(c.hasSample && c.hasWaitShare, c.waitPercent)),
        waitSource(waitSourceOf(c)),
        stealShare(optional(c.hasSample && c.hasStealShare, c.stealPercent)) {}

  std::string repr() const {
    return "LoadFigures(average_busy=" + formatted(averageBusy) +
           ", least_busy=" + formatted(leastBusy) +
           ", highest_mean=" + formatted(highestMean) +
           ", pressure_some=" + formatted(pressureSome) +
           ", pressure_full=" + formatted(pressureFull) +
           ", cause=" + quoted(cause) + ", wait_share=" + formatted(waitShare) +
           ", wait_source=" + quoted(waitSource) +
           ", steal_share=" + formatted(stealShare) + ")";
  }
};

class Monitor {
 public:
  Monitor(py::handle interval, py::handle maxMeanWeight,
          py::handle historyWeight, py::handle scope)
      : monitor_(new UtilizationMonitor(
            intervalArgument(interval, "interval"),
            weightArgument(maxMeanWeight, "max_mean_weight"),
            weightArgument(historyWeight, "history_weight"),
            scopeArgument(scope))) {}

  ~Monitor() {
    // An inherited lock may be held by a thread of the parent's.
    if (controlOwner_ != getpid()) static_cast<void>(control_.release());
  }

  void start() {
    std::mutex& lock = control();
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> hold(lock);
    monitor_->start();
  }

  void stop() {
    std::mutex& lock = control();
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> hold(lock);
    monitor_->stop();
  }

  bool running() { return monitor_->isRunning(); }

  py::object smoothed() {
    double smoothed = 0.0, raw = 0.0;
    const bool has = figures(smoothed, raw);
    return optional(has, smoothed);
  }

  py::object raw() {
    double smoothed = 0.0, raw = 0.0;
    const bool has = figures(smoothed, raw);
    return optional(has, raw);
  }

  unsigned long long sampleCount() { return monitor_->getEwmaSampleCount(); }

  bool waitForNewSample(py::handle seen, py::handle timeout) {
    return waitForSample(*monitor_, countArgument(seen, "seen"),
                         timeoutArgument(timeout, "timeout"));
  }

  Figures containerFigures() {
    return Figures(monitor_->getContainerFigures());
  }

  Load loadFigures() {
    UtilizationMonitor::LoadFigures load;
    UtilizationMonitor::ContainerFigures container;
    UtilizationMonitor::CauseFigures cause;
    monitor_->getSampleFigures(load, container, cause);
    return Load(load, cause);
  }

  py::object cause() { return causeOf(monitor_->getCauseFigures()); }

  py::object waitShare() {
    const UtilizationMonitor::CauseFigures c = monitor_->getCauseFigures();
    return optional(c.hasSample && c.hasWaitShare, c.waitPercent);
  }

  py::object stealShare() {
    const UtilizationMonitor::CauseFigures c = monitor_->getCauseFigures();
    return optional(c.hasSample && c.hasStealShare, c.stealPercent);
  }

  unsigned int interval() { return monitor_->getIntervalSeconds(); }
  double maxMeanWeight() { return monitor_->getMaxMeanWeight(); }
  double historyWeight() { return monitor_->getHistoryWeight(); }
  std::string scope() { return scopeName(monitor_->getScope()); }

  std::string repr() {
    return "<utilization_monitor.Monitor interval=" +
           std::to_string(interval()) + " scope='" + scope() +
           "' running=" + (running() ? "True" : "False") +
           " smoothed=" + formatted(smoothed()) + " raw=" + formatted(raw()) +
           " samples=" + std::to_string(sampleCount()) + ">";
  }

 private:
  // Both figures of one cycle; false before the first sample.
  bool figures(double& smoothed, double& raw) {
    // Once true it stays true, so the figures read next are a sample's.
    if (!monitor_->hasEwmaUtilization()) return false;
    monitor_->getEwmaFigures(smoothed, raw);
    return true;
  }

  // start() and stop() one at a time, as the library asks: Python threads
  // may call them at once. Taken with the GIL released, found with it held.
  // A child of fork() may have inherited the lock held by a thread that is
  // not there: it takes a lock of its own (the GIL keeps this check to one
  // thread), and the old one is left unreleased, as it may be held.
  std::mutex& control() {
    const pid_t pid = getpid();
    if (controlOwner_ != pid) {
      static_cast<void>(control_.release());
      control_.reset(new std::mutex);
      controlOwner_ = pid;
    }
    return *control_;
  }

  std::unique_ptr<std::mutex> control_;
  pid_t controlOwner_ = 0;
  // Destroyed with the Python object: stops and joins a running worker.
  std::unique_ptr<UtilizationMonitor> monitor_;
};

// One sample of a monitor of its own: the blend (raw, the first sample's
// EWMA as well) or the average busy share of the same cycle.
double measureOnce(py::handle interval, py::handle scope, bool average) {
  UtilizationMonitor m(intervalArgument(interval, "interval"), 0.5, 0.8,
                       scopeArgument(scope));
  {
    py::gil_scoped_release release;
    m.start();
  }
  // A KeyboardInterrupt leaves through m's destructor, which stops the
  // worker.
  if (!waitForSample(m, 0, -1.0)) {
    throw std::runtime_error("no sample: /proc/stat could not be read");
  }
  const double figure = average ? m.getLoadFigures().averageBusyPercent
                                : m.getEwmaRawUtilization();
  py::gil_scoped_release release;
  m.stop();
  return figure;
}

double sample(py::handle interval, py::handle scope) {
  return measureOnce(interval, scope, false);
}

double cpuPercent(py::handle interval, py::handle scope) {
  return measureOnce(interval, scope, true);
}

// pybind11 keeps one state per process, and takes the GIL through the
// thread state of the interpreter that made it: in a subinterpreter that
// waits for a GIL its own thread holds, for good.
const char kSubinterpreter[] =
    "utilization_monitor cannot be imported in a subinterpreter (its "
    "pybind11 extension serves the main interpreter only); import it in "
    "the main interpreter";

bool inMainInterpreter() {
  return PyInterpreterState_Get() == PyInterpreterState_Main();
}

// _check_interpreter(): a plain C function, not pybind11's, so that a
// subinterpreter that was handed a copy of the extension's dictionary
// (Python does that, without running the extension again, once the main
// interpreter has loaded it) may call it safely. The package calls it
// before anything else of the extension.
PyObject* checkInterpreter(PyObject*, PyObject*) {
  if (!inMainInterpreter()) {
    PyErr_SetString(PyExc_ImportError, kSubinterpreter);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef checkInterpreterDef = {
    "_check_interpreter", checkInterpreter, METH_NOARGS,
    "_check_interpreter() -> None\n\nRaises ImportError in a "
    "subinterpreter."};

}  // namespace

}  // namespace utilization_monitor_python

static py::module_::module_def moduleDef;
static void initModule(py::module_& module);

// PYBIND11_MODULE's entry point, with the interpreter checked before
// pybind11 takes its state (which is where a subinterpreter hangs).
extern "C" PYBIND11_EXPORT PyObject* PyInit__core() {
  using namespace utilization_monitor_python;
  if (!inMainInterpreter()) {
    PyErr_SetString(PyExc_ImportError, kSubinterpreter);
    return nullptr;
  }
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  auto module =
      py::module_::create_extension_module("_core", nullptr, &moduleDef);
  try {
    initModule(module);
    return module.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}

static void initModule(py::module_& module) {
  using namespace utilization_monitor_python;
  // The docstrings carry their own signatures, in Python's terms.
  py::options options;
  options.disable_function_signatures();

  module.doc() =
      "CPU utilization of this host or of this process's container, sampled "
      "from /proc/stat (and the cgroup's files) on a background thread.";
  module.attr("__version__") = UTILIZATION_MONITOR_VERSION;
  PyObject* check =
      PyCFunction_NewEx(&checkInterpreterDef, nullptr, module.attr("__name__").ptr());
  if (check == nullptr) throw py::error_already_set();
  module.attr("_check_interpreter") = py::reinterpret_steal<py::object>(check);

  py::class_<Figures>(module, "ContainerFigures",
                      "The container-scope figures of the latest sample; each "
                      "is None where it has no value (host scope, no sample "
                      "yet, no such cgroup file).")
      .def_property_readonly(
          "allowed_cpus", [](const Figures& f) { return f.allowedCpus; },
          "allowed_cpus -> int | None\n\nCPUs of the affinity mask that "
          "/proc/stat lists.")
      .def_property_readonly(
          "limit_cpus", [](const Figures& f) { return f.limitCpus; },
          "limit_cpus -> float | None\n\nThe CPU limit in CPUs: the "
          "smallest quota / period on the way up the cgroup tree, capped by "
          "the cpuset.")
      .def_property_readonly(
          "cgroup_usage", [](const Figures& f) { return f.cgroupUsage; },
          "cgroup_usage -> float | None\n\nThe cgroup's CPU time in percent "
          "of the elapsed time times the limit.")
      .def_property_readonly(
          "throttled", [](const Figures& f) { return f.throttled; },
          "throttled -> float | None\n\nThrottled quota periods in percent "
          "of the elapsed ones.")
      .def("__repr__", &Figures::repr);

  py::class_<Load>(module, "LoadFigures",
                   "The load figures of the latest sample, in percent, both "
                   "scopes; each is None where it has no value (no sample "
                   "yet, no pressure file).")
      .def_property_readonly(
          "average_busy", [](const Load& f) { return f.averageBusy; },
          "average_busy -> float | None\n\nThe mean busy share over the "
          "CPUs measured.")
      .def_property_readonly(
          "least_busy", [](const Load& f) { return f.leastBusy; },
          "least_busy -> float | None\n\nThe least busy CPU's share.")
      .def_property_readonly(
          "highest_mean", [](const Load& f) { return f.highestMean; },
          "highest_mean -> float | None\n\nThe highest per-CPU running "
          "mean.")
      .def_property_readonly(
          "pressure_some", [](const Load& f) { return f.pressureSome; },
          "pressure_some -> float | None\n\nCPU pressure: the share of the "
          "elapsed time in which some task waited for a CPU "
          "(/proc/pressure/cpu, or the cgroup's cpu.pressure).")
      .def_property_readonly(
          "pressure_full", [](const Load& f) { return f.pressureFull; },
          "pressure_full -> float | None\n\nContainer scope: the share in "
          "which all of the cgroup's non-idle tasks waited.")
      .def_property_readonly(
          "cause", [](const Load& f) { return f.cause; },
          "cause -> str | None\n\nWhy the scope is as busy as it is: "
          "'idle', 'busy', 'throttled', 'contended', 'stolen' or 'unknown' "
          "(a rule's inputs missing); see Monitor.cause.")
      .def_property_readonly(
          "wait_share", [](const Load& f) { return f.waitShare; },
          "wait_share -> float | None\n\nThe share of the interval in "
          "which the scope's runnable tasks waited for a CPU.")
      .def_property_readonly(
          "wait_source", [](const Load& f) { return f.waitSource; },
          "wait_source -> str | None\n\nWhere wait_share came from: "
          "'pressure' (CPU pressure 'some') or 'run_delay' (the process's "
          "threads' run delay, where its cgroup has no pressure of its "
          "own).")
      .def_property_readonly(
          "steal_share", [](const Load& f) { return f.stealShare; },
          "steal_share -> float | None\n\nThe share of the CPUs' time "
          "the hypervisor took (the steal column of /proc/stat).")
      .def("__repr__", &Load::repr);

  py::class_<Monitor>(
      module, "Monitor",
      "Monitor(interval=1, max_mean_weight=0.5, history_weight=0.8, "
      "scope='host')\n\n"
      "Samples CPU utilization every `interval` seconds (a whole number, 1 "
      "to 86400) on a worker thread once started. The figure blends the "
      "least busy CPU's share with the highest per-CPU running mean "
      "(max_mean_weight, 0 to 1) and smooths it with an EWMA "
      "(history_weight, 0 to 1: the weight of the past). scope='host' "
      "measures the whole machine; scope='container' the CPUs this process "
      "may run on and its cgroup's CPU time against the cgroup's limit.\n\n"
      "    with Monitor(interval=1) as m:\n"
      "        if m.wait_for_new_sample(0, timeout=5):\n"
      "            print(m.smoothed, m.raw)\n\n"
      "A bad argument raises TypeError or ValueError naming it. In a child "
      "of os.fork() an inherited monitor reads not running; start() starts "
      "a worker of the child's own. A monitor collected while running stops "
      "its worker first.")
      .def(py::init<py::handle, py::handle, py::handle, py::handle>(),
           py::arg("interval") = 1, py::arg("max_mean_weight") = 0.5,
           py::arg("history_weight") = 0.8, py::arg("scope") = "host")
      .def("start", &Monitor::start,
           "start() -> None\n\nStarts the worker unless one runs. Raises "
           "RuntimeError when no thread can be created.")
      .def("stop", &Monitor::stop,
           "stop() -> None\n\nStops the worker and waits for it to end "
           "(within one read of /proc/stat). Safe when not started.")
      .def_property_readonly("running", &Monitor::running,
                             "running -> bool\n\nTrue while a worker runs; "
                             "turns False by itself if /proc/stat cannot be "
                             "read.")
      .def_property_readonly(
          "smoothed", &Monitor::smoothed,
          "smoothed -> float | None\n\nThe smoothed utilization in percent; "
          "None before the first sample.")
      .def_property_readonly(
          "raw", &Monitor::raw,
          "raw -> float | None\n\nThe latest sample's utilization in percent "
          "before smoothing; None before the first sample.")
      .def_property_readonly(
          "sample_count", &Monitor::sampleCount,
          "sample_count -> int\n\nSamples published since construction; it "
          "only grows.")
      .def("wait_for_new_sample", &Monitor::waitForNewSample, py::arg("seen"),
           py::arg("timeout") = py::none(),
           "wait_for_new_sample(seen, timeout=None) -> bool\n\n"
           "Blocks until sample_count passes `seen` (True), or until "
           "`timeout` seconds (a float; None: no limit) have passed or no "
           "worker runs (False). Releases the GIL while it waits and raises "
           "KeyboardInterrupt on Ctrl-C.")
      .def("container_figures", &Monitor::containerFigures,
           "container_figures() -> ContainerFigures\n\nThe container-scope "
           "figures of the latest sample, all None in host scope.")
      .def("load_figures", &Monitor::loadFigures,
           "load_figures() -> LoadFigures\n\nThe load figures of the latest "
           "sample: the busy shares behind the blend, the CPU pressure, "
           "and the cause with its wait and steal shares, all of one "
           "sample.")
      .def_property_readonly(
          "cause", &Monitor::cause,
          "cause -> str | None\n\nWhy the scope is as busy as it is, "
          "judged each sample (the first that holds): 'stolen' (steal share "
          ">= 10 %), 'throttled' (container scope: held by its own CPU "
          "limit), 'contended' (its runnable tasks wait for CPUs others "
          "hold), 'busy' (it uses >= 80 % of what it may), 'idle'; "
          "'unknown' when a rule's inputs are missing; None before the "
          "first sample. A new cause replaces the old after two samples.")
      .def_property_readonly(
          "wait_share", &Monitor::waitShare,
          "wait_share -> float | None\n\nThe latest sample's CPU wait "
          "share in percent; None without a value.")
      .def_property_readonly(
          "steal_share", &Monitor::stealShare,
          "steal_share -> float | None\n\nThe latest sample's steal share "
          "in percent; None before the first sample.")
      .def_property_readonly("interval", &Monitor::interval,
                             "interval -> int\n\nSeconds between samples.")
      .def_property_readonly("max_mean_weight", &Monitor::maxMeanWeight,
                             "max_mean_weight -> float")
      .def_property_readonly("history_weight", &Monitor::historyWeight,
                             "history_weight -> float")
      .def_property_readonly("scope", &Monitor::scope,
                             "scope -> str\n\n'host' or 'container'.")
      .def(
          "__enter__",
          [](py::object self) {
            self.cast<Monitor&>().start();
            return self;
          },
          "__enter__() -> Monitor\n\nStarts the monitor.")
      .def(
          "__exit__",
          [](Monitor& m, py::args) {
            m.stop();
            return false;
          },
          "__exit__(*exc_info) -> bool\n\nStops the monitor.")
      .def("__repr__", &Monitor::repr);

  module.def("sample", &sample, py::arg("interval") = 1.0,
             py::arg("scope") = "host",
             "sample(interval=1.0, scope='host') -> float\n\n"
             "One blocking measurement, in percent: the raw figure of one "
             "sample over the next `interval` seconds (a whole number, 1 to "
             "86400) in the given scope, the blend of the least busy CPU's "
             "share with the highest per-CPU mean (with one sample, its "
             "busy share; in container scope, or the cgroup's usage of its "
             "limit if larger). Not how busy the CPUs are: one saturated CPU "
             "of fifteen reads 50; cpu_percent() gives the average busy "
             "share. Releases the GIL while it waits and raises "
             "KeyboardInterrupt on Ctrl-C.");
  module.def("cpu_percent", &cpuPercent, py::arg("interval") = 1.0,
             py::arg("scope") = "host",
             "cpu_percent(interval=1.0, scope='host') -> float\n\n"
             "One blocking measurement, in percent: the average busy share "
             "of the CPUs in scope (the host's, or in container scope the "
             "allowed ones) over the next `interval` seconds (a whole "
             "number, 1 to 86400), what psutil.cpu_percent(interval=...) "
             "returns. Releases the GIL while it waits and raises "
             "KeyboardInterrupt on Ctrl-C.");
}
