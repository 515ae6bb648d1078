// utilization_monitor.hpp: background CPU utilization sampling for the host
// process, read from the kernel's per-CPU counters in /proc/stat.

#ifndef UTILIZATION_MONITOR_HPP_
#define UTILIZATION_MONITOR_HPP_

#include <boost/atomic.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <string>
#include <vector>

// Symbols are hidden by default; only the class is exported. CMake defines
// utilization_monitor_EXPORTS while it builds the shared library itself.
#if defined(utilization_monitor_EXPORTS)
#define UTILIZATION_MONITOR_API __attribute__((visibility("default")))
#else
#define UTILIZATION_MONITOR_API
#endif

// Samples /proc/stat on a worker thread every `intervalSeconds` seconds and
// publishes two figures in percent: the latest blended utilization (the least
// busy CPU's share mixed with the highest per-CPU running mean) and its EWMA.
//
// start(), stop() and destruction are serialised by the caller; isRunning()
// and the getters may be called from any thread at any time, and on a const
// monitor.
//
// In a child of fork() (only the forking thread exists there) a monitor
// inherited from the parent reads not running, with the figures published
// before the fork; start() starts a worker of the child's own, and stop()
// and destruction leave the parent's worker alone.
//
//   UtilizationMonitor monitor(1, 0.5, 0.8);  // 1 s, weights
//   monitor.start();
//   ...
//   double smoothed = monitor.getEwmaUtilization();
//   double latest = monitor.getEwmaRawUtilization();
//
// In a container (a cgroup with a CPU quota, a cpuset, an affinity mask),
// container scope measures against what this process may really use:
//
//   UtilizationMonitor monitor(1, 0.5, 0.8,
//                              UtilizationMonitor::ContainerScope);
//   monitor.start();
//   ...
//   UtilizationMonitor::ContainerFigures f = monitor.getContainerFigures();
//   if (f.hasThrottled && f.throttledPercent > 20.0) { ... }
//
// A reader that wants every sample blocks instead of polling:
//
//   unsigned long long seen = 0;
//   while (monitor.waitForNewSample(seen, 5000)) {
//     seen = monitor.getEwmaSampleCount();
//     ...
//   }
//
// The building blocks after the caller operations are public so that hosts,
// tests and benchmarks can run them on their own data; only the worker calls
// them on the monitor's state.
class UTILIZATION_MONITOR_API UtilizationMonitor {
 public:
  // One CPU's differences and shares over one cycle.
  struct CpuUsageResult {
    int cpuIndex;                     // position of the row pair, 0-based
    unsigned long long runningTicks;  // user + nice
    unsigned long long ioWaitTicks;
    unsigned long long idleTicks;
    unsigned long long totalTicks;
    double runningPercent;
    double ioWaitPercent;
    double idlePercent;
    double busyPercent;  // everything but idle, iowait included
    double
        meanBusyPercent;  // running mean of busyPercent, set by the means step
  };

  // What the figures measure, fixed at construction.
  enum Scope {
    // The whole machine as /proc/stat shows it: every CPU, paired by
    // position.
    HostScope,
    // What this process may use: the CPUs of its affinity mask, and its
    // cgroup's CPU time against the cgroup's CPU limit. The raw figure is
    // the larger of the blend over the allowed CPUs and the cgroup usage.
    ContainerScope
  };

  // A cgroup that a container-scope figure is read from.
  struct CgroupSource {
    int version;       // 1 or 2; 0 when no such cgroup is in use
    std::string path;  // the cgroup's directory; empty when none
  };

  // The container-scope figures of one cycle, all from the same cycle. Each
  // has* flag tells "no value" (no sample yet, or the source missing or bad
  // in that cycle) from a real 0.
  struct ContainerFigures {
    bool hasSample;   // a container-scope cycle has completed
    int allowedCpus;  // allowed CPUs that /proc/stat lists; 0 until then
    bool hasLimit;
    double limitCpus;  // smallest quota / period, capped by the cpuset
    bool hasCgroupUsage;
    double cgroupUsagePercent;  // cgroup CPU time / (elapsed x limit)
    bool hasThrottled;
    double throttledPercent;  // throttled / elapsed quota periods
    CgroupSource limitSource;   // cpu.max or cpu.cfs_quota_us, throttling
    CgroupSource usageSource;   // cpuacct.usage or cpu.stat usage_usec
    CgroupSource cpusetSource;  // the cpuset capping the limit
  };

  // The blend's inputs, the average and CPU pressure of the latest cycle, in
  // percent, over the CPUs in scope (all of /proc/stat in host scope, the
  // allowed CPUs in container scope); all from the same cycle as the
  // EWMA figures. Each has* flag tells "no value" from a real 0.
  struct LoadFigures {
    bool hasSample;              // a cycle has completed since start()
    double averageBusyPercent;   // mean busy share over the CPUs this sample
    double leastBusyPercent;     // the least busy CPU's share this sample
    double highestMeanPercent;   // the highest per-CPU running mean
    bool hasPressureSome;
    double pressureSomePercent;  // some task waited for a CPU, share of elapsed
    bool hasPressureFull;
    double pressureFullPercent;  // container scope: all non-idle tasks waited
  };
  // Cumulative kernel counters as read in the latest cycle, for consumers
  // that prefer counters (Prometheus rate()).
  struct KernelCounters {
    bool hasPressureSome;
    double pressureSomeSeconds;       // "some" total
    bool hasPressureFull;             // container scope only
    double pressureFullSeconds;       // "full" total
    bool hasCgroupUsage;              // container scope only
    double cgroupUsageSeconds;        // v2 usage_usec, v1 cpuacct.usage
    bool hasThrottled;                // container scope only
    double throttledSeconds;          // v2 throttled_usec, v1 throttled_time
    unsigned long long periods;       // nr_periods
    unsigned long long throttledPeriods;  // nr_throttled
  };
  // Why the scope is as busy as it is, judged each cycle: the first rule
  // that holds, in this order from CauseStolen (see CauseThresholds).
  enum LoadCause {
    CauseUnknown,    // no sample yet, or the inputs a rule needs are missing
    CauseIdle,       // none of the others
    CauseBusy,       // the scope uses >= busyPercent of what it may
    CauseThrottled,  // container scope: held by its own binding CPU limit
    CauseContended,  // its runnable tasks wait for CPUs that others hold
    CauseStolen      // the hypervisor takes the CPUs' time
  };
  // Where a CPU wait share came from.
  enum WaitSource { WaitSourceNone, WaitSourcePressure, WaitSourceRunDelay };
  // The rules' thresholds (percent) and how long a new cause must hold.
  struct CauseThresholds {
    double stealPercent;           // 10: steal share >= this: stolen
    double throttledPercent;       // 20: throttled share of periods >= this ...
    double throttledUsagePercent;  // 10: ... while the scope uses >= this of the limit
    double waitPercent;            // 20: wait share >= this (and not throttled): contended
    double busyPercent;            // 80: use of what the scope may >= this: busy
    unsigned int holdSamples;      // 2: consecutive samples before a new cause replaces
                                   //    the current one; 1 switches at once
  };
  // The cause and its inputs of the latest cycle, all from one cycle. The
  // inputs are published unfiltered; only the cause waits out the hold.
  struct CauseFigures {
    bool hasSample;          // a cycle has completed since start()
    LoadCause cause;         // CauseUnknown until then
    bool hasStealShare;
    double stealPercent;     // steal column of /proc/stat over the CPUs in scope
    bool hasWaitShare;
    double waitPercent;      // share of the interval runnable tasks waited for a CPU
    WaitSource waitSource;   // WaitSourceNone when !hasWaitShare
    // Cumulative, from /proc/stat over the CPUs in scope (rate() gives shares).
    double busySeconds;      // CPU-seconds busy (everything but idle, as the busy share)
    double stealSeconds;     // CPU-seconds stolen
    int cpusInScope;         // CPUs those counters cover this cycle; 0 before a sample
  };

  // What waitForCpuPressure() saw. PressureNoDescriptors: the trigger's
  // file could not be opened for want of a descriptor (EMFILE, ENFILE), a
  // shortage that may pass, unlike PressureUnavailable's reasons.
  enum PressureWait {
    PressureReached,
    PressureTimedOut,
    PressureUnavailable,
    PressureNoDescriptors
  };

  // --- Caller operations -------------------------------------------------

  // Stores the interval (seconds between samples) and the two weights, used
  // unchanged, in host scope. Starts nothing. An interval of 0 samples back
  // to back: the kernel's counters advance in ticks (usually 1/100 s), so
  // most such cycles see no tick pass and each counts as a 0 % sample; an
  // interval of 1 or more gives meaningful figures.
  UtilizationMonitor(unsigned int intervalSeconds, double maxMeanWeight,
                     double historyWeight);
  // The same in the given scope. In container scope the cgroups are found
  // when the worker starts and again when the process is moved (the
  // sample spanning a move has no usage or throttled share); none found
  // or readable leaves the figures to the allowed CPUs, and start() does
  // not fail for it.
  UtilizationMonitor(unsigned int intervalSeconds, double maxMeanWeight,
                     double historyWeight, Scope scope);
  // The same for process `targetPid` (0, the default: the calling process).
  // Container scope then reads that process's cgroups (/proc/PID/cgroup,
  // resolved through this process's mountinfo, else through the target's
  // own mounts under /proc/PID/root, which needs ptrace read access) and
  // affinity mask; host scope ignores it. The process is taken hold of
  // here (a pidfd, or its start time where the kernel has no pidfd), and
  // no later process with its pid is ever measured. A target that does not
  // exist here, or exits (a zombie has), has no container figures: the
  // container and load figures and the counters read "no value", the
  // worker ends (isRunning() turns false, waiters wake) and start() ends
  // at once; the smoothed figures keep their last values. Throws
  // std::invalid_argument for a negative pid.
  UtilizationMonitor(unsigned int intervalSeconds, double maxMeanWeight,
                     double historyWeight, Scope scope, int targetPid);
  // Stops the worker, then releases every table and array, also when the
  // destroying thread has an interruption pending. Waits for the pressure
  // triggers of returned waits to be closed (the kernel takes a few tens of
  // ms for each of a cgroup's, one at a time). Never throws.
  ~UtilizationMonitor();

  UtilizationMonitor(const UtilizationMonitor&) = delete;
  UtilizationMonitor& operator=(const UtilizationMonitor&) = delete;

  // Starts the worker unless one is running. Throws the thread library's
  // error if no thread can be created; isRunning() then reads false.
  void start();
  // Asks the worker to end, wakes it from its wait and joins it: returns
  // within one read and one computation. Safe on a monitor that was never
  // started. Not an interruption point: an interruption pending on the
  // calling Boost thread stays pending. Never throws.
  void stop();
  // True while a worker runs; turns false by itself if the first read of
  // /proc/stat fails, or once the target process is gone. Any thread.
  bool isRunning() const;
  // Smoothed utilization in percent; 0.0 before the first sample. Any thread.
  double getEwmaUtilization() const;
  // Latest blended utilization before smoothing, in percent; 0.0 before the
  // first sample. Any thread.
  double getEwmaRawUtilization() const;
  // True once the first blended value has been published, to tell "no value
  // yet" from a real 0.0. Any thread.
  bool hasEwmaUtilization() const;
  // Both figures, smoothed and raw, from the same cycle (one hold of the
  // lock); 0.0 each before the first sample. Any thread.
  void getEwmaFigures(double& smoothed, double& raw) const;
  // Blended values published since construction (never reset): a change
  // tells a poller that a new sample exists. Any thread.
  unsigned long long getEwmaSampleCount() const;
  // Blocks until the sample count passes `seenCount` (true), or until
  // `timeoutMillis` have passed or no worker runs (false; a worker that ends,
  // on its own or through stop(), wakes every waiter). Returns true at once
  // if the count is already past. Any thread, any number of them.
  bool waitForNewSample(unsigned long long seenCount,
                        unsigned int timeoutMillis);

  // The configuration as constructed, fixed for the monitor's life. Any
  // thread.
  unsigned int getIntervalSeconds() const;
  double getMaxMeanWeight() const;
  double getHistoryWeight() const;
  Scope getScope() const;
  // The process measured: the pid given at construction, 0 for this one.
  int getTargetPid() const;

  // Container scope: every figure of the latest cycle in one snapshot (one
  // hold of the lock). In host scope hasSample stays false. Any thread.
  ContainerFigures getContainerFigures() const;
  // The single figures of the latest cycle; false, leaving the argument
  // alone, when there is no value (host scope, no sample yet, source
  // missing; the cgroup usage of a cycle under half a second, as one that
  // stop() cuts short). Any thread.
  bool getAllowedCpuCount(int& cpus) const;
  bool getLimitCpus(double& cpus) const;
  bool getCgroupUsagePercent(double& percent) const;
  bool getThrottledPercent(double& percent) const;
  // The cgroups in use for the limit, the usage and the cpuset (version 0
  // for none); known from the worker's start. Any thread.
  void getCgroupSources(CgroupSource& limit, CgroupSource& usage,
                        CgroupSource& cpuset) const;

  // The blend's inputs, the average and the CPU pressure of the latest
  // cycle in one snapshot (the lock hold that publishes the EWMA figures).
  // hasSample is false before the first cycle of a run; a pressure figure
  // is absent when its file is missing or unreadable (psi=0), has no such
  // line or does not parse, and in a run's first cycle. Any thread.
  LoadFigures getLoadFigures() const;
  // The kernel's cumulative counters as the latest cycle read them: the
  // pressure totals and, in container scope, the cgroup's CPU time and
  // throttling. All has* false before the first cycle. Any thread.
  KernelCounters getKernelCounters() const;
  // Blocks until the kernel reports that some task of the scope (the host,
  // or this process's cgroup v2) waited `stallMillis` for a CPU within a
  // window of `windowMillis` (PressureReached), until `timeoutMillis` have
  // passed or the monitor stops or is not running (PressureTimedOut), or
  // returns at once when no trigger can be armed: PressureUnavailable for
  // no pressure file, psi off, or arguments outside the kernel's rules,
  // checked before anything is written (a stall of 1 ms up to the window,
  // a window of 500 ms to 10 s; the kernel also wants a multiple of 2 s
  // without CAP_SYS_RESOURCE), PressureNoDescriptors when no descriptor is
  // left for the trigger. Each call arms a trigger of its own; on return
  // it goes to a closer thread of the monitor's, so that waiters woken
  // together return together. Any thread, any number of waiters.
  PressureWait waitForCpuPressure(unsigned int stallMillis,
                                  unsigned int windowMillis,
                                  unsigned int timeoutMillis);

  // The thresholds a new monitor starts with (the values noted in
  // CauseThresholds). Any thread.
  static CauseThresholds defaultCauseThresholds();
  // Sets the thresholds; takes effect from the next cycle (a hold under
  // way keeps its count). Any thread. Throws std::invalid_argument for a
  // NaN or negative threshold or a holdSamples of 0, changing nothing.
  void setCauseThresholds(const CauseThresholds& thresholds);
  // The thresholds in force. Any thread.
  CauseThresholds getCauseThresholds() const;
  // The latest cycle's cause and its inputs in one snapshot (one hold of
  // the lock); hasSample false and CauseUnknown before a run's first
  // cycle. Any thread.
  CauseFigures getCauseFigures() const;
  // Load, container and cause figures of the same cycle, in one lock hold
  // (container.hasSample stays false in host scope). Any thread.
  void getSampleFigures(LoadFigures& load, ContainerFigures& container,
                        CauseFigures& cause) const;
  // "unknown", "idle", "busy", "throttled", "contended", "stolen";
  // "unknown" for a value outside the enum. A static string; any thread.
  static const char* causeName(LoadCause cause);
  // "pressure", "run_delay", or "" for WaitSourceNone and a value outside
  // the enum. A static string; any thread.
  static const char* waitSourceName(WaitSource source);

  // --- Building blocks ----------------------------------------------------

  // The worker's body: first read, then wait, read, compute, rotate until
  // stopped. Lets no exception escape.
  void monitorLoop();

  // Reads the per-CPU lines of /proc/stat (or of `path`, which may be a pipe)
  // into a new table of rows of ten counters, from one read of the file to
  // its end. On success releases the old table with the old count, stores
  // the new one and its row count, and returns true. Returns false and
  // leaves both untouched when the file cannot be opened or read, holds no
  // per-CPU line, or a per-CPU line lacks ten 64-bit numbers. Allocation
  // failures propagate as std::bad_alloc, with nothing kept. Any thread, on
  // its own table.
  bool readPerCpuStats(unsigned long long**& table, int& count);
  bool readPerCpuStats(unsigned long long**& table, int& count,
                       const char* path);
  // The same read, keeping each row's CPU number: cpuNumbers[i] is the N of
  // row i's "cpuN" label (-1 for a label that is not "cpu" and digits). Rows
  // still come in file order, so offline CPUs leave gaps in the numbers.
  // cpuNumbers is replaced on success only. Any thread, on its own table.
  bool readNumberedPerCpuStats(unsigned long long**& table, int& count,
                               std::vector<int>& cpuNumbers,
                               const char* path = "/proc/stat");
  // A table of `count` zeroed rows of ten counters; throws std::bad_alloc
  // (or std::bad_array_new_length for a negative count) with nothing kept.
  unsigned long long** allocateMatrix(int count);
  // Releases a table and its first `count` rows; accepts null.
  void freeMatrix(unsigned long long** table, int count);

  // Row sums over one row of ten counters, in /proc/stat column order.
  // Guest and guest_nice are left out: the kernel already counts them inside
  // user and nice.
  // user + nice; iowait; idle; columns 0-7; total - idle.
  unsigned long long getRunningTime(unsigned long long* row) const;
  unsigned long long getIoWaitTime(unsigned long long* row) const;
  unsigned long long getIdleTime(unsigned long long* row) const;
  unsigned long long getTotalTime(unsigned long long* row) const;
  unsigned long long getBusyTime(unsigned long long* row) const;

  // One CPU's shares between an older and a newer row. A counter that went
  // backwards contributes 0; all shares are 0.0 when no time passed.
  CpuUsageResult calculateUsage(unsigned long long* prevRow,
                                unsigned long long* currRow, int cpuIndex);
  // Folds each record's busyPercent into perCpuMeans (which must hold at
  // least n elements) as sample `sampleNumber` (1-based) of the mean, and
  // copies the mean into meanBusyPercent.
  void updatePerCpuMeans(CpuUsageResult* records, int n,
                         unsigned long long sampleNumber);
  // Blends the lowest busyPercent with the highest meanBusyPercent, folds
  // the blend into the EWMA under dataMutex and returns the raw or smoothed
  // figure; returns 0.0 and changes nothing when n is 0.
  double computeTotalUtilizationEwma(CpuUsageResult* records, int n,
                                     bool returnRaw);

  // A zeroed array of n doubles (valid and non-null for n == 0); throws
  // std::bad_alloc, or std::bad_array_new_length for a negative n.
  double* allocateDoubleArray(int n);
  // Releases an array from allocateDoubleArray; accepts null.
  void freeDoubleArray(double* p);
  // Makes perCpuMeans exactly n zeros unless it already has n elements, in
  // which case the means stay. On allocation failure the old means stay.
  void ensureMeanStorage(int n);

 private:
  // The two flags are the only state shared without the lock.
  boost::atomic<bool> stopRequested;
  boost::atomic<bool> running;
  unsigned int intervalSeconds;
  boost::thread worker;
  // Owned by the worker while it runs, by the destructor after the join.
  unsigned long long** prevStats;
  unsigned long long** currStats;
  int cpuCount;
  double* perCpuMeans;
  int meanCount;
  double maxMeanWeight;
  double historyWeight;
  // Guarded by dataMutex.
  double ewmaUtilization;
  double ewmaRawUtilization;
  bool ewmaInitialized;
  mutable boost::mutex dataMutex;
  unsigned long long ewmaSampleCount;  // guarded by dataMutex
  // Wakes the worker's timed waits on stop() and the sample waiters on each
  // publication and at the worker's end. A lock of its own keeps dataMutex
  // held only for the figures; it is taken before dataMutex, never after.
  boost::mutex wakeMutex;
  boost::condition_variable stopWake;
  boost::condition_variable sampleWake;

  // Waits up to one second; returns early once stopRequested is set.
  void waitOneStep();
  // The wait before a cycle's read, one step a second; false when a stop
  // was seen before a step (the run is then over).
  bool waitInterval();
  // The worker's publication of a host-scope cycle: the blend of the n
  // records folded into the EWMA, and the load figures, in one lock hold.
  void publishHostCycle(CpuUsageResult* records, int n);
  // Folds one blended value into the EWMA and counts the sample; the
  // caller holds dataMutex.
  void foldIntoEwma(double blended);
  // Every exit of the worker: running turns false and waiters are woken.
  void finishRun();
  // Both reads; `numbers` (may be null) receives the rows' CPU numbers.
  bool readRows(unsigned long long**& table, int& count,
                std::vector<int>* numbers, const char* path);

  // Container scope's state, and its worker body; kept behind one pointer
  // so that the class layout does not change with it.
  struct ContainerState;
  ContainerState* container;
  void runContainerScope();
  // Publishes one container cycle's figures and, when `hasRaw`, folds raw
  // into the EWMA as computeTotalUtilizationEwma does.
  void publishContainerCycle(bool hasRaw, double raw);
  // This cycle's wait share and the cause's inputs from its pending
  // container figures.
  void measureContainerCause();
  // Opens the scope's pressure file for a new run, takes its first reading
  // and tells pressure waiters where it is.
  void beginPressureRun(const std::string& path);
};

#endif  // UTILIZATION_MONITOR_HPP_
