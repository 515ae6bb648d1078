// cgroup_files.cpp: reading and parsing the cgroupfs and procfs files of
// container scope.

#include "cgroup_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace utilization_monitor_detail {

namespace {

// Also the limit of the single-read path in readShort while the buffer has this size: a text of
// 511 bytes takes one pread, one of 512 goes on to read().
const std::size_t kInitialBuffer = 512;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

const char* skipBlanks(const char* at, const char* end) {
  while (at < end && isBlank(*at)) ++at;
  return at;
}


bool inQuotaRange(unsigned long long micros) {
  // Both ends are allowed. Zero is below the lower one, so a quota of 0 is refused.
  return micros >= kMinCfsQuotaMicros && micros <= kMaxCfsQuotaMicros;
}

bool inPeriodRange(unsigned long long micros) {
  return micros >= kMinCfsPeriodMicros && micros <= kMaxCfsPeriodMicros;
}

bool onlyBlanksLeft(const char* at, const char* end) {
  return skipBlanks(at, end) == end;
}

// Exactly `word` at `at`, followed by a blank or the end.
bool takeWord(const char*& at, const char* end, const char* word) {
  const std::size_t n = std::strlen(word);
  // The length is compared first so that memcmp does not run past `end`.
  if (static_cast<std::size_t>(end - at) < n) return false;
  if (std::memcmp(at, word, n) != 0) return false;
  // "max" is taken from "max 100000" but not from "maximum". On failure `at` has not moved, so
  // parseCpuMax can try a number at the same place.
  if (at + n < end && !isBlank(at[n])) return false;
  at += n;
  return true;
}

}  // namespace

bool scanUnsigned(const char*& at, const char* end, unsigned long long& value) {
  const char* const first = at;
  unsigned long long v = 0;
  while (at < end && *at >= '0' && *at <= '9') {
    const unsigned digit = static_cast<unsigned>(*at - '0');
    // Tested before multiplying, as the product could already wrap. With v at 1844674407370955161
    // a digit 5 still fits and gives 2^64 - 1; for a digit 6 the bound drops by one and the number
    // is refused.
    if (v > (~0ULL - digit) / 10) return false;
    v = v * 10 + digit;
    ++at;
  }
  // No digit was read. `value` is written only on success, while `at` may have moved when a number
  // was too large.
  if (at == first) return false;
  value = v;
  return true;
}

bool KernelFile::open(const std::string& path, FileSystemKind kind) {
  // The old descriptor goes first: reopen() overwrites fd_ without closing it.
  close();
  path_ = path;
  kind_ = kind;
  return reopen();
}

bool KernelFile::openAt(int directory, const std::string& directoryPath,
                        const char* name, FileSystemKind kind) {
  close();
  // Set before the open, so that after a failure, or a close, a later read can open the file again
  // by its path.
  path_ = directoryPath + "/" + name;
  kind_ = kind;
  fd_ = openFileAt(directory, name, O_RDONLY, kind);
  return fd_ >= 0;
}

void KernelFile::defer(const std::string& path, FileSystemKind kind) {
  // With no descriptor left, the next read goes through reopen() and cannot return the former
  // file's text.
  close();
  path_ = path;
  kind_ = kind;
}

bool KernelFile::reopen() {
  if (path_.empty()) {
    // No system call has been made here, so errno is set by hand for callers that look at it.
    errno = ENOENT;
    return false;
  }
  fd_ = openKernelFile(path_, O_RDONLY, kind_);
  return fd_ >= 0;
}

void KernelFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the file closed, so that a second close() does nothing. The path and kind stay, which
  // lets the next read open it again.
  fd_ = -1;
}

bool KernelFile::read(const char*& begin, const char*& end) {
  // Taking the address of element 0 needs a buffer that is not empty, even when the open below
  // fails.
  if (buffer_.empty()) buffer_.resize(kInitialBuffer);
  begin = end = &buffer_[0];
  if (fd_ < 0 && !reopen()) return false;
  std::size_t size = 0;
  if (!readCapped(fd_, buffer_, kKernelFileCap, size)) return false;
  // Taken afresh, since readCapped is given the vector itself and resizing it would leave the
  // earlier pointer dangling.
  begin = &buffer_[0];
  end = begin + size;
  return true;
}

bool KernelFile::readShort(const char*& begin, const char*& end) {
  if (buffer_.empty()) buffer_.resize(kInitialBuffer);
  begin = end = &buffer_[0];
  if (fd_ < 0 && !reopen()) return false;
  ssize_t n;
  do {
    n = ::pread(fd_, &buffer_[0], buffer_.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // A full buffer cannot tell a text that just fits from a longer one, so the file is read again
  // from the start.
  if (static_cast<std::size_t>(n) == buffer_.size()) return read(begin, end);
  end = begin + n;
  return true;
}

bool parseSingleCounter(const char* begin, const char* end,
                        unsigned long long& value) {
  const char* at = skipBlanks(begin, end);
  if (!scanUnsigned(at, end, value)) return false;
  return onlyBlanksLeft(at, end);
}

bool parseCfsQuota(const char* begin, const char* end, bool& limited,
                   unsigned long long& quota) {
  const char* at = skipBlanks(begin, end);
  if (at < end && *at == '-') {
    // The kernel writes -1 for "no quota" and refuses any other negative.
    limited = false;
    // takeWord wants a blank or the end after the word, so "-10" is refused although it starts
    // with "-1".
    return takeWord(at, end, "-1") && onlyBlanksLeft(at, end);
  }
  unsigned long long v;
  if (!scanUnsigned(at, end, v) || !onlyBlanksLeft(at, end)) return false;
  if (!inQuotaRange(v)) return false;
  limited = true;
  quota = v;
  return true;
}

bool parseCfsPeriod(const char* begin, const char* end,
                    unsigned long long& period) {
  // `period` is already written when the range test refuses it; use it only on true.
  return parseSingleCounter(begin, end, period) && inPeriodRange(period);
}

bool parseCpuMax(const char* begin, const char* end, bool& limited,
                 unsigned long long& quota, unsigned long long& period) {
  const char* at = skipBlanks(begin, end);
  // "max 100000" gives no limit and a period of 100000; "50000 100000" gives a quota of 50000 in
  // that period. With "max", `quota` is left as it was.
  if (takeWord(at, end, "max")) {
    limited = false;
  } else {
    if (!scanUnsigned(at, end, quota) || !inQuotaRange(quota)) return false;
    limited = true;
  }
  const char* const gap = at;
  at = skipBlanks(at, end);
  // At least one blank must part the two values, so "max" alone and "50000x" both fail here.
  if (at == gap) return false;
  if (!scanUnsigned(at, end, period) || !inPeriodRange(period)) return false;
  return onlyBlanksLeft(at, end);
}

bool parseCpuListCount(const char* begin, const char* end, int& count) {
  const char* at = skipBlanks(begin, end);
  long long total = 0;
  bool any = false;
  while (at < end && !isBlank(*at)) {
    unsigned long long first;
    if (!scanUnsigned(at, end, first) || first >= kCpuIdLimit) return false;
    unsigned long long last = first;
    if (at < end && *at == '-') {
      ++at;
      if (!scanUnsigned(at, end, last) || last >= kCpuIdLimit) return false;
      if (last < first) return false;
    }
    // Both ends of a range count: "0-3,8,10-11" adds 4, 1 and 2 for a count of 7.
    total += static_cast<long long>(last - first) + 1;
    // Each range is within bounds, but repeated ones could add up without end. The stop at 8192
    // also keeps the total within an int.
    if (total > static_cast<long long>(kCpuIdLimit)) return false;
    any = true;
    if (at < end && *at == ',') {
      ++at;
      // A trailing comma leaves a range unfinished.
      if (at == end || isBlank(*at)) return false;
    } else if (at < end && !isBlank(*at)) {
      return false;
    }
  }
  // An empty or blank text never enters the loop, and text after the first blank is refused.
  if (!any || !onlyBlanksLeft(at, end)) return false;
  count = static_cast<int>(total);
  return true;
}

bool parseCpuStat(const char* begin, const char* end, CpuStatFields& fields) {
  // Cleared first, so a struct used for an earlier file does not carry its values into this one.
  fields.hasUsageUsec = fields.hasPeriods = fields.hasThrottled =
      fields.hasThrottledTime = false;
  fields.usageUsec = fields.nrPeriods = fields.nrThrottled =
      fields.throttledNanoseconds = 0;
  const char* at = begin;
  while (at < end) {
    const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    const char* lineEnd = nl ? static_cast<const char*>(nl) : end;
    // A last line without its newline was cut short.
    if (nl == NULL) return false;
    const char* key = at;
    const char* keyEnd = key;
    while (keyEnd < lineEnd && *keyEnd != ' ') ++keyEnd;
    if (keyEnd == key || keyEnd == lineEnd) return false;
    const char* value = keyEnd + 1;
    unsigned long long v;
    const char* p = value;
    // The number must fill the line to its end. This comes before the key is looked at, so a bad
    // value under an unused key rejects the file too.
    if (!scanUnsigned(p, lineEnd, v) || p != lineEnd) return false;
    const std::size_t keyLength = static_cast<std::size_t>(keyEnd - key);
    // Comparing lengths first makes this a match of the whole key and keeps memcmp inside it.
    if (keyLength == 10 && std::memcmp(key, "usage_usec", 10) == 0) {
      fields.hasUsageUsec = true;
      fields.usageUsec = v;
    } else if (keyLength == 10 && std::memcmp(key, "nr_periods", 10) == 0) {
      fields.hasPeriods = true;
      fields.nrPeriods = v;
    } else if (keyLength == 12 && std::memcmp(key, "nr_throttled", 12) == 0) {
      fields.hasThrottled = true;
      fields.nrThrottled = v;
    } else if (keyLength == 14 && std::memcmp(key, "throttled_usec", 14) == 0) {
      // A value past 2^64 ns is left out rather than wrapped.
      fields.hasThrottledTime = v <= ~0ULL / 1000;
      // 250 us become 250000 ns. When the flag above is false this product may have wrapped, so
      // the flag has to be read first.
      fields.throttledNanoseconds = v * 1000;
    } else if (keyLength == 14 && std::memcmp(key, "throttled_time", 14) == 0) {
      fields.hasThrottledTime = true;
      fields.throttledNanoseconds = v;
    }
    at = lineEnd + 1;
  }
  return true;
}

bool readProcessAffinity(std::vector<unsigned char>& allowed, int pid) {
  // sched_getaffinity takes 0 as the calling thread; the process id names the main thread,
  // whichever thread calls this.
  const pid_t target = pid == 0 ? ::getpid() : static_cast<pid_t>(pid);
  // Start at the glibc default and double on EINVAL, which is the kernel's
  // answer to a mask smaller than its CPU count.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == NULL) return false;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(target, size, set) == 0) {
      // One byte for each CPU number up to the size that worked, so the vector's length is the
      // mask size tried, not the number of CPUs.
      allowed.assign(static_cast<std::size_t>(cpus), 0);
      for (int i = 0; i < cpus; ++i) {
        if (CPU_ISSET_S(i, size, set)) allowed[static_cast<std::size_t>(i)] = 1;
      }
      CPU_FREE(set);
      return true;
    }
    // Saved before CPU_FREE, which may change errno.
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) return false;
  }
  return false;
}

unsigned long long monotonicNanoseconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, so the product is formed in 64 bits whatever the width of time_t.
  // 2 s and 5 ns give 2000000005.
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL +
         static_cast<unsigned long long>(ts.tv_nsec);
}

}  // namespace utilization_monitor_detail
