// run_delay.hpp: the run delay of a process's threads, the time they were
// runnable but waited for a CPU, from /proc/PID/task/TID/schedstat (its
// second field, in nanoseconds). Read from this process's own /proc, never
// through another process's root. Internal to the library: not installed.

#ifndef UTILIZATION_MONITOR_RUN_DELAY_HPP_
#define UTILIZATION_MONITOR_RUN_DELAY_HPP_

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include "cgroup_files.hpp"

namespace utilization_monitor_detail {

// "RUNTIME RUNDELAY TIMESLICES\n": the run delay. False for anything else.
bool parseSchedstat(const char* begin, const char* end,
                    unsigned long long& runDelayNanoseconds);

// What one reading saw: the run delay the process's threads gained since
// the previous reading, over threads present in both.
struct RunDelayReading {
  bool hasDelta;  // false on a first reading, or when the threads are unknown
  unsigned long long delayNanoseconds;
  unsigned long long elapsedNanoseconds;  // since the previous reading
  int threads;  // threads read this time
};

// The share of the elapsed time that `delay` is, in percent, at most 100
// (threads waiting side by side add up past the interval). False when no
// time passed.
bool runDelayPercent(unsigned long long delayNanoseconds,
                     unsigned long long elapsedNanoseconds, double& percent);

// The threads of one process, each schedstat file held open and re-read
// with one pread per sample; the task directory is listed again when the
// thread count changed or a thread ended (its read fails).
//
// Only threads seen in two readings count: a thread's counter covers its
// whole life, so the first reading of a new thread is only a start, and a
// thread that ended takes what it waited since the last reading with it.
// The figure can fall short by one interval of threads that came or went,
// never count time outside the interval. A descriptor kept open still
// names the thread it was opened for, so a thread id the kernel gives to a
// new thread reads as the old one gone and a new one seen.
//
// Bounded: one pread per thread and an fstat of the task directory per
// reading, a listing when threads came or went; at most kKeptFiles
// descriptors stay open, threads past them are opened, read and closed in
// each reading, and a process of more than kMaxThreads threads has no
// figure (hasDelta false).
class RunDelayReader {
 public:
  static const int kKeptFiles = 128;
  static const int kMaxThreads = 4096;

  // Process `pid`, 0 for this one.
  explicit RunDelayReader(int pid);
  ~RunDelayReader();

  // One reading; out.hasDelta false on the first after construction or
  // reset(), and when the process is gone or has too many threads.
  void read(RunDelayReading& out);
  // Forgets the threads and closes the task directory: the next reading
  // is a first one.
  void reset();

 private:
  RunDelayReader(const RunDelayReader&);
  RunDelayReader& operator=(const RunDelayReader&);

  struct Thread {
    int tid;
    bool hasDelay;
    unsigned long long delay;      // at the last reading
    std::unique_ptr<KernelFile> file;  // null past kKeptFiles
  };

  // The thread ids listed now, sorted; false when the directory cannot be
  // read or lists more than kMaxThreads.
  bool listThreads();
  std::string schedstatPath(int tid) const;
  bool readDelay(Thread& t, unsigned long long& delay);
  // Reads every known thread into fresh_ when the process still has just
  // those threads; false when it may have others (list them again).
  bool sameThreads();
  void merge(RunDelayReading& out);

  std::string taskDirectory_;
  DIR* directory_;
  std::vector<int> listed_;
  std::vector<Thread> threads_;  // sorted by tid
  std::vector<Thread> next_;
  std::vector<unsigned long long> fresh_;
  KernelFile scratch_;  // threads past the kept descriptors
  int keptOpen_;
  bool primed_;  // a reading to take differences from exists
  unsigned long long lastReading_;  // its monotonic time
};

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_RUN_DELAY_HPP_
