// container_service: a host in a container. Samples every second in
// container scope and prints, for each of the first three samples, the
// figure against what this process may use and where it comes from.
#include <cstdio>

#include "utilization_monitor.hpp"

int main() {
  UtilizationMonitor monitor(1, 0.5, 0.8, UtilizationMonitor::ContainerScope);
  monitor.start();
  unsigned long long seen = 0;
  while (seen < 3 && monitor.waitForNewSample(seen, 5000)) {
    seen = monitor.getEwmaSampleCount();
    // One snapshot: every figure from the same cycle; has* false = no value.
    UtilizationMonitor::ContainerFigures f = monitor.getContainerFigures();
    std::printf("raw %6.2f%%  allowed CPUs %d", monitor.getEwmaRawUtilization(),
                f.allowedCpus);
    if (f.hasLimit) std::printf("  limit %.2f CPUs", f.limitCpus);
    if (f.hasCgroupUsage) std::printf("  cgroup %.2f%%", f.cgroupUsagePercent);
    if (f.hasThrottled) std::printf("  throttled %.2f%%", f.throttledPercent);
    std::printf("\n");
  }
  // Where the limit was read (version 0: no cgroup CPU accounting found).
  UtilizationMonitor::CgroupSource limit, usage, cpuset;
  monitor.getCgroupSources(limit, usage, cpuset);
  std::printf("limit from cgroup v%d %s\n", limit.version, limit.path.c_str());
  monitor.stop();
  return seen >= 3 ? 0 : 1;  // fewer: /proc/stat could not be read
}
