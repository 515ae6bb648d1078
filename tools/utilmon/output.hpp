// utilmon's sample lines: text for a terminal, csv and json for programs.

#ifndef UTILMON_OUTPUT_HPP_
#define UTILMON_OUTPUT_HPP_

#include <string>
#include <vector>

#include "options.hpp"
#include "utilization_monitor.hpp"

namespace utilmon {

// Percent of each CPU's ticks over the interval, as the library computes
// them, from two readings of /proc/stat taken by the tool itself.
class PerCpu {
 public:
  // `allowedOnly`: container scope's view, the CPUs of the monitored
  // process's affinity mask only, rows paired by CPU number.
  explicit PerCpu(UtilizationMonitor* lib, bool allowedOnly = false);
  ~PerCpu();
  PerCpu(const PerCpu&) = delete;
  PerCpu& operator=(const PerCpu&) = delete;

  // Reads /proc/stat and forms the shares since the last good reading. A
  // failed reading leaves no shares for this line and keeps the last good
  // one as the base of the next.
  void sample();
  // Rows paired by position, as the library pairs them in host scope; by
  // CPU number, allowed CPUs only, in container scope.
  const std::vector<UtilizationMonitor::CpuUsageResult>& usage() const {
    return usage_;
  }
  // The kernel's number of usage()[i]'s CPU, from the newer reading's
  // "cpuN" label; -1 for a label without one.
  int cpuNumber(size_t i) const { return shownNumbers_[i]; }

 private:
  UtilizationMonitor* lib_;
  bool allowedOnly_;
  std::vector<unsigned char> allowed_;
  std::vector<int> rowOf_;  // row of table_ by CPU number, -1: none
  unsigned long long** table_;
  int count_;
  std::vector<int> shownNumbers_;  // CPU number of each usage_ record
  std::vector<UtilizationMonitor::CpuUsageResult> usage_;
};

// The csv header, before the first row; empty for the other formats.
std::string formatHeader(const Options& options);

// One sample: a line (text, json) or one row per CPU (csv --per-cpu),
// stamped with the current time. A figure that is not a finite number is
// null in json, an empty field in csv and nan or inf in text, so that every
// line still parses. `container` (container scope only, else null) adds
// limit_cpus, allowed_cpus, cgroup_usage and throttled, each null, empty or
// "-" when it has no value. `load` then adds, after everything else,
// average_busy, least_busy, highest_mean, pressure_some and in container
// scope pressure_full, in percent, missing ones the same way; `cause` then
// cause, wait, wait_source and steal: the cause's name, null or empty
// before a sample; the wait share and its source, "pressure" or
// "run_delay"; the steal share, in percent, each null or empty without a
// value. A text line leads with avg, the cause, wait (with psi or delay)
// and steal, then in host scope the blend and ewma (raw and smoothed), in
// container scope limit, cgroup and throttled; options.wide adds the bars,
// least, mean, psi and full and, in container scope, smoothed, raw and
// allowed.
std::string formatSample(const Options& options, double smoothed, double raw,
                         const PerCpu& cpus,
                         const UtilizationMonitor::ContainerFigures* container,
                         const UtilizationMonitor::LoadFigures& load,
                         const UtilizationMonitor::CauseFigures& cause);

}  // namespace utilmon

#endif  // UTILMON_OUTPUT_HPP_
