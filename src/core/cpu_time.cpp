// cpu_time.cpp: the steal share and CPU-time counters over rows.

#include "cpu_time.hpp"

namespace utilization_monitor_detail {

void CpuTimeTally::addCurrent(const unsigned long long* row) {
  // As the busy share counts: every column to steal but idle.
  busyTotal += row[0] + row[1] + row[2] + row[4] + row[5] + row[6] + row[7];
  stealTotal += row[7];
  ++cpus;
}

void CpuTimeTally::addDelta(const unsigned long long* prevRow,
                            const unsigned long long* currRow) {
  // A counter that went backwards (steal does, on some hypervisors)
  // advanced by nothing, as in the busy share.
  ++paired;
  for (int i = 0; i < 8; ++i) {
    if (currRow[i] >= prevRow[i]) {
      const unsigned long long d = currRow[i] - prevRow[i];
      totalTicks += d;
      if (i == 7) stealTicks += d;
    }
  }
}

}  // namespace utilization_monitor_detail
