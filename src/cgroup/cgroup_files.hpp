// cgroup_files.hpp: the cgroupfs and procfs files behind container scope:
// descriptors kept open and re-read from offset 0, and the parsers of their
// contents. Internal to the library: not installed.

#ifndef UTILIZATION_MONITOR_CGROUP_FILES_HPP_
#define UTILIZATION_MONITOR_CGROUP_FILES_HPP_

#include <string>
#include <vector>

#include "safe_open.hpp"

namespace utilization_monitor_detail {

// One small kernel file held open. cgroupfs and procfs regenerate the text
// on every read from offset 0, so a pread() there costs no open or close.
// Opened through safe_open.hpp: never through another process's symlinks,
// a regular file of the filesystem asked for or nothing, reads capped at
// kKernelFileCap.
class KernelFile {
 public:
  KernelFile() : fd_(-1), kind_(AnyFileSystem) {}
  ~KernelFile() { close(); }

  // Opens `path` read-only, as openKernelFile() does. False (and closed)
  // when it cannot be opened or is refused; errno then says why (EMFILE
  // for a shortage of descriptors). A later read tries again.
  bool open(const std::string& path, FileSystemKind kind = AnyFileSystem);
  // The same for `name` in the checked directory descriptor `directory`,
  // whose path is `directoryPath` (for opening it again).
  bool openAt(int directory, const std::string& directoryPath,
              const char* name, FileSystemKind kind);
  // Names the file without opening it: the next read opens it.
  void defer(const std::string& path, FileSystemKind kind);
  // Opens the named file unless it is open; false when it will not.
  bool ensureOpen() { return fd_ >= 0 || reopen(); }
  void close();
  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The whole file, from offset 0 to end of file, into an internal buffer
  // valid until the next read. False when a read fails (a removed cgroup
  // reads ENODEV) or the file is longer than the cap; the text is then
  // empty.
  bool read(const char*& begin, const char*& end);
  // The same for a file whose text fits the buffer: a read at offset 0 that
  // comes back short had all of it, and the end-of-file read, which in
  // procfs and cgroupfs makes the kernel generate the text again only to
  // return nothing, is left out. Falls back to read() when the buffer
  // fills.
  bool readShort(const char*& begin, const char*& end);

 private:
  KernelFile(const KernelFile&);
  KernelFile& operator=(const KernelFile&);
  bool reopen();

  int fd_;
  FileSystemKind kind_;
  std::string path_;
  std::vector<char> buffer_;
};

// Parsers over the text of one file. Each accepts what the kernel writes
// (the value and a newline) and rejects anything else: trailing garbage,
// a truncated line, a number that does not fit. False leaves the outputs
// unspecified.

// Digits at `at`, at least one, the value fitting 64 bits; `at` is left
// past them. False for no digit or a number past 64 bits.
bool scanUnsigned(const char*& at, const char* end, unsigned long long& value);
// One unsigned decimal that fits 64 bits, then only blanks: cpuacct.usage,
// cpu.cfs_period_us.
bool parseSingleCounter(const char* begin, const char* end,
                        unsigned long long& value);
// The bandwidth the kernel lets a cgroup be given (tg_set_cfs_bandwidth):
// a period of 1 ms to 1 s, a quota of 1 ms up to its max_cfs_runtime of
// 2^44 - 1 us. A file holding anything else was not written by the kernel.
const unsigned long long kMinCfsPeriodMicros = 1000;
const unsigned long long kMaxCfsPeriodMicros = 1000000;
const unsigned long long kMinCfsQuotaMicros = 1000;
const unsigned long long kMaxCfsQuotaMicros = (1ULL << 44) - 1;
// No kernel configures more CPUs than this (NR_CPUS tops out at 8192, x86's
// MAXSMP; other architectures stop lower), so no cpuset names a CPU at or
// above it.
const unsigned long long kCpuIdLimit = 8192;

// v1 cpu.cfs_quota_us: "-1" is no quota (`limited` false); otherwise a
// quota in the kernel's range.
bool parseCfsQuota(const char* begin, const char* end, bool& limited,
                   unsigned long long& quota);
// v1 cpu.cfs_period_us: a period in the kernel's range.
bool parseCfsPeriod(const char* begin, const char* end,
                    unsigned long long& period);
// v2 cpu.max: "max PERIOD" (no quota) or "QUOTA PERIOD", as the kernel
// writes it, each in the kernel's range.
bool parseCpuMax(const char* begin, const char* end, bool& limited,
                 unsigned long long& quota, unsigned long long& period);
// A CPU list such as "0-3,8,10-11": the number of CPUs in it. An empty list
// is rejected, as are reversed ranges and CPU numbers of kCpuIdLimit or more.
bool parseCpuListCount(const char* begin, const char* end, int& count);

// The fields of cpu.stat this library uses; absent keys stay unset.
struct CpuStatFields {
  bool hasUsageUsec;
  unsigned long long usageUsec;
  bool hasPeriods;
  unsigned long long nrPeriods;
  bool hasThrottled;
  unsigned long long nrThrottled;
  // v2 throttled_usec or v1 throttled_time (ns), in nanoseconds.
  bool hasThrottledTime;
  unsigned long long throttledNanoseconds;
};
// Lines of "key value". A used key with a bad value, or a line without a
// value, rejects the whole file; other keys are skipped.
bool parseCpuStat(const char* begin, const char* end, CpuStatFields& fields);

// The CPUs in the affinity mask of process `pid` (0: this one; that of its
// main thread, which is what taskset and a cpuset change), as a bitmap
// indexed by CPU number. False when the process is gone, may not be looked
// at, or the kernel refuses every mask size tried.
bool readProcessAffinity(std::vector<unsigned char>& allowed, int pid = 0);

// Monotonic time in nanoseconds.
unsigned long long monotonicNanoseconds();

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_CGROUP_FILES_HPP_
