// target_process.hpp: another process held by identity rather than by
// number, so that a pid the kernel hands on to a later process is never
// taken for the one it named. Internal to the library: not installed.

#ifndef UTILIZATION_MONITOR_TARGET_PROCESS_HPP_
#define UTILIZATION_MONITOR_TARGET_PROCESS_HPP_

namespace utilization_monitor_detail {

// The state letter and the start time (clock ticks after boot) of
// /proc/PID/stat; false when there is no such process.
bool readProcessStat(int pid, char& state, unsigned long long& startTime);

// A pidfd names one process and no later one with its number. Where the
// kernel has none (before 5.3, a seccomp filter, a thread's id) the start
// time in /proc/PID/stat, which a successor cannot share unless it starts
// within the same clock tick, stands in.
class TargetProcess {
 public:
  TargetProcess() : pid_(0), pidfd_(-1), startTime_(0), held_(false) {}
  ~TargetProcess();

  // Takes hold of process `pid` (> 0). False, with errno ESRCH, when there
  // is no such process or it has already exited (a zombie); nothing is
  // held then, and gone() stays true.
  bool open(int pid);
  // True unless the process held is still there: once it has exited (a
  // zombie has), and when none was ever held. Any thread.
  bool gone() const;
  // Readable (POLLIN) once the process exits; -1 when the start time is
  // what tells.
  int pidfd() const { return pidfd_; }
  // Hands what this holds to `other`, which lets go of its own first.
  void moveTo(TargetProcess& other);

 private:
  TargetProcess(const TargetProcess&);
  TargetProcess& operator=(const TargetProcess&);
  void close();

  int pid_;
  int pidfd_;
  unsigned long long startTime_;
  bool held_;
};

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_TARGET_PROCESS_HPP_
