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
#include "target_process.hpp"
#include "utilization_monitor.hpp"

struct UtilizationMonitor::ContainerState {
  // `inherited` (may be null): the target already held, taken over rather
  // than opened again, which could find a successor with the same pid.
  ContainerState(Scope s, int pid,
                 utilization_monitor_detail::TargetProcess* inherited = NULL)
      : scope(s),
        targetPid(pid),
        reader(utilization_monitor_detail::processCgroupPath(pid),
               "/proc/self/mountinfo",
               utilization_monitor_detail::processTargetView(pid)),
        publishedGeneration(0),
        runDelay(pid),
        ownPressure(false),
        runDelayRead(false),
        forkPrev(NULL),
        forkNext(NULL) {
    orphaned.next = NULL;
    orphaned.prevStats = orphaned.currStats = NULL;
    orphaned.perCpuMeans = NULL;
    published = noFigures();
    pending = published;
    // The process is taken hold of now: one that is gone by start() is
    // gone, whatever else has its number by then.
    if (inherited != NULL) {
      inherited->moveTo(target);
    } else if (s == ContainerScope && pid != 0) {
      target.open(pid);
    }
  }

  // Every figure "no value", every source none.
  static ContainerFigures noFigures() {
    ContainerFigures f;
    f.hasSample = false;
    f.allowedCpus = 0;
    f.hasLimit = f.hasCgroupUsage = f.hasThrottled = false;
    f.limitCpus = f.cgroupUsagePercent = f.throttledPercent = 0.0;
    f.limitSource.version = f.usageSource.version = f.cpusetSource.version =
        0;
    return f;
  }

  // A target process that has exited, or never existed.
  bool targetGone() const { return targetPid != 0 && target.gone(); }

  const Scope scope;
  const int targetPid;  // 0: this process
  // Container scope, another process: that process, and no later one.
  utilization_monitor_detail::TargetProcess target;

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
  // This cycle's run-delay reading, taken with the target's other reads.
  bool runDelayRead;
  utilization_monitor_detail::RunDelayReading runDelayReading;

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
