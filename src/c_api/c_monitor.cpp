// c_monitor.cpp: the C interface (utilization_monitor.h) over
// UtilizationMonitor. Every entry point catches everything: an exception
// crossing into C is undefined behaviour, so failures become errno values.

#include <errno.h>

#include <boost/system/system_error.hpp>
#include <boost/thread/exceptions.hpp>
#include <cmath>
#include <new>
#include <stdexcept>

#include "utilization_monitor.h"
#include "utilization_monitor.hpp"
#include "pressure_trigger.hpp"

struct um_monitor {
  um_monitor(unsigned interval, double maxMean, double history,
             UtilizationMonitor::Scope scope, int pid)
      : monitor(interval, maxMean, history, scope, pid) {}
  UtilizationMonitor monitor;
};

namespace {

// The errno value for the exception being handled.
int currentError() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::invalid_argument&) {
    return EINVAL;
  } catch (const boost::system::system_error& e) {
    // Boost.Thread reports pthread's errno values (EAGAIN for no thread).
    const int code = e.code().value();
    return code > 0 ? code : EAGAIN;
  } catch (...) {
    return EAGAIN;
  }
}

// Weights are applied unchanged, as the C++ class does (outside 0..1 they
// can drive the figures past 0 or 100); only a weight that is not a number
// at all is refused, since every figure would then be NaN.
bool isWeight(double w) { return std::isfinite(w); }

int flag(bool b) { return b ? 1 : 0; }

}  // namespace

extern "C" {

const char* um_version(void) { return UM_LIBRARY_VERSION; }

um_monitor* um_monitor_new(unsigned interval_seconds, double max_mean_weight,
                           double history_weight, enum um_scope scope) {
  return um_monitor_new_for_process(interval_seconds, max_mean_weight,
                                    history_weight, scope, 0);
}

um_monitor* um_monitor_new_for_process(unsigned interval_seconds,
                                       double max_mean_weight,
                                       double history_weight,
                                       enum um_scope scope, int pid) {
  // An enum from C may hold any int. A negative pid is the class's to
  // refuse (std::invalid_argument, EINVAL below).
  const int s = static_cast<int>(scope);
  if ((s != UM_SCOPE_HOST && s != UM_SCOPE_CONTAINER) ||
      !isWeight(max_mean_weight) || !isWeight(history_weight)) {
    errno = EINVAL;
    return NULL;
  }
  try {
    return new um_monitor(interval_seconds, max_mean_weight, history_weight,
                          s == UM_SCOPE_CONTAINER
                              ? UtilizationMonitor::ContainerScope
                              : UtilizationMonitor::HostScope,
                          pid);
  } catch (...) {
    errno = currentError();
    return NULL;
  }
}

void um_monitor_free(um_monitor* m) {
  // The destructor stops and joins the worker and never throws.
  delete m;
}

int um_monitor_start(um_monitor* m) {
  if (m == NULL) return -EINVAL;
  try {
    m->monitor.start();
    return 0;
  } catch (...) {
    return -currentError();
  }
}

void um_monitor_stop(um_monitor* m) {
  if (m != NULL) m->monitor.stop();
}

int um_monitor_is_running(um_monitor* m) {
  return m != NULL && m->monitor.isRunning() ? 1 : 0;
}

int um_monitor_figures(um_monitor* m, double* smoothed, double* raw) {
  if (m == NULL) return -EINVAL;
  try {
    // The flag first: once set it stays, so figures read after it are from
    // a sample, never the zeros before the first.
    const bool has = m->monitor.hasEwmaUtilization();
    double s = 0.0, r = 0.0;
    if (has) m->monitor.getEwmaFigures(s, r);
    if (smoothed != NULL) *smoothed = s;
    if (raw != NULL) *raw = r;
    return flag(has);
  } catch (...) {
    return -currentError();
  }
}

unsigned long long um_monitor_sample_count(um_monitor* m) {
  if (m == NULL) return 0;
  try {
    return m->monitor.getEwmaSampleCount();
  } catch (...) {
    return 0;
  }
}

int um_monitor_wait_for_new_sample(um_monitor* m, unsigned long long seen,
                                   unsigned timeout_ms) {
  if (m == NULL) return -EINVAL;
  try {
    return flag(m->monitor.waitForNewSample(seen, timeout_ms));
  } catch (...) {
    return -currentError();
  }
}

int um_monitor_container_figures(um_monitor* m,
                                 struct um_container_figures* out) {
  if (m == NULL || out == NULL) return -EINVAL;
  // All "no value" should the getter throw: it returns before any write.
  *out = um_container_figures();
  try {
    const UtilizationMonitor::ContainerFigures f =
        m->monitor.getContainerFigures();
    out->has_sample = flag(f.hasSample);
    out->allowed_cpus = f.allowedCpus;
    out->has_limit = flag(f.hasLimit);
    out->limit_cpus = f.limitCpus;
    out->has_cgroup_usage = flag(f.hasCgroupUsage);
    out->cgroup_usage_percent = f.cgroupUsagePercent;
    out->has_throttled = flag(f.hasThrottled);
    out->throttled_percent = f.throttledPercent;
    return out->has_sample;
  } catch (...) {
    return -currentError();
  }
}

int um_monitor_load_figures(um_monitor* m, struct um_load_figures* out) {
  if (m == NULL || out == NULL) return -EINVAL;
  // All "no value" should the getter throw: it returns before any write.
  *out = um_load_figures();
  try {
    const UtilizationMonitor::LoadFigures f = m->monitor.getLoadFigures();
    out->has_sample = flag(f.hasSample);
    out->average_busy_percent = f.averageBusyPercent;
    out->least_busy_percent = f.leastBusyPercent;
    out->highest_mean_percent = f.highestMeanPercent;
    out->has_pressure_some = flag(f.hasPressureSome);
    out->pressure_some_percent = f.pressureSomePercent;
    out->has_pressure_full = flag(f.hasPressureFull);
    out->pressure_full_percent = f.pressureFullPercent;
    return out->has_sample;
  } catch (...) {
    return -currentError();
  }
}

int um_monitor_kernel_counters(um_monitor* m, struct um_kernel_counters* out) {
  if (m == NULL || out == NULL) return -EINVAL;
  // All "no value" should the getter throw: it returns before any write.
  *out = um_kernel_counters();
  try {
    const UtilizationMonitor::KernelCounters k = m->monitor.getKernelCounters();
    out->has_pressure_some = flag(k.hasPressureSome);
    out->pressure_some_seconds = k.pressureSomeSeconds;
    out->has_pressure_full = flag(k.hasPressureFull);
    out->pressure_full_seconds = k.pressureFullSeconds;
    out->has_cgroup_usage = flag(k.hasCgroupUsage);
    out->cgroup_usage_seconds = k.cgroupUsageSeconds;
    out->has_throttled = flag(k.hasThrottled);
    out->throttled_seconds = k.throttledSeconds;
    out->periods = k.periods;
    out->throttled_periods = k.throttledPeriods;
    return 0;
  } catch (...) {
    return -currentError();
  }
}

const char* um_cause_name(enum um_cause cause) {
  // An enum from C may hold any int; the class maps those to "unknown".
  return UtilizationMonitor::causeName(
      static_cast<UtilizationMonitor::LoadCause>(static_cast<int>(cause)));
}

int um_monitor_cause_figures(um_monitor* m, struct um_cause_figures* out) {
  if (m == NULL || out == NULL) return -EINVAL;
  // All "no value" should the getter throw: it returns before any write.
  *out = um_cause_figures();
  try {
    const UtilizationMonitor::CauseFigures c = m->monitor.getCauseFigures();
    out->has_sample = flag(c.hasSample);
    out->cause = static_cast<enum um_cause>(static_cast<int>(c.cause));
    out->has_steal_share = flag(c.hasStealShare);
    out->steal_percent = c.stealPercent;
    out->has_wait_share = flag(c.hasWaitShare);
    out->wait_percent = c.waitPercent;
    out->wait_source =
        c.hasWaitShare ? UtilizationMonitor::waitSourceName(c.waitSource)
                       : NULL;
    out->busy_seconds = c.busySeconds;
    out->steal_seconds = c.stealSeconds;
    out->cpus_in_scope = c.cpusInScope;
    return out->has_sample;
  } catch (...) {
    return -currentError();
  }
}

enum um_pressure_wait um_monitor_wait_for_cpu_pressure(um_monitor* m,
                                                       unsigned stall_ms,
                                                       unsigned window_ms,
                                                       unsigned timeout_ms) {
  if (m == NULL ||
      !utilization_monitor_detail::triggerArgumentsValid(stall_ms, window_ms)) {
    errno = EINVAL;
    return UM_PRESSURE_UNAVAILABLE;
  }
  try {
    switch (m->monitor.waitForCpuPressure(stall_ms, window_ms, timeout_ms)) {
      case UtilizationMonitor::PressureReached:
        return UM_PRESSURE_REACHED;
      case UtilizationMonitor::PressureTimedOut:
        return UM_PRESSURE_TIMED_OUT;
      case UtilizationMonitor::PressureNoDescriptors:
        errno = EMFILE;
        return UM_PRESSURE_UNAVAILABLE;
      default:
        errno = EOPNOTSUPP;
        return UM_PRESSURE_UNAVAILABLE;
    }
  } catch (...) {
    errno = currentError();
    return UM_PRESSURE_UNAVAILABLE;
  }
}

}  // extern "C"
