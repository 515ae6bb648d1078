// pressure_trigger.hpp: a wait on the kernel's pressure trigger, woken
// early through a descriptor of the monitor's. Internal: not installed.

#ifndef UTILIZATION_MONITOR_PRESSURE_TRIGGER_HPP_
#define UTILIZATION_MONITOR_PRESSURE_TRIGGER_HPP_

#include <string>

#include "descriptor.hpp"
#include "trigger_closer.hpp"

namespace utilization_monitor_detail {

enum TriggerResult {
  TriggerFired,        // the kernel saw the stall within the window
  TriggerTimedOut,     // the timeout passed first
  TriggerWoken,        // the wake descriptor turned readable
  TriggerUnavailable,  // no trigger could be armed
  TriggerNoDescriptors  // none now: the process or system is out of them
};

// The kernel's rules for a trigger (psi_trigger_create): a window of 500 ms
// to 10 s and a stall of more than 0 up to the window, both kept as 32-bit
// microseconds, which these bounds keep far from wrapping.
const unsigned int kMinTriggerWindowMillis = 500;
const unsigned int kMaxTriggerWindowMillis = 10000;
inline bool triggerArgumentsValid(unsigned int stallMillis,
                                  unsigned int windowMillis) {
  return windowMillis >= kMinTriggerWindowMillis &&
         windowMillis <= kMaxTriggerWindowMillis && stallMillis > 0 &&
         stallMillis <= windowMillis;
}

// Arms "some <stallMicros> <windowMicros>" on a descriptor of `path` of
// its own and polls it for POLLPRI beside `wakeFd` (ignored when negative),
// up to `timeoutMillis`; `stopped(context)` (may be null), asked after each
// wake-up, ends the wait as the wake descriptor does. The descriptor goes to
// `closer` (closed here when null) before this returns. An empty path, a
// file that will not open, a trigger the kernel refuses, or a POLLERR (the
// cgroup removed) is TriggerUnavailable; an open that fails for want of a
// descriptor (EMFILE, ENFILE) is TriggerNoDescriptors. Any thread.
TriggerResult waitForPressureTrigger(const std::string& path,
                                     unsigned long long stallMicros,
                                     unsigned long long windowMicros,
                                     unsigned int timeoutMillis, int wakeFd,
                                     bool (*stopped)(void*), void* context,
                                     TriggerCloser* closer = NULL);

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
