// load_figures.cpp: the getters of the load figures and kernel counters,
// and the pressure wait.

#include "utilization_monitor.hpp"

UtilizationMonitor::LoadFigures UtilizationMonitor::getLoadFigures() {
  LoadFigures f;
  f.hasSample = f.hasPressureSome = f.hasPressureFull = false;
  f.averageBusyPercent = f.leastBusyPercent = f.highestMeanPercent =
      f.pressureSomePercent = f.pressureFullPercent = 0.0;
  return f;
}

UtilizationMonitor::KernelCounters UtilizationMonitor::getKernelCounters() {
  KernelCounters k;
  k.hasPressureSome = k.hasPressureFull = k.hasCgroupUsage = k.hasThrottled =
      false;
  k.pressureSomeSeconds = k.pressureFullSeconds = k.cgroupUsageSeconds =
      k.throttledSeconds = 0.0;
  k.periods = k.throttledPeriods = 0;
  return k;
}

UtilizationMonitor::PressureWait UtilizationMonitor::waitForCpuPressure(
    unsigned int, unsigned int, unsigned int) {
  return PressureUnavailable;
}
