// utilization_monitor_prometheus.hpp: a prometheus-cpp Collectable that
// exposes a UtilizationMonitor's figures and configuration as metrics.

#ifndef UTILIZATION_MONITOR_PROMETHEUS_HPP_
#define UTILIZATION_MONITOR_PROMETHEUS_HPP_

#include <prometheus/collectable.h>
#include <prometheus/labels.h>
#include <prometheus/metric_family.h>

#include <vector>

#include "utilization_monitor.hpp"

// Symbols are hidden by default; only the class is exported. CMake defines
// utilization_monitor_prometheus_EXPORTS while it builds the shared library.
#if defined(utilization_monitor_prometheus_EXPORTS)
#define UTILIZATION_MONITOR_PROMETHEUS_API \
  __attribute__((visibility("default")))
#else
#define UTILIZATION_MONITOR_PROMETHEUS_API
#endif

// Reads the monitor through its thread-safe getters on every Collect(): it
// keeps no thread and no copy of the figures, so a scrape shows the monitor
// as it is, whether its worker runs, is being started or stopped, or never
// ran. The monitor must outlive the collector.
//
//   UtilizationMonitor monitor(1, 0.5, 0.8);
//   monitor.start();
//   prometheus::Exposer exposer("127.0.0.1:10190");
//   auto collector = std::make_shared<UtilizationCollector>(monitor);
//   exposer.RegisterCollectable(collector);
//
// Families, in this order, all ratios in 0..1 (the monitor's percent / 100);
// HELP names what each measures in the monitor's scope (the host's CPUs, or
// the allowed CPUs and the cgroup of the process):
//   utilization_monitor_smoothed_ratio     gauge    smoothed figure
//   utilization_monitor_raw_ratio          gauge    latest figure before
//                                                   smoothing
//   utilization_monitor_samples_total      counter  samples published
//   utilization_monitor_running            gauge    1 while the worker runs
//   utilization_monitor_interval_seconds   gauge    configured interval
//   utilization_monitor_max_mean_weight    gauge    configured weight
//   utilization_monitor_history_weight     gauge    configured weight
//   utilization_monitor_build_info         gauge    1, labels version and
//                                                   scope (host|container)
//   utilization_monitor_average_busy_ratio gauge    mean busy share of the
//                                                   CPUs in the latest sample
//   utilization_monitor_least_busy_ratio   gauge    least busy CPU's share
//   utilization_monitor_highest_mean_ratio gauge    highest per-CPU mean
//                                                   since start()
//   utilization_monitor_cpu_pressure_some_ratio     gauge  share of the
//                                    sample's interval some task waited
//   utilization_monitor_cpu_pressure_waiting_seconds_total  counter  the
//                                    kernel's "some" total
//   utilization_monitor_cause              gauge    a state set: label cause
//                                    (idle|busy|throttled|contended|stolen),
//                                    five series, the latest cause's 1
//   utilization_monitor_cpu_wait_ratio     gauge    share of the interval
//                                    runnable tasks waited for a CPU
//   utilization_monitor_cpu_steal_ratio    gauge    share of the CPUs' time
//                                    the hypervisor took
//   utilization_monitor_cpu_busy_seconds_total   counter  busy CPU-seconds
//                                    of the CPUs in scope
//   utilization_monitor_cpu_steal_seconds_total  counter  stolen ones
//   utilization_monitor_cpus               gauge    CPUs those counters
//                                    cover (rate(busy) / cpus: busy share)
// The two ratio families are left out until the monitor has published its
// first sample, so that "no value yet" never reads as an idle machine; each
// of the others is left out while its source has no value (no sample yet,
// no pressure file, psi off; the cause while it is unknown).
//
// A monitor in container scope adds, each only while it has a value:
//   utilization_monitor_cpu_pressure_full_ratio  gauge  share of the sample's
//                                    interval every non-idle task waited
//   utilization_monitor_cpu_pressure_stalled_seconds_total  counter  the
//                                    cgroup's "full" total
//   utilization_monitor_limit_cpus              gauge  CPU limit (quota,
//                                                      capped by cpuset)
//   utilization_monitor_allowed_cpus            gauge  CPUs of the affinity
//                                                      mask
//   utilization_monitor_cgroup_usage_ratio      gauge  cgroup CPU time /
//                                                      limit (may pass 1)
//   utilization_monitor_cgroup_throttled_ratio  gauge  throttled share of
//                                                      quota periods
//   utilization_monitor_cgroup_cpu_usage_seconds_total     counter
//   utilization_monitor_cgroup_throttled_seconds_total     counter
//   utilization_monitor_cgroup_periods_total               counter
//   utilization_monitor_cgroup_throttled_periods_total     counter
class UTILIZATION_MONITOR_PROMETHEUS_API UtilizationCollector
    : public prometheus::Collectable {
 public:
  // Keeps a reference to `monitor` and the labels to put on every sample
  // (e.g. {{"service", "api"}}). Label names are not checked here: pass
  // valid Prometheus label names. Does not start the monitor. Any thread;
  // throws only std::bad_alloc.
  explicit UtilizationCollector(UtilizationMonitor& monitor,
                                prometheus::Labels constantLabels = {});

  // One consistent snapshot per call of each group: both ratios come from a
  // single read of the monitor's figures, the load, container and cause
  // figures together from another, the kernel counters from a third. A
  // constant label named version or scope gives way to build_info's own,
  // one named cause to the state set's. Any thread, any
  // number at once, also while the monitor is started or stopped. Throws
  // only std::bad_alloc.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  UtilizationMonitor& monitor_;
  prometheus::Labels constantLabels_;
};

#endif  // UTILIZATION_MONITOR_PROMETHEUS_HPP_
