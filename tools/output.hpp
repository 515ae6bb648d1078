// utilmon's sample lines: text for a terminal, csv and json for programs.

#ifndef UTILMON_OUTPUT_HPP_
#define UTILMON_OUTPUT_HPP_

#include <vector>

#include "options.hpp"
#include "utilization_monitor.hpp"

namespace utilmon {

// Percent of each CPU's ticks over the interval, as the library computes
// them, from two readings of /proc/stat taken by the tool itself.
class PerCpu {
 public:
  explicit PerCpu(UtilizationMonitor* lib);
  ~PerCpu();
  PerCpu(const PerCpu&) = delete;
  PerCpu& operator=(const PerCpu&) = delete;

  // Reads /proc/stat and forms the shares since the last good reading. A
  // failed reading leaves no shares for this line and keeps the last good
  // one as the base of the next.
  void sample();
  const std::vector<UtilizationMonitor::CpuUsageResult>& usage() const {
    return usage_;
  }

 private:
  UtilizationMonitor* lib_;
  unsigned long long** table_;
  int count_;
  std::vector<UtilizationMonitor::CpuUsageResult> usage_;
};

// The csv header, before the first row; nothing for the other formats.
void printHeader(const Options& options);

// One sample: a line (text, json) or one row per CPU (csv --per-cpu),
// stamped with the current time, then flushed. False when standard output
// could not be written (a closed pipe, a full disk).
bool printSample(const Options& options, double smoothed, double raw,
                 const PerCpu& cpus);

}  // namespace utilmon

#endif  // UTILMON_OUTPUT_HPP_
