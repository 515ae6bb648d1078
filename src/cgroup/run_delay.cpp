// run_delay.cpp: reading the run delay of a process's threads from procfs.

#include "run_delay.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace utilization_monitor_detail {

namespace {

// A directory entry of /proc/PID/task: a thread id, digits only.
bool threadIdOf(const char* name, int& tid) {
  if (*name < '1' || *name > '9') return false;
  long v = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > 0x7fffffffL) return false;
  }
  tid = static_cast<int>(v);
  return true;
}

}  // namespace

bool parseSchedstat(const char* begin, const char* end,
                    unsigned long long& runDelayNanoseconds) {
  const char* at = begin;
  unsigned long long runtime, delay, slices;
  if (!scanUnsigned(at, end, runtime)) return false;
  if (at == end || *at != ' ') return false;
  ++at;
  if (!scanUnsigned(at, end, delay)) return false;
  if (at == end || *at != ' ') return false;
  ++at;
  if (!scanUnsigned(at, end, slices)) return false;
  if (at == end || *at != '\n' || at + 1 != end) return false;
  runDelayNanoseconds = delay;
  return true;
}

bool runDelayPercent(unsigned long long delayNanoseconds,
                     unsigned long long elapsedNanoseconds, double& percent) {
  if (elapsedNanoseconds == 0) return false;
  const double share = 100.0 * static_cast<double>(delayNanoseconds) /
                       static_cast<double>(elapsedNanoseconds);
  percent = share > 100.0 ? 100.0 : share;
  return true;
}

RunDelayReader::RunDelayReader(int pid)
    : directory_(NULL), keptOpen_(0), primed_(false), lastReading_(0) {
  char buffer[32];
  if (pid == 0) {
    taskDirectory_ = "/proc/self/task";
  } else {
    std::snprintf(buffer, sizeof buffer, "/proc/%d/task", pid);
    taskDirectory_ = buffer;
  }
}

RunDelayReader::~RunDelayReader() {
  if (directory_ != NULL) ::closedir(directory_);
}

void RunDelayReader::reset() {
  // Opened again on the next reading: "/proc/self" named this process when
  // it was opened, which a child of fork() is not.
  if (directory_ != NULL) ::closedir(directory_);
  directory_ = NULL;
  threads_.clear();
  next_.clear();
  keptOpen_ = 0;
  primed_ = false;
}

bool RunDelayReader::listThreads() {
  listed_.clear();
  if (directory_ == NULL) {
    directory_ = ::opendir(taskDirectory_.c_str());
    if (directory_ == NULL) return false;
  } else {
    // procfs lists the threads afresh from the start.
    ::rewinddir(directory_);
  }
  while (const struct dirent* entry = ::readdir(directory_)) {
    int tid;
    if (!threadIdOf(entry->d_name, tid)) continue;
    if (listed_.size() >= static_cast<std::size_t>(kMaxThreads)) return false;
    listed_.push_back(tid);
  }
  if (listed_.empty()) {
    // The process is gone: a directory opened again finds a new one of
    // the same pid, if any, rather than this empty one.
    ::closedir(directory_);
    directory_ = NULL;
    return false;
  }
  std::sort(listed_.begin(), listed_.end());
  return true;
}

std::string RunDelayReader::schedstatPath(int tid) const {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "/%d/schedstat", tid);
  return taskDirectory_ + buffer;
}

bool RunDelayReader::readDelay(Thread& t, unsigned long long& delay) {
  const char* begin;
  const char* end;
  if (t.file) {
    return t.file->readShort(begin, end) && parseSchedstat(begin, end, delay);
  }
  if (!scratch_.open(schedstatPath(t.tid))) return false;
  const bool ok =
      scratch_.readShort(begin, end) && parseSchedstat(begin, end, delay);
  scratch_.close();
  return ok;
}

bool RunDelayReader::sameThreads() {
  if (!primed_ || directory_ == NULL) return false;
  // procfs gives the task directory two links and one per thread: a count
  // that stands still, with no thread gone (a read of it failing), is the
  // same threads. A listing costs as much as reading thirty threads.
  struct stat st;
  if (::fstat(::dirfd(directory_), &st) != 0 || st.st_nlink < 2) return false;
  if (st.st_nlink - 2 != threads_.size()) return false;
  fresh_.resize(threads_.size());
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (!readDelay(threads_[i], fresh_[i])) return false;
  }
  return true;
}

void RunDelayReader::read(RunDelayReading& out) {
  out.hasDelta = false;
  out.delayNanoseconds = out.elapsedNanoseconds = 0;
  out.threads = 0;
  if (sameThreads()) {
    const unsigned long long now = monotonicNanoseconds();
    unsigned long long delta = 0;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      Thread& t = threads_[i];
      if (fresh_[i] >= t.delay) delta += fresh_[i] - t.delay;
      t.delay = fresh_[i];
    }
    out.threads = static_cast<int>(threads_.size());
    out.hasDelta = true;
    out.delayNanoseconds = delta;
    out.elapsedNanoseconds = now > lastReading_ ? now - lastReading_ : 0;
    lastReading_ = now;
    return;
  }
  // Threads came or went: list them again, keeping what is known of those
  // still there (a thread read above and not yet taken in is read again).
  if (!listThreads()) {
    reset();
    return;
  }
  const unsigned long long now = monotonicNanoseconds();
  try {
    merge(out);
    if (out.hasDelta) {
      out.elapsedNanoseconds = now > lastReading_ ? now - lastReading_ : 0;
    }
    lastReading_ = now;
  } catch (...) {
    // Out of memory half-way: start over rather than from a half-merged list.
    reset();
    throw;
  }
}

void RunDelayReader::merge(RunDelayReading& out) {
  // Both lists are sorted by tid: one merge keeps the threads still
  // listed, drops those gone and adds the new ones.
  next_.clear();
  next_.reserve(listed_.size());
  std::size_t j = 0;
  unsigned long long delta = 0;
  for (std::size_t i = 0; i < listed_.size(); ++i) {
    const int tid = listed_[i];
    while (j < threads_.size() && threads_[j].tid < tid) {
      if (threads_[j].file) --keptOpen_;
      ++j;
    }
    Thread t;
    if (j < threads_.size() && threads_[j].tid == tid) {
      t = std::move(threads_[j]);
      ++j;
    } else {
      t.tid = tid;
      t.hasDelay = false;
      t.delay = 0;
      if (keptOpen_ < kKeptFiles) {
        t.file.reset(new KernelFile);
        if (t.file->open(schedstatPath(tid))) {
          ++keptOpen_;
        } else {
          // Gone between the listing and the open.
          continue;
        }
      }
    }
    unsigned long long delay;
    if (!readDelay(t, delay)) {
      // Ended since the listing (its kept descriptor reads ESRCH).
      if (t.file) --keptOpen_;
      continue;
    }
    if (t.hasDelay && delay >= t.delay) delta += delay - t.delay;
    t.delay = delay;
    t.hasDelay = true;
    next_.push_back(std::move(t));
  }
  for (; j < threads_.size(); ++j) {
    if (threads_[j].file) --keptOpen_;
  }
  threads_.swap(next_);
  next_.clear();

  out.threads = static_cast<int>(threads_.size());
  out.hasDelta = primed_;
  out.delayNanoseconds = delta;
  primed_ = true;
}

}  // namespace utilization_monitor_detail
