// trigger_closer.hpp: closes pressure-trigger descriptors off the waiters'
// return path. Internal to the library: not installed.

#ifndef UTILIZATION_MONITOR_TRIGGER_CLOSER_HPP_
#define UTILIZATION_MONITOR_TRIGGER_CLOSER_HPP_

#include <pthread.h>

#include <vector>

namespace utilization_monitor_detail {

// The kernel destroys a trigger at the close of its descriptor and waits
// out an RCU grace period there, one cgroup trigger at a time: hundreds of
// waiters closing their own would return one after another, seconds apart.
// They hand their descriptors here instead, and one thread of the
// closer's, started when there is work and ending when there is none,
// closes them. At most one such thread; the queue holds only descriptors.
class TriggerCloser {
 public:
  TriggerCloser();
  // Waits until every descriptor handed over is closed (drain()).
  ~TriggerCloser();

  // Takes `fd` (ignored when negative) to be closed soon, or closes it
  // here when no thread can be had. Never throws. Any thread.
  void hand(int fd);
  // Returns once every descriptor handed over so far is closed and the
  // thread has ended. Never throws. Not while another thread hands over.
  void drain();

  // fork(): prepare holds the lock across the fork so that the child's
  // queue is whole; the parent lets go; the child, where the thread does
  // not exist, closes its copies of the queued descriptors itself (the
  // parent's still hold the triggers, so those closes are cheap) and
  // starts afresh.
  void prepareFork();
  void parentAfterFork();
  void childAfterFork();

 private:
  TriggerCloser(const TriggerCloser&);
  TriggerCloser& operator=(const TriggerCloser&);

  static void* run(void* self);

  pthread_mutex_t lock_;
  std::vector<int> queue_;  // guarded by lock_
  bool closing_;            // a thread takes from the queue; lock_
  bool joinable_;           // thread_ is to be joined; lock_
  pthread_t thread_;
};

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_TRIGGER_CLOSER_HPP_
