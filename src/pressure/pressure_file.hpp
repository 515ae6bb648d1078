// pressure_file.hpp: the kernel's CPU pressure stall information, from
// /proc/pressure/cpu or a cgroup v2 cpu.pressure: the file held open and
// re-read from offset 0, and the parser of its "some" and "full" lines.
// Internal to the library: not installed.

#ifndef UTILIZATION_MONITOR_PRESSURE_FILE_HPP_
#define UTILIZATION_MONITOR_PRESSURE_FILE_HPP_

#include <string>

#include "cgroup_files.hpp"

namespace utilization_monitor_detail {

// The cumulative stall totals of one reading, in microseconds. A line that
// is missing or does not parse leaves its figure absent.
struct PressureTotals {
  bool hasSome;
  unsigned long long someMicros;  // some runnable task waited for a CPU
  bool hasFull;
  unsigned long long fullMicros;  // every non-idle task waited
};

// Lines of "some|full avg10=A avg60=B avg300=C total=N". Each of the two
// lines counts on its own: a bad or repeated "full" line costs "full"
// only. Lines of other kinds are skipped, for kernels yet to come.
void parsePressure(const char* begin, const char* end, PressureTotals& totals);

// One reading and the monotonic time it was taken at.
struct PressureReading {
  PressureTotals totals;
  unsigned long long monotonicNanoseconds;
};

// The share of the time between two readings in which a total grew, in
// percent: false when either reading lacks it, the total went backwards or
// no time passed.
bool pressurePercent(bool hasPrev, unsigned long long prevMicros, bool hasCurr,
                     unsigned long long currMicros,
                     unsigned long long prevNanoseconds,
                     unsigned long long currNanoseconds, double& percent);

// A pressure file kept open. A file that cannot be opened or read (none
// there, psi=0 failing reads with EOPNOTSUPP, a removed cgroup) reads as
// both figures absent.
class PressureFile {
 public:
  // Opens `path`; an empty path, or one that will not open, is kept and
  // tried again at each read.
  void open(const std::string& path);
  void close();
  const std::string& path() const { return file_.path(); }
  void read(PressureReading& out);

 private:
  KernelFile file_;
};

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_PRESSURE_FILE_HPP_
