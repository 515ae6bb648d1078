// cycle.hpp: one cycle's arithmetic after its read, as the worker runs it:
// a records array, calculateUsage for every row pair by position, the
// per-CPU means, then the blend and its EWMA. Shared by the benchmarks so
// that each times the same work.

#ifndef UTILIZATION_MONITOR_BENCH_CYCLE_HPP_
#define UTILIZATION_MONITOR_BENCH_CYCLE_HPP_

#include <memory>

#include "utilization_monitor.hpp"

// Returns the smoothed figure; the monitor's mean storage must hold n.
inline double computeCycle(UtilizationMonitor& monitor,
                           unsigned long long** prev, unsigned long long** curr,
                           int n, unsigned long long sampleNumber) {
  std::unique_ptr<UtilizationMonitor::CpuUsageResult[]> records(
      new UtilizationMonitor::CpuUsageResult[n]);
  for (int i = 0; i < n; ++i) {
    records[i] = monitor.calculateUsage(prev[i], curr[i], i);
  }
  monitor.updatePerCpuMeans(records.get(), n, sampleNumber);
  return monitor.computeTotalUtilizationEwma(records.get(), n, false);
}

#endif  // UTILIZATION_MONITOR_BENCH_CYCLE_HPP_
