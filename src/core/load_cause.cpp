// load_cause.cpp: the cause rules and their hold.

#include "load_cause.hpp"

#include <cmath>

namespace utilization_monitor_detail {

typedef UtilizationMonitor M;

M::LoadCause decideCause(const CauseInputs& in, const M::CauseThresholds& t) {
  // Each rule is judged only if none before it held; one whose inputs are
  // missing leaves the verdict unknown, since it might have held.
  if (!in.hasSample || !in.hasSteal) return M::CauseUnknown;
  if (in.stealPercent >= t.stealPercent) return M::CauseStolen;

  bool throttling = false;
  if (!in.limitKnown) return M::CauseUnknown;
  if (in.quotaBinds) {
    if (!in.hasThrottled) return M::CauseUnknown;
    throttling = in.throttledPercent >= t.throttledPercent;
    if (throttling) {
      if (!in.hasUsage) return M::CauseUnknown;
      if (in.usagePercent >= t.throttledUsagePercent) return M::CauseThrottled;
    }
  }

  // A throttled cgroup's tasks count as waiting: a wait that throttling
  // explains is no contention (nor is an idle child's under a throttled
  // parent).
  if (!in.hasWait) return M::CauseUnknown;
  if (in.waitPercent >= t.waitPercent && !throttling) return M::CauseContended;

  if (!in.hasUsage) return M::CauseUnknown;
  if (in.usagePercent >= t.busyPercent) return M::CauseBusy;
  return M::CauseIdle;
}

void CauseHold::reset() {
  current_ = candidate_ = M::CauseUnknown;
  held_ = 0;
}

M::LoadCause CauseHold::next(M::LoadCause decided, unsigned int holdSamples) {
  if (decided == current_) {
    held_ = 0;
    return current_;
  }
  if (current_ == M::CauseUnknown || holdSamples <= 1) {
    current_ = decided;
    held_ = 0;
    return current_;
  }
  if (held_ > 0 && decided == candidate_) {
    ++held_;
  } else {
    candidate_ = decided;
    held_ = 1;
  }
  if (held_ >= holdSamples) {
    current_ = decided;
    held_ = 0;
  }
  return current_;
}

bool validThresholds(const M::CauseThresholds& t) {
  const double values[] = {t.stealPercent, t.throttledPercent,
                           t.throttledUsagePercent, t.waitPercent,
                           t.busyPercent};
  for (unsigned i = 0; i < sizeof values / sizeof values[0]; ++i) {
    if (std::isnan(values[i]) || values[i] < 0.0) return false;
  }
  return t.holdSamples >= 1;
}

}  // namespace utilization_monitor_detail
