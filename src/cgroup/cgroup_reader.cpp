// cgroup_reader.cpp: reading this process's cgroups for container scope.

#include "cgroup_reader.hpp"

#include <errno.h>
#include <unistd.h>

namespace utilization_monitor_detail {

namespace {

// The levels nearest the process keep their files open (at most three
// descriptors each); those above are opened, read and closed at each
// sample. A cgroup hundreds deep (the target chooses its depth) then costs
// a dozen descriptors, not two for every ancestor, and the usual nesting
// of a few levels no open() per sample.
const std::size_t kKeptLevels = 4;
const unsigned int kMaxBackoff = 64;

// Cuts the last component: "/a/b" gives "/a" and "/a" gives "/", so the result is never empty.
std::string parentOf(const std::string& directory) {
  const std::string::size_type slash = directory.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return directory.substr(0, slash);
}

// A file of `level` read whole, closed again unless the level keeps it.
bool readLevelFile(KernelFile& file, bool keepOpen, const char*& begin,
                   const char*& end) {
  const bool ok = file.read(begin, end);
  if (!keepOpen) file.close();
  return ok;
}

}  // namespace

CgroupReader::CgroupReader()
    : cgroupPath_("/proc/self/cgroup"),
      mountinfoPath_("/proc/self/mountinfo"),
      generation_(0),
      cpuMissing_(false),
      backoff_(0),
      backoffLeft_(0) {}

CgroupReader::CgroupReader(const std::string& cgroupPath,
                           const std::string& mountinfoPath,
                           const TargetView& target)
    : cgroupPath_(cgroupPath),
      mountinfoPath_(mountinfoPath),
      target_(target),
      generation_(0),
      cpuMissing_(false),
      backoff_(0),
      backoffLeft_(0) {}

CgroupReader::~CgroupReader() { clearLevels(); }

// levels_ owns its raw pointers; deleting a Level also closes its descriptors through the
// KernelFile destructors.
void CgroupReader::clearLevels() {
  for (std::size_t i = 0; i < levels_.size(); ++i) delete levels_[i];
  levels_.clear();
}

void CgroupReader::resolve() {
  clearLevels();
  usage_.close();
  cpuset_.close();
  ++generation_;
  // Read before the resolution: a move between the two is then seen as a
  // difference at the next sample, never missed.
  membershipText_.clear();
  const char* begin;
  const char* end;
  if ((membership_.isOpen() || membership_.open(cgroupPath_)) &&
      membership_.readShort(begin, end)) {
    membershipText_.assign(begin, end);
  }
  locations_ =
      resolveCgroups(cgroupPath_.c_str(), mountinfoPath_.c_str(), target_);

  cpuMissing_ = false;
  const CgroupLocation& cpu = locations_.cpu;
  if (cpu.version != 0) {
    // From the process's cgroup up to the mount point: a parent's quota
    // binds its children, and nothing above the mount can be seen. Through
    // another process's root the walk ends below the first directory that
    // is not on cgroupfs: above it is whatever that process put there.
    const char* const quotaName =
        cpu.version == 2 ? "cpu.max" : "cpu.cfs_quota_us";
    std::string directory = cpu.directory;
    for (;;) {
      const int fd = openDirectory(directory, cpu.kind);
      if (fd < 0) {
        if (levels_.empty()) cpuMissing_ = true;
        break;
      }
      std::unique_ptr<Level> level(new Level);
      level->directory = directory;
      level->keepOpen = levels_.size() < kKeptLevels;
      // The v2 root and cgroups without the cpu controller have no
      // cpu.max: no quota there. A file that is there but will not open
      // (a symlink, a FIFO) is kept, so that its read fails and says so.
      level->hasQuotaFile = hasEntry(fd, quotaName);
      if (level->hasQuotaFile) {
        if (level->keepOpen) {
          level->quota.openAt(fd, directory, quotaName, cpu.kind);
          if (cpu.version == 1) {
            level->period.openAt(fd, directory, "cpu.cfs_period_us", cpu.kind);
          }
        } else {
          level->quota.defer(directory + "/" + quotaName, cpu.kind);
          if (cpu.version == 1) {
            level->period.defer(directory + "/cpu.cfs_period_us", cpu.kind);
          }
        }
      }
      level->stat.defer(directory + "/cpu.stat", cpu.kind);
      ::close(fd);
      levels_.push_back(level.release());
      // The directory is always the mount point or below it.
      if (directory.size() <= cpu.top.size()) break;
      directory = parentOf(directory);
    }
  }
  const CgroupLocation& usage = locations_.usage;
  if (usage.version == 1) {
    usage_.open(usage.directory + "/cpuacct.usage", usage.kind);
  } else if (usage.version == 2) {
    usage_.open(usage.directory + "/cpu.stat", usage.kind);
  }
  const CgroupLocation& cpuset = locations_.cpuset;
  if (cpuset.version == 1) {
    cpuset_.open(cpuset.directory + "/cpuset.effective_cpus", cpuset.kind);
  } else if (cpuset.version == 2) {
    cpuset_.open(cpuset.directory + "/cpuset.cpus.effective", cpuset.kind);
  }
}

bool CgroupReader::moved() {
  const char* begin;
  const char* end;
  if (!membership_.readShort(begin, end)) return false;
  const std::size_t size = static_cast<std::size_t>(end - begin);
  return size != membershipText_.size() ||
         membershipText_.compare(0, size, begin, size) != 0;
}

void CgroupReader::sample(CgroupSample& out) {
  if (readOnce(out)) {
    backoff_ = backoffLeft_ = 0;
    return;
  }
  if (backoffLeft_ > 0) {
    --backoffLeft_;
    return;
  }
  resolve();
  if (readOnce(out)) {
    backoff_ = 0;
    return;
  }
  backoff_ = backoff_ == 0 ? 1 : backoff_ * 2;
  if (backoff_ > kMaxBackoff) backoff_ = kMaxBackoff;
  backoffLeft_ = backoff_;
}

bool CgroupReader::readQuota(CgroupSample& out) {
  const int version = locations_.cpu.version;
  if (cpuMissing_) {
    out.limitKnown = false;
    return false;
  }
  bool readable = true;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    Level& level = *levels_[i];
    if (!level.hasQuotaFile) continue;
    const char* begin;
    const char* end;
    if (!readLevelFile(level.quota, level.keepOpen, begin, end)) {
      readable = false;
      out.limitKnown = false;
      continue;
    }
    bool limited = false;
    unsigned long long quota = 0;
    unsigned long long period = 0;
    bool parsed;
    if (version == 2) {
      parsed = parseCpuMax(begin, end, limited, quota, period);
    } else {
      parsed = parseCfsQuota(begin, end, limited, quota);
      if (parsed && limited) {
        if (!readLevelFile(level.period, level.keepOpen, begin, end)) {
          readable = false;
          parsed = false;
        } else {
          parsed = parseCfsPeriod(begin, end, period);
        }
      }
    }
    if (!parsed) {
      out.limitKnown = false;
      continue;
    }
    if (!limited) continue;
    const double cpus = static_cast<double>(quota) / static_cast<double>(period);
    if (!out.hasQuota || cpus < out.quotaCpus) {
      out.hasQuota = true;
      out.quotaCpus = cpus;
      out.quotaLevel = static_cast<int>(i);
    }
  }
  if (!out.limitKnown) {
    out.hasQuota = false;
    return readable;
  }
  if (!out.hasQuota) return readable;

  // The kernel counts throttling in the cgroup where the quota is set.
  Level& level = *levels_[static_cast<std::size_t>(out.quotaLevel)];
  const char* begin;
  const char* end;
  // None there (v1 without it, or refused): no throttling figure.
  if (!level.stat.ensureOpen()) return readable;
  if (!readLevelFile(level.stat, level.keepOpen, begin, end)) return false;
  CpuStatFields fields;
  if (parseCpuStat(begin, end, fields) && fields.hasPeriods &&
      fields.hasThrottled) {
    out.hasThrottling = true;
    out.nrPeriods = fields.nrPeriods;
    out.nrThrottled = fields.nrThrottled;
    out.hasThrottledTime = fields.hasThrottledTime;
    out.throttledNanoseconds = fields.throttledNanoseconds;
  }
  return readable;
}

bool CgroupReader::readOnce(CgroupSample& out) {
  out.limitKnown = true;
  out.hasQuota = false;
  out.quotaCpus = 0.0;
  out.quotaLevel = -1;
  out.hasCpuset = false;
  out.cpusetCpus = 0;
  out.hasThrottling = false;
  out.nrPeriods = out.nrThrottled = 0;
  out.hasThrottledTime = false;
  out.throttledNanoseconds = 0;
  out.hasUsage = false;
  out.usageNanoseconds = 0;
  out.generation = generation_;
  bool readable = readQuota(out);

  const char* begin;
  const char* end;
  if (locations_.cpuset.version != 0) {
    if (!cpuset_.read(begin, end)) {
      readable = false;
      out.limitKnown = false;
    } else if (parseCpuListCount(begin, end, out.cpusetCpus)) {
      out.hasCpuset = true;
    } else {
      // A cpuset that cannot be counted leaves no sound cap.
      out.limitKnown = false;
    }
  }

  // Usage last, next to the clock it is divided by.
  if (locations_.usage.version != 0) {
    if (!usage_.read(begin, end)) {
      readable = false;
    } else if (locations_.usage.version == 1) {
      out.hasUsage = parseSingleCounter(begin, end, out.usageNanoseconds);
    } else {
      CpuStatFields fields;
      // The bound is 18446744073709551 microseconds: above it the product by 1000 would wrap round
      // 64 bits, so usage is left absent.
      if (parseCpuStat(begin, end, fields) && fields.hasUsageUsec &&
          fields.usageUsec <= ~0ULL / 1000) {
        out.hasUsage = true;
        out.usageNanoseconds = fields.usageUsec * 1000;
      }
    }
  }
  out.monotonicNanoseconds = monotonicNanoseconds();
  return readable;
}

}  // namespace utilization_monitor_detail
