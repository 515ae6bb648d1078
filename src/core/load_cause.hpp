// load_cause.hpp: the cause of a cycle's load, decided from its figures by
// the rules of UtilizationMonitor::LoadCause, and the hold that keeps a
// load swinging around a threshold from flapping. Pure arithmetic over the
// figures; internal to the library: not installed.

#ifndef UTILIZATION_MONITOR_LOAD_CAUSE_HPP_
#define UTILIZATION_MONITOR_LOAD_CAUSE_HPP_

#include "utilization_monitor.hpp"

namespace utilization_monitor_detail {

// What the rules look at, from one cycle. A has* false is a missing input.
struct CauseInputs {
  bool hasSample;
  bool hasSteal;
  double stealPercent;
  // Whether a quota is set is known (false: its file unreadable, so the
  // throttled rule cannot be judged). Always true in host scope.
  bool limitKnown;
  // Container scope with a quota on the path: the throttled rule applies,
  // and needs the throttled share and the use. False: the rule does not
  // apply (host scope, no quota).
  bool quotaBinds;
  bool hasThrottled;
  double throttledPercent;
  bool hasWait;
  double waitPercent;
  // The scope's use of what it may: container, the cgroup's usage of its
  // limit; host, the average busy share.
  bool hasUsage;
  double usagePercent;
};

// The first rule that holds, CauseUnknown where a rule must be judged
// whose inputs are missing.
UtilizationMonitor::LoadCause decideCause(
    const CauseInputs& in, const UtilizationMonitor::CauseThresholds& t);

// The published cause: a newly decided one replaces it after holding for
// `holdSamples` consecutive cycles. CauseUnknown is no verdict to keep,
// so the first cause decided after it is taken at once.
class CauseHold {
 public:
  CauseHold() { reset(); }
  void reset();
  // Folds this cycle's decision in; returns the cause to publish.
  UtilizationMonitor::LoadCause next(UtilizationMonitor::LoadCause decided,
                                     unsigned int holdSamples);
  UtilizationMonitor::LoadCause current() const { return current_; }

 private:
  UtilizationMonitor::LoadCause current_;
  UtilizationMonitor::LoadCause candidate_;
  unsigned int held_;
};

// False for a NaN or negative threshold or a hold of 0.
bool validThresholds(const UtilizationMonitor::CauseThresholds& t);

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_LOAD_CAUSE_HPP_
