// cgroup_reader.hpp: one container-scope reading of this process's cgroups:
// the quota on the path up to the visible root, the cpuset, the CPU time
// and the throttling counters. Internal to the library: not installed.

#ifndef UTILIZATION_MONITOR_CGROUP_READER_HPP_
#define UTILIZATION_MONITOR_CGROUP_READER_HPP_

#include <memory>
#include <string>
#include <vector>

#include "cgroup_discovery.hpp"
#include "cgroup_files.hpp"

namespace utilization_monitor_detail {

// What one reading saw. A source that was not found, could not be read or
// did not parse is marked absent; the figures then leave it out rather than
// guess.
struct CgroupSample {
  // False when a quota or cpuset file was there but unreadable or bad: the
  // limit is then unknown for this sample.
  bool limitKnown;
  bool hasQuota;      // a quota is set somewhere on the path
  double quotaCpus;   // the smallest quota / period on the path
  int quotaLevel;     // 0 for the process's cgroup, 1 for its parent, ...
  bool hasCpuset;
  int cpusetCpus;
  bool hasThrottling;  // counters of the cgroup whose quota is the limit
  unsigned long long nrPeriods;
  unsigned long long nrThrottled;
  bool hasThrottledTime;  // with hasThrottling: the time throttled
  unsigned long long throttledNanoseconds;
  bool hasUsage;
  unsigned long long usageNanoseconds;
  unsigned long long monotonicNanoseconds;
  // Changes whenever the cgroups were resolved again: counters of two
  // readings with different generations may come from different cgroups.
  unsigned long long generation;
};

class CgroupReader {
 public:
  // Reads /proc/self/cgroup and /proc/self/mountinfo unless told other
  // paths (another process's cgroup file, staged copies for tests), and
  // `target`'s own mounts where this process's do not hold its cgroups.
  CgroupReader();
  CgroupReader(const std::string& cgroupPath, const std::string& mountinfoPath,
               const TargetView& target = TargetView());
  ~CgroupReader();

  // Finds the cgroups again and opens their files.
  void resolve();
  // Whether the process's cgroup file (kept open, one pread) reads other
  // than when the cgroups were last found: the process was moved (as
  // runtimes and systemd do), and resolve() finds where. False when it
  // reads the same or cannot be read (the process gone).
  bool moved();
  // One reading. A read that fails resolves once more and reads again (the
  // process may have been moved, its cgroup removed); while that keeps
  // failing, the next resolution waits 1, 2, 4, ... up to 64 samples, so
  // that a file that never reads does not cost a mountinfo every sample.
  void sample(CgroupSample& out);
  const CgroupLocations& locations() const { return locations_; }

 private:
  CgroupReader(const CgroupReader&);
  CgroupReader& operator=(const CgroupReader&);

  // One directory on the walk up from the process's cgroup.
  struct Level {
    std::string directory;
    bool hasQuotaFile;
    bool keepOpen;  // else each file is opened, read and closed
    KernelFile quota;   // v2 cpu.max, v1 cpu.cfs_quota_us
    KernelFile period;  // v1 cpu.cfs_period_us
    KernelFile stat;    // cpu.stat, opened when its quota is the limit
  };

  // False when a file that exists could not be read.
  bool readOnce(CgroupSample& out);
  bool readQuota(CgroupSample& out);
  void clearLevels();

  std::string cgroupPath_;
  std::string mountinfoPath_;
  TargetView target_;
  CgroupLocations locations_;
  std::vector<Level*> levels_;
  KernelFile usage_;
  KernelFile cpuset_;
  KernelFile membership_;       // cgroupPath_, read each sample
  std::string membershipText_;  // as read before the last resolution
  unsigned long long generation_;
  // The process's own cpu cgroup directory would not open at resolution:
  // its limit is unknown, not absent.
  bool cpuMissing_;
  unsigned int backoff_;     // samples between resolutions while failing
  unsigned int backoffLeft_;
};

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_CGROUP_READER_HPP_
