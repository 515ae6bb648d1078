// load_cause.cpp: the cause rules and their hold.

#include "load_cause.hpp"

#include <cmath>

namespace utilization_monitor_detail {

typedef UtilizationMonitor M;

M::LoadCause decideCause(const CauseInputs&, const M::CauseThresholds&) {
  return M::CauseUnknown;
}

void CauseHold::reset() {
  current_ = candidate_ = M::CauseUnknown;
  held_ = 0;
}

M::LoadCause CauseHold::next(M::LoadCause, unsigned int) { return current_; }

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
