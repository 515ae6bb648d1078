// container_state.hpp: what a monitor keeps for container scope, behind
// its one private pointer. Internal to the library: not installed.

#ifndef UTILIZATION_MONITOR_CONTAINER_STATE_HPP_
#define UTILIZATION_MONITOR_CONTAINER_STATE_HPP_

#include <boost/thread/thread.hpp>
#include <vector>

#include "cgroup_reader.hpp"
#include "container_figures.hpp"
#include "load_state.hpp"
#include "run_delay.hpp"
#include "utilization_monitor.hpp"

struct UtilizationMonitor::ContainerState {
  ContainerState(Scope s, int pid)
      : scope(s),
        targetPid(pid),
        reader(utilization_monitor_detail::processCgroupPath(pid),
               "/proc/self/mountinfo",
               utilization_monitor_detail::processTargetView(pid)),
        publishedGeneration(0),
        runDelay(pid),
        ownPressure(false),
        forkPrev(NULL),
        forkNext(NULL) {
    orphaned.next = NULL;
    orphaned.prevStats = orphaned.currStats = NULL;
    orphaned.perCpuMeans = NULL;
    published.hasSample = false;
    published.allowedCpus = 0;
    published.hasLimit = published.hasCgroupUsage = published.hasThrottled =
        false;
    published.limitCpus = published.cgroupUsagePercent =
        published.throttledPercent = 0.0;
    published.limitSource.version = published.usageSource.version =
        published.cpusetSource.version = 0;
    pending = published;
  }

  const Scope scope;
  const int targetPid;  // 0: this process

  // The worker's, like the snapshot tables.
  utilization_monitor_detail::CgroupReader reader;
  utilization_monitor_detail::CgroupSample prevSample;
  utilization_monitor_detail::CgroupSample currSample;
  std::vector<int> prevNumbers;
  std::vector<int> currNumbers;
  std::vector<int> prevRowOf;  // row of prevStats by CPU number, -1: none
  std::vector<unsigned char> allowed;
  std::vector<CpuUsageResult> records;
  utilization_monitor_detail::NumberedMeans means;
  ContainerFigures pending;  // this cycle's, before publication
  unsigned long long publishedGeneration;
  // The wait share's second source, and whether the first is there: the
  // cpu.pressure of a v2 cgroup of the process's own (the v2 root's is
  // the host's).
  utilization_monitor_detail::RunDelayReader runDelay;
  bool ownPressure;

  // Guarded by dataMutex.
  ContainerFigures published;

  // Both scopes: the load figures, kernel counters and pressure waits.
  utilization_monitor_detail::LoadState load;

  // fork(): every live monitor is on one list, so that a child can take
  // over the monitors it inherits (after_fork.cpp). The links are guarded
  // by the list's lock.
  UtilizationMonitor* forkPrev;
  UtilizationMonitor* forkNext;
  // Where a child puts the handle of the parent's worker, which it must
  // neither join nor detach; never destroyed.
  union InheritedWorker {
    InheritedWorker() {}
    ~InheritedWorker() {}
    boost::thread handle;
  } inheritedWorker;
  // A state that a child left to the parent's worker keeps what that worker
  // owned, on a list of such states, so that it stays reachable (leak
  // checkers tell it from a real leak).
  struct Orphaned {
    ContainerState* next;
    unsigned long long** prevStats;
    unsigned long long** currStats;
    double* perCpuMeans;
  } orphaned;

  struct ForkHandlers;
  // Puts `m` on the list, or takes it off; the first enlist installs the
  // fork handlers. Never throw.
  static void enlist(UtilizationMonitor* m)
      __attribute__((visibility("hidden")));
  static void delist(UtilizationMonitor* m)
      __attribute__((visibility("hidden")));
};

#endif  // UTILIZATION_MONITOR_CONTAINER_STATE_HPP_
