// cpu_time.hpp: CPU time over the CPUs in scope, from their /proc/stat
// rows: the steal share of a cycle and the cumulative busy and steal
// counters. Pure arithmetic over rows of ten counters; internal to the
// library: not installed.

#ifndef UTILIZATION_MONITOR_CPU_TIME_HPP_
#define UTILIZATION_MONITOR_CPU_TIME_HPP_

namespace utilization_monitor_detail {

// CPU time over the CPUs in scope, from their /proc/stat rows: this
// cycle's differences for the steal share, and the cumulative counters.
struct CpuTimeTally {
  unsigned long long stealTicks;  // this cycle, rows paired with the last
  unsigned long long totalTicks;
  unsigned long long busyTotal;   // cumulative, this cycle's rows
  unsigned long long stealTotal;
  int cpus;                       // rows in the cumulative sums
  int paired;                     // rows in the differences
  CpuTimeTally() { clear(); }
  void clear() {
    stealTicks = totalTicks = busyTotal = stealTotal = 0;
    cpus = paired = 0;
  }
  // A CPU in scope, as read this cycle.
  void addCurrent(const unsigned long long* row);
  // The same CPU's difference since the last cycle.
  void addDelta(const unsigned long long* prevRow,
                const unsigned long long* currRow);
};

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_CPU_TIME_HPP_
