// The exporter's own process figures, read from /proc/PID as Prometheus'
// process collectors read them: CPU time and start time from stat, memory
// from stat's vsize and rss, descriptors from fd/ and limits. The families
// served from them are process_metrics.hpp's.

#ifndef UTILMON_PROCESS_READING_HPP_
#define UTILMON_PROCESS_READING_HPP_

#include <string>

namespace utilmon {

// Where to read, and the units the kernel counts in.
struct ProcessSource {
  std::string procRoot = "/proc";  // holds PID/ and stat (for btime)
  std::string pid = "self";
  long ticksPerSecond = 100;  // USER_HZ (sysconf(_SC_CLK_TCK))
  long pageSize = 4096;       // sysconf(_SC_PAGESIZE)

  // This process, in this system's units.
  static ProcessSource self();
};

// One reading. Each group is there only when its files could be read and
// parsed: a reading never fails as a whole.
struct ProcessReading {
  bool hasStat = false;  // PID/stat
  double cpuSeconds = 0;     // utime + stime
  double residentBytes = 0;  // rss pages
  double virtualBytes = 0;   // vsize
  bool hasStartTime = false;  // PID/stat and stat's btime
  double startTimeSeconds = 0;  // since the epoch
  bool hasOpenFds = false;  // PID/fd
  double openFds = 0;  // the reading's own descriptor on fd/ included
  bool hasMaxFds = false;  // PID/limits
  double maxFds = 0;  // "Max open files", soft; +Inf for unlimited
};

// Reads the files now. Any thread; never throws.
ProcessReading readProcess(const ProcessSource& source);

}  // namespace utilmon

#endif  // UTILMON_PROCESS_READING_HPP_
