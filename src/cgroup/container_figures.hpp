// container_figures.hpp: the container-scope figures made from two cgroup
// readings and from the per-CPU records of the allowed CPUs. Pure
// arithmetic; the reading is in cgroup_reader. Internal: not installed.

#ifndef UTILIZATION_MONITOR_CONTAINER_FIGURES_HPP_
#define UTILIZATION_MONITOR_CONTAINER_FIGURES_HPP_

#include <vector>

#include "cgroup_reader.hpp"
#include "utilization_monitor.hpp"

namespace utilization_monitor_detail {

struct CgroupFigures {
  bool hasLimit;
  double limitCpus;
  bool hasUsage;
  double usagePercent;
  bool hasThrottled;
  double throttledPercent;
};

// The limit of `curr` (the quota, capped by the cpuset or, without one, by
// `statCpus`; a cpuset of more CPUs than that gives no limit), the cgroup's
// CPU time over the interval against the limit, and the share of quota
// periods throttled. A figure whose inputs are missing in either reading,
// or come from different cgroups, is absent; so is the CPU time over less
// than half a second, too short a window for the kernel's tick-by-tick
// charging.
CgroupFigures cgroupFigures(const CgroupSample& prev, const CgroupSample& curr,
                            int statCpus);

// Running means of busy shares kept by CPU number, each with its own sample
// count, so that a CPU leaving the allowed set and coming back shifts no
// other CPU's mean.
class NumberedMeans {
 public:
  void clear() {
    means_.clear();
    samples_.clear();
  }
  // Folds `busy` into CPU `cpu`'s mean and returns the new mean.
  double update(int cpu, double busy);

 private:
  std::vector<double> means_;
  std::vector<unsigned long long> samples_;
};

// The blend's two inputs over n > 0 records: the lowest busyPercent and
// the highest meanBusyPercent.
void blendInputs(const UtilizationMonitor::CpuUsageResult* records, int n,
                 double& leastBusy, double& highestMean);
// The blend of the monitor: (1 - weight) x the lowest busyPercent +
// weight x the highest meanBusyPercent over n > 0 records.
double blendOf(const UtilizationMonitor::CpuUsageResult* records, int n,
               double maxMeanWeight);

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_CONTAINER_FIGURES_HPP_
