// load_state.hpp: what a monitor keeps, in both scopes, for the load
// figures, the kernel counters and the pressure waits. Reached through the
// monitor's one private pointer. Internal to the library: not installed.

#ifndef UTILIZATION_MONITOR_LOAD_STATE_HPP_
#define UTILIZATION_MONITOR_LOAD_STATE_HPP_

#include <string>

#include "cgroup_reader.hpp"
#include "cpu_time.hpp"
#include "load_cause.hpp"
#include "pressure_file.hpp"
#include "pressure_trigger.hpp"
#include "utilization_monitor.hpp"

namespace utilization_monitor_detail {

// The three CPU figures over one cycle's records: the mean busy share, the
// lowest busy share, the highest running mean. False for no records.
bool cpuLoadOf(const UtilizationMonitor::CpuUsageResult* records, int n,
               double& averageBusy, double& leastBusy, double& highestMean);

struct LoadState {
  LoadState();

  // The worker's: the scope's pressure file and its last two readings.
  PressureFile pressure;
  PressureReading prevPressure;
  PressureReading currPressure;
  UtilizationMonitor::LoadFigures pendingFigures;
  UtilizationMonitor::KernelCounters pendingCounters;
  UtilizationMonitor::CauseFigures pendingCause;
  CauseInputs pendingInputs;  // the scopes fill in what measure() cannot
  CauseHold hold;
  CpuTimeTally tally;  // filled by the scope's cycle, cleared after it
  bool pendingReady;  // a cycle's figures wait for publication
  const double ticksPerSecond;  // USER_HZ, the unit of /proc/stat

  // Opens `path` (empty: no pressure file) and takes the first reading;
  // a run's first cycle measures from it.
  void beginRun(const std::string& path);
  // This cycle's figures from the records and the cgroup reading (null in
  // host scope, and then no cgroup counters), after a new pressure read.
  void measure(const UtilizationMonitor::CpuUsageResult* records, int n,
               const CgroupSample* cgroup);
  // This cycle's steal share and CPU-time counters from `tally`.
  void measureCpuTime();
  // This cycle's CPU wait share (container scope; host scope takes the
  // pressure in measure()).
  void measureWait(bool has, double percent,
                   UtilizationMonitor::WaitSource source);
  // The cgroups were found again: reads `path` from now on, and the next
  // cycle has no pressure start.
  void reopen(const std::string& path);
  // The cycle is accepted: its pressure reading is the next one's start.
  void rotate() { prevPressure = currPressure; }
  // Under dataMutex: the pending figures become the published ones, and
  // the cause is judged on them with the thresholds in force.
  void publish();
  // Under dataMutex: every published figure and counter reads "no value"
  // (the process they were of is gone).
  void withdraw();

  // Guarded by dataMutex.
  UtilizationMonitor::LoadFigures figures;
  UtilizationMonitor::KernelCounters counters;
  UtilizationMonitor::CauseFigures cause;
  UtilizationMonitor::CauseThresholds thresholds;
  // Where waiters arm their triggers, known once this run's worker has
  // found it (empty: no pressure file in this scope).
  bool pathKnown;
  std::string pressurePath;

  // Signalled by stop(), cleared by start(): wakes every pressure waiter.
  WakeSignal stopSignal;
  // Takes the waiters' trigger descriptors; drained at destruction.
  TriggerCloser closer;

 private:
  LoadState(const LoadState&);
  LoadState& operator=(const LoadState&);
};

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_LOAD_STATE_HPP_
