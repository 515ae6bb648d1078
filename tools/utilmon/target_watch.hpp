// utilmon --pid: noticing that the watched process has exited.

#ifndef UTILMON_TARGET_WATCH_HPP_
#define UTILMON_TARGET_WATCH_HPP_

#include <pthread.h>

#include <atomic>
#include <thread>

#include "target_process.hpp"

namespace utilmon {

// Watches one process through the library's TargetProcess: a pidfd, which
// names that process and no later one with the same number, polled on a
// thread; where the kernel has no pidfd_open (before 5.3), the process's
// start time in /proc/PID/stat, looked at five times a second.
class TargetWatch {
 public:
  TargetWatch();
  ~TargetWatch();  // stops the watching thread
  TargetWatch(const TargetWatch&) = delete;
  TargetWatch& operator=(const TargetWatch&) = delete;

  // Takes hold of `pid`; false with errno set (ESRCH: no such process, or
  // one that has already exited) when it cannot.
  bool open(int pid);
  // Starts a thread that, once the process exits, sets exited() and sends
  // SIGUSR1 to `notify`. Throws std::system_error if no thread can be made.
  void start(pthread_t notify);
  // Ends the thread; safe without start(). Never throws.
  void stop();
  bool exited() const { return exited_; }

 private:
  void run(pthread_t notify);

  utilization_monitor_detail::TargetProcess target_;
  int wake_[2];  // stop() writes to wake_[1]
  std::atomic<bool> exited_;
  std::thread thread_;
};

}  // namespace utilmon

#endif  // UTILMON_TARGET_WATCH_HPP_
