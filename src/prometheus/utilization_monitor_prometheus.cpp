// utilization_monitor_prometheus.cpp: builds the metric families from the
// monitor's getters at collect time.

#include "utilization_monitor_prometheus.hpp"

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <string>
#include <utility>

namespace {

prometheus::ClientMetric metric(prometheus::MetricType type,
                                const prometheus::Labels& labels,
                                double value) {
  prometheus::ClientMetric result;
  result.label.reserve(labels.size());
  for (const auto& label : labels) {
    result.label.push_back({label.first, label.second});
  }
  if (type == prometheus::MetricType::Counter) {
    result.counter.value = value;
  } else {
    result.gauge.value = value;
  }
  return result;
}

prometheus::MetricFamily family(const char* name, const char* help,
                                prometheus::MetricType type,
                                const prometheus::Labels& labels,
                                double value) {
  prometheus::MetricFamily result;
  result.name = name;
  result.help = help;
  result.type = type;
  result.metric.push_back(metric(type, labels, value));
  return result;
}

// The causes a sample can have, in the enum's order; "unknown" has no
// series: a scrape leaves the family out instead.
const UtilizationMonitor::LoadCause kCauses[] = {
    UtilizationMonitor::CauseIdle, UtilizationMonitor::CauseBusy,
    UtilizationMonitor::CauseThrottled, UtilizationMonitor::CauseContended,
    UtilizationMonitor::CauseStolen};

// A state set: one series a cause, the current one 1, the others 0, so
// that a query for one cause sees 0 rather than nothing when another holds.
prometheus::MetricFamily causeFamily(const char* help,
                                     const prometheus::Labels& labels,
                                     UtilizationMonitor::LoadCause cause) {
  prometheus::MetricFamily result;
  result.name = "utilization_monitor_cause";
  result.help = help;
  result.type = prometheus::MetricType::Gauge;
  for (UtilizationMonitor::LoadCause each : kCauses) {
    // A constant label named cause gives way, as build_info's do.
    prometheus::Labels own = labels;
    own["cause"] = UtilizationMonitor::causeName(each);
    result.metric.push_back(
        metric(prometheus::MetricType::Gauge, own, each == cause ? 1.0 : 0.0));
  }
  return result;
}

// The HELP texts whose words depend on the scope: the host's CPUs and
// tasks, or the allowed CPUs and the cgroup of the process.
struct HelpTexts {
  const char* smoothed;
  const char* raw;
  const char* averageBusy;
  const char* leastBusy;
  const char* highestMean;
  const char* pressureSome;
  const char* pressureWaiting;
  const char* cause;
  const char* waitShare;
  const char* stealShare;
  const char* busySeconds;
  const char* stealSeconds;
  const char* cpus;
};

const HelpTexts kHostHelp = {
    "Smoothed blend of the least busy CPU's share and the highest per-CPU "
    "mean since start, over the host's CPUs, from 0 to 1.",
    "Latest blend of the least busy CPU's share and the highest per-CPU "
    "mean since start, over the host's CPUs, before smoothing, from 0 to 1.",
    "Mean busy share of the host's CPUs in the latest sample, from 0 to 1.",
    "Busy share of the least busy of the host's CPUs in the latest sample, "
    "from 0 to 1.",
    "Highest running mean since start of one of the host's CPUs, from 0 "
    "to 1.",
    "Share of the latest sample's interval in which some task of the host "
    "waited for a CPU, from 0 to 1.",
    "Time in which some task of the host waited for a CPU, from "
    "/proc/pressure/cpu.",
    "Why the host's CPUs are as busy as they are in the latest sample: 1 "
    "for the cause that holds, 0 for the others.",
    "Share of the latest sample's interval in which runnable tasks of the "
    "host waited for a CPU, from /proc/pressure/cpu, from 0 to 1.",
    "Share of the host's CPU time that the hypervisor took in the latest "
    "sample, from /proc/stat's steal column, from 0 to 1.",
    "CPU time the host's CPUs spent busy (everything but idle), from "
    "/proc/stat.",
    "CPU time the hypervisor took from the host's CPUs, from /proc/stat.",
    "CPUs of the host that the busy and steal counters cover.",
};

const HelpTexts kContainerHelp = {
    "Smoothed larger of the process's cgroup usage against its limit and "
    "the blend over the process's allowed CPUs, from 0 to 1.",
    "Latest larger of the process's cgroup usage against its limit and the "
    "blend over the process's allowed CPUs, before smoothing, from 0 to 1.",
    "Mean busy share of the process's allowed CPUs in the latest sample, "
    "from 0 to 1.",
    "Busy share of the least busy of the process's allowed CPUs in the "
    "latest sample, from 0 to 1.",
    "Highest running mean since start of one of the process's allowed CPUs, "
    "from 0 to 1.",
    "Share of the latest sample's interval in which some task of the "
    "process's cgroup waited for a CPU, from 0 to 1.",
    "Time in which some task of the process's cgroup waited for a CPU, from "
    "its cpu.pressure.",
    "Why the process's cgroup and allowed CPUs are as busy as they are in "
    "the latest sample: 1 for the cause that holds, 0 for the others.",
    "Share of the latest sample's interval in which runnable tasks of the "
    "process waited for a CPU, from its cgroup's cpu.pressure or its "
    "threads' run delay, from 0 to 1.",
    "Share of the process's allowed CPUs' time that the hypervisor took in "
    "the latest sample, from /proc/stat's steal column, from 0 to 1.",
    "CPU time the process's allowed CPUs spent busy (everything but idle), "
    "from /proc/stat.",
    "CPU time the hypervisor took from the process's allowed CPUs, from "
    "/proc/stat.",
    "CPUs of the process's affinity mask that the busy and steal counters "
    "cover.",
};

}  // namespace

// Does not start the monitor: one that is not running is still collected, with
// utilization_monitor_running at 0.
UtilizationCollector::UtilizationCollector(UtilizationMonitor& monitor,
                                           prometheus::Labels constantLabels)
    : monitor_(monitor), constantLabels_(std::move(constantLabels)) {}

std::vector<prometheus::MetricFamily> UtilizationCollector::Collect() const {
  using prometheus::MetricType;
  // The flag first: once set it stays set, so the figures read after it are
  // a real sample, and the count read last covers at least that sample.
  const bool hasValue = monitor_.hasEwmaUtilization();
  double smoothed = 0.0;
  double raw = 0.0;
  monitor_.getEwmaFigures(smoothed, raw);
  const unsigned long long samples = monitor_.getEwmaSampleCount();

  // Each getter below is one snapshot of its own figures; each figure is
  // left out while it has no value, as the ratios above are.
  const bool container =
      monitor_.getScope() == UtilizationMonitor::ContainerScope;
  // The load, container and cause figures from one cycle, so that a cause
  // and the figures it was judged on always come in the same scrape.
  UtilizationMonitor::LoadFigures load;
  UtilizationMonitor::ContainerFigures figures;
  UtilizationMonitor::CauseFigures cause;
  monitor_.getSampleFigures(load, figures, cause);
  const UtilizationMonitor::KernelCounters counters =
      monitor_.getKernelCounters();

  // What "the CPUs" and "the tasks" are in the scope in use, so that each
  // HELP says what its figure measures here.
  const HelpTexts& help = container ? kContainerHelp : kHostHelp;
  const prometheus::Labels& labels = constantLabels_;

  std::vector<prometheus::MetricFamily> families;
  families.reserve(30);
  if (hasValue) {
    families.push_back(family("utilization_monitor_smoothed_ratio",
                              help.smoothed, MetricType::Gauge, labels,
                              smoothed / 100.0));
    families.push_back(family("utilization_monitor_raw_ratio", help.raw,
                              MetricType::Gauge, labels, raw / 100.0));
  }
  // prometheus-cpp 1.0 writes a counter family's name as given, so the
  // _total suffix is part of it here.
  families.push_back(family("utilization_monitor_samples_total",
                            "Utilization samples published by the monitor.",
                            MetricType::Counter, labels,
                            static_cast<double>(samples)));
  families.push_back(family("utilization_monitor_running",
                            "Whether the monitor's sampling thread runs.",
                            MetricType::Gauge, labels,
                            monitor_.isRunning() ? 1.0 : 0.0));
  families.push_back(family("utilization_monitor_interval_seconds",
                            "Configured time between two samples.",
                            MetricType::Gauge, labels,
                            monitor_.getIntervalSeconds()));
  families.push_back(family(
      "utilization_monitor_max_mean_weight",
      "Configured weight of the busiest CPU's running mean in the blend.",
      MetricType::Gauge, labels, monitor_.getMaxMeanWeight()));
  families.push_back(
      family("utilization_monitor_history_weight",
             "Configured weight of the previous smoothed value in the average.",
             MetricType::Gauge, labels, monitor_.getHistoryWeight()));
  // Its own two labels win over constant labels of the same name, which
  // would otherwise make the sample invalid.
  prometheus::Labels build = labels;
  build["version"] = UTILIZATION_MONITOR_BUILD_VERSION;
  build["scope"] = container ? "container" : "host";
  families.push_back(family(
      "utilization_monitor_build_info",
      "The library version that answers and the scope its figures measure.",
      MetricType::Gauge, build, 1.0));

  if (load.hasSample) {
    families.push_back(family("utilization_monitor_average_busy_ratio",
                              help.averageBusy, MetricType::Gauge, labels,
                              load.averageBusyPercent / 100.0));
    families.push_back(family("utilization_monitor_least_busy_ratio",
                              help.leastBusy, MetricType::Gauge, labels,
                              load.leastBusyPercent / 100.0));
    families.push_back(family("utilization_monitor_highest_mean_ratio",
                              help.highestMean, MetricType::Gauge, labels,
                              load.highestMeanPercent / 100.0));
  }
  if (load.hasPressureSome) {
    families.push_back(family("utilization_monitor_cpu_pressure_some_ratio",
                              help.pressureSome, MetricType::Gauge, labels,
                              load.pressureSomePercent / 100.0));
  }
  // The kernel's system-wide "full" line means nothing for CPUs: container
  // scope only, whatever the monitor reports.
  if (container && load.hasPressureFull) {
    families.push_back(family(
        "utilization_monitor_cpu_pressure_full_ratio",
        "Share of the latest sample's interval in which every non-idle task "
        "of the process's cgroup waited for a CPU, from 0 to 1.",
        MetricType::Gauge, labels, load.pressureFullPercent / 100.0));
  }
  if (counters.hasPressureSome) {
    families.push_back(
        family("utilization_monitor_cpu_pressure_waiting_seconds_total",
               help.pressureWaiting, MetricType::Counter, labels,
               counters.pressureSomeSeconds));
  }
  if (container && counters.hasPressureFull) {
    families.push_back(family(
        "utilization_monitor_cpu_pressure_stalled_seconds_total",
        "Time in which every non-idle task of the process's cgroup waited "
        "for a CPU, from its cpu.pressure.",
        MetricType::Counter, labels, counters.pressureFullSeconds));
  }
  if (cause.hasSample && cause.cause != UtilizationMonitor::CauseUnknown) {
    families.push_back(causeFamily(help.cause, labels, cause.cause));
  }
  if (cause.hasWaitShare) {
    families.push_back(family("utilization_monitor_cpu_wait_ratio",
                              help.waitShare, MetricType::Gauge, labels,
                              cause.waitPercent / 100.0));
  }
  if (cause.hasStealShare) {
    families.push_back(family("utilization_monitor_cpu_steal_ratio",
                              help.stealShare, MetricType::Gauge, labels,
                              cause.stealPercent / 100.0));
  }
  // rate() of busy seconds over cpus is the average busy share over any
  // window, where the gauges above show one interval in a scrape's many.
  if (cause.hasSample) {
    families.push_back(family("utilization_monitor_cpu_busy_seconds_total",
                              help.busySeconds, MetricType::Counter, labels,
                              cause.busySeconds));
    families.push_back(family("utilization_monitor_cpu_steal_seconds_total",
                              help.stealSeconds, MetricType::Counter, labels,
                              cause.stealSeconds));
    families.push_back(family("utilization_monitor_cpus", help.cpus,
                              MetricType::Gauge, labels,
                              static_cast<double>(cause.cpusInScope)));
  }
  if (!container) return families;
  if (figures.hasLimit) {
    families.push_back(family(
        "utilization_monitor_limit_cpus",
        "CPUs the process's cgroup may use: its quota, capped by its cpuset.",
        MetricType::Gauge, labels, figures.limitCpus));
  }
  if (figures.hasSample) {
    families.push_back(family("utilization_monitor_allowed_cpus",
                              "Online CPUs in the process's affinity mask.",
                              MetricType::Gauge, labels,
                              static_cast<double>(figures.allowedCpus)));
  }
  if (figures.hasCgroupUsage) {
    families.push_back(family(
        "utilization_monitor_cgroup_usage_ratio",
        "CPU time of the process's cgroup against its limit, from 0 to 1 "
        "and above.",
        MetricType::Gauge, labels, figures.cgroupUsagePercent / 100.0));
  }
  if (figures.hasThrottled) {
    families.push_back(
        family("utilization_monitor_cgroup_throttled_ratio",
               "Share of the cgroup's quota periods in which it was throttled.",
               MetricType::Gauge, labels, figures.throttledPercent / 100.0));
  }
  if (counters.hasCgroupUsage) {
    families.push_back(
        family("utilization_monitor_cgroup_cpu_usage_seconds_total",
               "CPU time used by the tasks of the process's cgroup.",
               MetricType::Counter, labels, counters.cgroupUsageSeconds));
  }
  // The period counts come from the same file as the throttled time.
  if (counters.hasThrottled) {
    families.push_back(family(
        "utilization_monitor_cgroup_throttled_seconds_total",
        "Time for which the quota of the process's cgroup held its tasks "
        "back.",
        MetricType::Counter, labels, counters.throttledSeconds));
    families.push_back(family(
        "utilization_monitor_cgroup_periods_total",
        "Quota periods in which the process's cgroup had runnable tasks.",
        MetricType::Counter, labels, static_cast<double>(counters.periods)));
    families.push_back(
        family("utilization_monitor_cgroup_throttled_periods_total",
               "Quota periods in which the process's cgroup was throttled.",
               MetricType::Counter, labels,
               static_cast<double>(counters.throttledPeriods)));
  }
  return families;
}
