// pressure_trigger.hpp: a wait on the kernel's pressure trigger, woken
// early through a descriptor of the monitor's. Internal: not installed.

#ifndef UTILIZATION_MONITOR_PRESSURE_TRIGGER_HPP_
#define UTILIZATION_MONITOR_PRESSURE_TRIGGER_HPP_

#include <string>

#include "descriptor.hpp"

namespace utilization_monitor_detail {

enum TriggerResult {
  TriggerFired,       // the kernel saw the stall within the window
  TriggerTimedOut,    // the timeout passed first
  TriggerWoken,       // the wake descriptor turned readable
  TriggerUnavailable  // no trigger could be armed
};

// Arms "some <stallMicros> <windowMicros>" on a descriptor of `path` of
// its own and polls it for POLLPRI beside `wakeFd` (ignored when negative),
// up to `timeoutMillis`; `stopped(context)` (may be null), asked after each
// wake-up, ends the wait as the wake descriptor does. The descriptor is closed
// before this returns. An empty path, a file that will not open, a trigger the
// kernel refuses, or a POLLERR (the cgroup removed) is TriggerUnavailable. Any
// thread.
TriggerResult waitForPressureTrigger(const std::string& path,
                                     unsigned long long stallMicros,
                                     unsigned long long windowMicros,
                                     unsigned int timeoutMillis, int wakeFd,
                                     bool (*stopped)(void*), void* context);

// An eventfd that stays readable once signalled, until cleared: wakes
// every poll on it at once. Creation may fail (descriptors exhausted);
// fd() is then -1, and waiters fall back to slicing their waits.
class WakeSignal {
 public:
  WakeSignal();
  int fd() const { return fd_.get(); }
  void signal();
  void clear();

 private:
  Descriptor fd_;
};

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_PRESSURE_TRIGGER_HPP_
