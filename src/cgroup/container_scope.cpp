// container_scope.cpp: the worker's cycle in container scope and the
// getters of its figures.

#include <boost/chrono/duration.hpp>
#include <new>

#include "container_state.hpp"

using utilization_monitor_detail::CgroupFigures;
using utilization_monitor_detail::CgroupLocation;

namespace {

// Runs the container-scope worker loop and serves its figures. runContainerScope() takes a first
// reading as baseline, then in later cycles pairs the per-CPU rows with the previous ones, joins
// them with the cgroup figures and hands one raw percentage to publishContainerCycle(). The worker
// fills c.pending without a lock; publishing copies it into c.published under dataMutex, which the
// figure getters also take. A complete cycle ends by making the current tables the previous ones;
// a failed one skips that, so the next measures from the older baseline.
const boost::memory_order kOrder = boost::memory_order_seq_cst;

void describe(const CgroupLocation& location,
              UtilizationMonitor::CgroupSource& source) {
  source.version = location.version;
  source.path = location.directory;
}

bool isAllowed(const std::vector<unsigned char>& allowed, int cpu) {
  // This process's affinity mask, if it could not be read, allows every
  // CPU; another process's is never taken so.
  if (allowed.empty()) return true;
  return cpu >= 0 && static_cast<std::size_t>(cpu) < allowed.size() &&
         allowed[static_cast<std::size_t>(cpu)] != 0;
}

// prevRowOf[N] = the row of CPU N in a table whose numbers are given.
void indexRows(const std::vector<int>& numbers, std::vector<int>& rowOf) {
  // Refilled with -1 at its present size, so rows of an earlier table cannot linger. Numbers {0,
  // 2, 3} give rowOf {0, -1, 1, 2}, where -1 means that the CPU has no row.
  rowOf.assign(rowOf.size(), -1);
  for (std::size_t row = 0; row < numbers.size(); ++row) {
    const int cpu = numbers[row];
    if (cpu < 0) continue;
    if (static_cast<std::size_t>(cpu) >= rowOf.size()) {
      rowOf.resize(static_cast<std::size_t>(cpu) + 1, -1);
    }
    rowOf[static_cast<std::size_t>(cpu)] = static_cast<int>(row);
  }
}

// The cpu.pressure of the process's cgroup v2, empty without one.
std::string pressurePathOf(
    const utilization_monitor_detail::CgroupLocations& where) {
  if (where.unified.version != 2) return std::string();
  return where.unified.directory + "/cpu.pressure";
}

// Whether the process's v2 cgroup is not the root of the hierarchy, whose
// cpu.pressure is the host's. The root alone has no cgroup.type; a cgroup
// namespace's root has one, and its pressure is its own.
bool hasOwnPressure(const utilization_monitor_detail::CgroupLocations& where) {
  if (where.unified.version != 2) return false;
  utilization_monitor_detail::KernelFile type;
  return type.open(where.unified.directory + "/cgroup.type");
}

}  // namespace

void UtilizationMonitor::runContainerScope() {
  ContainerState& c = *container;
  // Asked after a cycle's reads of the target: a process that had not
  // exited by then was the one read, since its pid cannot pass to another
  // before it is gone. Once it is, the figures of its life are withdrawn
  // and the run ends, so that nothing of a successor is ever shown.
  const auto endedWithTarget = [this, &c]() {
    if (!c.targetGone()) return false;
    {
      boost::lock_guard<boost::mutex> lock(dataMutex);
      c.published = ContainerState::noFigures();
      c.load.withdraw();
    }
    finishRun();
    return true;
  };
  int currentCount = 0;
  try {
    try {
      if (endedWithTarget()) return;
      c.reader.resolve();
      if (!readNumberedPerCpuStats(prevStats, cpuCount, c.prevNumbers)) {
        finishRun();
        return;
      }
      indexRows(c.prevNumbers, c.prevRowOf);
      // A new run starts every mean afresh, as the host scope's first
      // cycle overwrites its means.
      c.means.clear();
      c.reader.sample(c.prevSample);
      // The sources are known from here on; the figures wait for a cycle.
      c.currSample.generation = c.prevSample.generation;
      c.publishedGeneration = 0;
      c.ownPressure = hasOwnPressure(c.reader.locations());
      c.runDelay.reset();
      if (!c.ownPressure) {
        // The run delay is this run's wait source: its first cycle
        // measures from here.
        c.runDelay.read(c.runDelayReading);
      }
      if (endedWithTarget()) return;
      beginPressureRun(pressurePathOf(c.reader.locations()));
      publishContainerCycle(false, 0.0);
    } catch (const std::bad_alloc&) {
      finishRun();
      return;
    }

    while (!stopRequested.load(kOrder)) {
      try {
        if (!waitInterval()) {
          finishRun();
          return;
        }

        currentCount = 0;
        if (!readNumberedPerCpuStats(currStats, currentCount, c.currNumbers)) {
          continue;
        }
        // A process moved to another cgroup is followed from this sample
        // on; the sample spanning the move has no usage or throttling
        // (the generations differ) rather than a mix of the two cgroups.
        if (c.reader.moved()) c.reader.resolve();
        c.reader.sample(c.currSample);
        if (c.currSample.generation != c.prevSample.generation) {
          // Found again (moved, its cgroup removed): the pressure file too,
          // and the new cgroups' first cause is taken at once, as a run's
          // first is: the old one's hold says nothing about them.
          c.load.reopen(pressurePathOf(c.reader.locations()));
          c.ownPressure = hasOwnPressure(c.reader.locations());
          c.load.hold.reset();
        }
        const bool hasMask = utilization_monitor_detail::readProcessAffinity(
            c.allowed, c.targetPid);
        // The wait share's other source, where the cgroup has no pressure
        // of its own or its last reading had none: read with the target's
        // other files, before the check that they were its own.
        c.runDelayRead = !c.ownPressure || !c.load.prevPressure.totals.hasSome;
        if (c.runDelayRead) c.runDelay.read(c.runDelayReading);
        if (endedWithTarget()) {
          freeMatrix(currStats, currentCount);
          currStats = NULL;
          return;
        }
        if (!hasMask) {
          if (c.targetPid != 0) {
            // Another process's mask unread is no licence for every CPU:
            // this cycle is skipped, as a failed read of /proc/stat is.
            freeMatrix(currStats, currentCount);
            currStats = NULL;
            continue;
          }
          c.allowed.clear();
        }

        // Rows are paired by CPU number: an offline CPU is absent from
        // /proc/stat, and a CPU outside the mask is not ours to count.
        c.records.clear();
        c.load.tally.clear();
        int allowedCpus = 0;
        for (int row = 0; row < currentCount; ++row) {
          const int cpu = c.currNumbers[static_cast<std::size_t>(row)];
          if (cpu < 0 || !isAllowed(c.allowed, cpu)) continue;
          ++allowedCpus;
          c.load.tally.addCurrent(currStats[row]);
          if (static_cast<std::size_t>(cpu) >= c.prevRowOf.size()) continue;
          const int before = c.prevRowOf[static_cast<std::size_t>(cpu)];
          if (before < 0) continue;
          c.load.tally.addDelta(prevStats[before], currStats[row]);
          CpuUsageResult r = calculateUsage(prevStats[before], currStats[row], cpu);
          r.meanBusyPercent = c.means.update(cpu, r.busyPercent);
          c.records.push_back(r);
        }

        const CgroupFigures cg = utilization_monitor_detail::cgroupFigures(
            c.prevSample, c.currSample, currentCount);
        c.load.measure(c.records.empty() ? NULL : &c.records[0],
                       static_cast<int>(c.records.size()), &c.currSample);
        c.load.measureCpuTime();
        ContainerFigures& f = c.pending;
        f.hasSample = true;
        f.allowedCpus = allowedCpus;
        f.hasLimit = cg.hasLimit;
        f.limitCpus = cg.limitCpus;
        f.hasCgroupUsage = cg.hasUsage;
        f.cgroupUsagePercent = cg.usagePercent;
        f.hasThrottled = cg.hasThrottled;
        f.throttledPercent = cg.throttledPercent;
        measureContainerCause();

        // The tighter of the two constraints: the busiest share of the
        // CPUs we may run on, or the cgroup's time against its limit.
        bool hasRaw = false;
        double raw = 0.0;
        if (!c.records.empty()) {
          hasRaw = true;
          raw = utilization_monitor_detail::blendOf(
              &c.records[0], static_cast<int>(c.records.size()), maxMeanWeight);
        }
        if (cg.hasUsage && (!hasRaw || cg.usagePercent > raw)) {
          hasRaw = true;
          raw = cg.usagePercent;
        }
        publishContainerCycle(hasRaw, raw);
      } catch (const std::bad_alloc&) {
        freeMatrix(currStats, currentCount);
        currStats = NULL;
        continue;
      }

      freeMatrix(prevStats, cpuCount);
      prevStats = currStats;
      cpuCount = currentCount;
      currStats = NULL;
      c.prevNumbers.swap(c.currNumbers);
      indexRows(c.prevNumbers, c.prevRowOf);
      c.prevSample = c.currSample;
      c.load.rotate();
    }
  } catch (...) {
    freeMatrix(currStats, currentCount);
    currStats = NULL;
  }
  finishRun();
}

void UtilizationMonitor::measureContainerCause() {
  ContainerState& c = *container;
  const ContainerFigures& cg = c.pending;
  utilization_monitor_detail::LoadState& load = c.load;
  const LoadFigures& f = load.pendingFigures;
  if (c.ownPressure && f.hasPressureSome) {
    load.measureWait(true, f.pressureSomePercent, WaitSourcePressure);
    // Should the pressure go, the run delay starts over from then.
    if (!c.runDelayRead) c.runDelay.reset();
  } else if (c.runDelayRead) {
    const utilization_monitor_detail::RunDelayReading& r = c.runDelayReading;
    double percent = 0.0;
    const bool has = r.hasDelta && utilization_monitor_detail::runDelayPercent(
                                       r.delayNanoseconds,
                                       r.elapsedNanoseconds, percent);
    load.measureWait(has, percent, WaitSourceRunDelay);
  } else {
    // The pressure read this cycle failed: the run delay starts next cycle.
    load.measureWait(false, 0.0, WaitSourceNone);
  }

  utilization_monitor_detail::CauseInputs& in = load.pendingInputs;
  in.limitKnown = c.currSample.limitKnown;
  in.quotaBinds = c.currSample.hasQuota;
  in.hasThrottled = cg.hasThrottled;
  in.throttledPercent = cg.throttledPercent;
  if (c.reader.locations().usage.version != 0) {
    in.hasUsage = cg.hasCgroupUsage;
    in.usagePercent = cg.cgroupUsagePercent;
  }
  // Without a cgroup's CPU time the allowed CPUs' average is what the
  // scope uses of what it may, as in host scope (set by measure()).
}

// With hasRaw false, as at the start of a run or when a cycle has neither records nor cgroup
// usage, the figures are still published, but the EWMA stays as it was and no waiter is notified.
void UtilizationMonitor::publishContainerCycle(bool hasRaw, double raw) {
  ContainerState& c = *container;
  const bool sourcesChanged = c.publishedGeneration != c.currSample.generation;
  if (sourcesChanged) {
    // Strings are built outside the lock; only a swap happens under it.
    const utilization_monitor_detail::CgroupLocations& where =
        c.reader.locations();
    describe(where.cpu, c.pending.limitSource);
    describe(where.usage, c.pending.usageSource);
    describe(where.cpuset, c.pending.cpusetSource);
  }
  {
    boost::lock_guard<boost::mutex> lock(dataMutex);
    ContainerFigures& p = c.published;
    p.hasSample = c.pending.hasSample;
    p.allowedCpus = c.pending.allowedCpus;
    p.hasLimit = c.pending.hasLimit;
    p.limitCpus = c.pending.limitCpus;
    p.hasCgroupUsage = c.pending.hasCgroupUsage;
    p.cgroupUsagePercent = c.pending.cgroupUsagePercent;
    p.hasThrottled = c.pending.hasThrottled;
    p.throttledPercent = c.pending.throttledPercent;
    if (sourcesChanged) {
      p.limitSource.version = c.pending.limitSource.version;
      // After the swap c.pending holds the older path, which describe() overwrites before the next
      // swap.
      p.limitSource.path.swap(c.pending.limitSource.path);
      p.usageSource.version = c.pending.usageSource.version;
      p.usageSource.path.swap(c.pending.usageSource.path);
      p.cpusetSource.version = c.pending.cpusetSource.version;
      p.cpusetSource.path.swap(c.pending.cpusetSource.path);
    }
    if (hasRaw) foldIntoEwma(raw);
    c.load.publish();
  }
  // Set only after publishing, so that a failed allocation in describe() leaves the change
  // outstanding and the next cycle to publish sends the paths again.
  c.publishedGeneration = c.currSample.generation;
  if (!hasRaw) return;
  // dataMutex is already released here, so this function never holds both locks at once.
  boost::lock_guard<boost::mutex> lock(wakeMutex);
  sampleWake.notify_all();
}

UtilizationMonitor::Scope UtilizationMonitor::getScope() const {
  return container->scope;
}

int UtilizationMonitor::getTargetPid() const { return container->targetPid; }

UtilizationMonitor::ContainerFigures UtilizationMonitor::getContainerFigures()
    const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  return container->published;
}

bool UtilizationMonitor::getAllowedCpuCount(int& cpus) const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  if (!container->published.hasSample) return false;
  cpus = container->published.allowedCpus;
  return true;
}

bool UtilizationMonitor::getLimitCpus(double& cpus) const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  if (!container->published.hasLimit) return false;
  cpus = container->published.limitCpus;
  return true;
}

bool UtilizationMonitor::getCgroupUsagePercent(double& percent) const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  if (!container->published.hasCgroupUsage) return false;
  percent = container->published.cgroupUsagePercent;
  return true;
}

bool UtilizationMonitor::getThrottledPercent(double& percent) const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  if (!container->published.hasThrottled) return false;
  percent = container->published.throttledPercent;
  return true;
}

void UtilizationMonitor::getCgroupSources(CgroupSource& limit,
                                          CgroupSource& usage,
                                          CgroupSource& cpuset) const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  limit = container->published.limitSource;
  usage = container->published.usageSource;
  cpuset = container->published.cpusetSource;
}
