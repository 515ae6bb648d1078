// container_figures.cpp: container-scope arithmetic.

#include "container_figures.hpp"

namespace utilization_monitor_detail {

namespace {

// The kernel charges a running task's CPU time to its cgroups at ticks and
// switches, so the counter trails the clock by up to a tick on every CPU:
// over the few milliseconds of a cycle that stop() cuts short that lag is
// the whole ratio (0 %, or several hundred). A full cycle lasts a second or
// more (an interval of 0 gets no figure), where a 10 ms tick moves it 1 %.
const unsigned long long kMinUsageWindowNanoseconds = 500000000ULL;

}  // namespace

CgroupFigures cgroupFigures(const CgroupSample& prev, const CgroupSample& curr,
                            int statCpus) {
  CgroupFigures f;
  f.hasLimit = f.hasUsage = f.hasThrottled = false;
  f.limitCpus = f.usagePercent = f.throttledPercent = 0.0;

  // An effective cpuset holds online CPUs only, which /proc/stat lists
  // every one of: a larger one is no cpuset the kernel made.
  const bool cpusetSound =
      !curr.hasCpuset || statCpus <= 0 || curr.cpusetCpus <= statCpus;
  if (curr.limitKnown && cpusetSound) {
    // Without a cpuset the CPUs the kernel lists are the ceiling.
    double cap = curr.hasCpuset ? curr.cpusetCpus : statCpus;
    if (cap > 0) {
      f.hasLimit = true;
      f.limitCpus = curr.hasQuota && curr.quotaCpus < cap ? curr.quotaCpus : cap;
    }
  }

  const bool sameCgroups = prev.generation == curr.generation;
  if (f.hasLimit && sameCgroups && prev.hasUsage && curr.hasUsage &&
      curr.usageNanoseconds >= prev.usageNanoseconds &&
      curr.monotonicNanoseconds > prev.monotonicNanoseconds &&
      curr.monotonicNanoseconds - prev.monotonicNanoseconds >=
          kMinUsageWindowNanoseconds) {
    const double used =
        static_cast<double>(curr.usageNanoseconds - prev.usageNanoseconds);
    const double elapsed = static_cast<double>(curr.monotonicNanoseconds -
                                               prev.monotonicNanoseconds);
    f.hasUsage = true;
    f.usagePercent = 100.0 * used / (elapsed * f.limitCpus);
  }

  if (sameCgroups && prev.hasThrottling && curr.hasThrottling &&
      prev.quotaLevel == curr.quotaLevel &&
      curr.nrPeriods >= prev.nrPeriods &&
      curr.nrThrottled >= prev.nrThrottled) {
    const unsigned long long periods = curr.nrPeriods - prev.nrPeriods;
    const unsigned long long throttled = curr.nrThrottled - prev.nrThrottled;
    f.hasThrottled = true;
    f.throttledPercent =
        periods == 0 ? 0.0
                     : 100.0 * static_cast<double>(throttled) /
                           static_cast<double>(periods);
  }
  return f;
}

double NumberedMeans::update(int cpu, double busy) {
  // The number must not be negative: the cast would make it a huge index.
  const std::size_t at = static_cast<std::size_t>(cpu);
  if (at >= means_.size()) {
    means_.resize(at + 1, 0.0);
    samples_.resize(at + 1, 0);
  }
  const unsigned long long k = ++samples_[at];
  if (k == 1) {
    means_[at] = busy;
  } else {
    // Busy 10 and then 30 gives (30 + 1 * 10) / 2 = 20.
    means_[at] = (busy + static_cast<double>(k - 1) * means_[at]) /
                 static_cast<double>(k);
  }
  return means_[at];
}

void blendInputs(const UtilizationMonitor::CpuUsageResult* records, int n,
                 double& leastBusy, double& highestMean) {
  highestMean = records[0].meanBusyPercent;
  leastBusy = records[0].busyPercent;
  for (int i = 1; i < n; ++i) {
    if (records[i].meanBusyPercent > highestMean) {
      highestMean = records[i].meanBusyPercent;
    }
    if (records[i].busyPercent < leastBusy) leastBusy = records[i].busyPercent;
  }
}

double blendOf(const UtilizationMonitor::CpuUsageResult* records, int n,
               double maxMeanWeight) {
  double minBusy;
  double maxMean;
  blendInputs(records, n, minBusy, maxMean);
  // A minBusy of 20 and a maxMean of 80 with weight 0.25 give 15 + 20 = 35; the two may come from
  // different CPUs.
  return (1.0 - maxMeanWeight) * minBusy + maxMeanWeight * maxMean;
}

}  // namespace utilization_monitor_detail
