// utilization_monitor_prometheus.cpp: builds the metric families from the
// monitor's getters at collect time.

#include "utilization_monitor_prometheus.hpp"

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <string>
#include <utility>

namespace {

prometheus::MetricFamily family(const char* name, const char* help,
                                prometheus::MetricType type,
                                const prometheus::Labels& labels,
                                double value) {
  prometheus::ClientMetric metric;
  metric.label.reserve(labels.size());
  for (const auto& label : labels) {
    metric.label.push_back({label.first, label.second});
  }
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  prometheus::MetricFamily result;
  result.name = name;
  result.help = help;
  result.type = type;
  result.metric.push_back(std::move(metric));
  return result;
}

}  // namespace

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

  // Container scope's figures from one snapshot, after the flag: each is
  // left out while it has no value, as the ratios above are.
  const bool container =
      monitor_.getScope() == UtilizationMonitor::ContainerScope;
  UtilizationMonitor::ContainerFigures figures;
  if (container) figures = monitor_.getContainerFigures();

  std::vector<prometheus::MetricFamily> families;
  families.reserve(11);
  if (hasValue) {
    families.push_back(
        family("utilization_monitor_smoothed_ratio",
               "Smoothed CPU utilization of the host as a ratio from 0 to 1.",
               MetricType::Gauge, constantLabels_, smoothed / 100.0));
    families.push_back(family(
        "utilization_monitor_raw_ratio",
        "Latest CPU utilization of the host before smoothing, from 0 to 1.",
        MetricType::Gauge, constantLabels_, raw / 100.0));
  }
  // prometheus-cpp 1.0 writes a counter family's name as given, so the
  // _total suffix is part of it here.
  families.push_back(family("utilization_monitor_samples_total",
                            "Utilization samples published by the monitor.",
                            MetricType::Counter, constantLabels_,
                            static_cast<double>(samples)));
  families.push_back(family("utilization_monitor_running",
                            "Whether the monitor's sampling thread runs.",
                            MetricType::Gauge, constantLabels_,
                            monitor_.isRunning() ? 1.0 : 0.0));
  families.push_back(family("utilization_monitor_interval_seconds",
                            "Configured time between two samples.",
                            MetricType::Gauge, constantLabels_,
                            monitor_.getIntervalSeconds()));
  families.push_back(family(
      "utilization_monitor_max_mean_weight",
      "Configured weight of the busiest CPU's running mean in the blend.",
      MetricType::Gauge, constantLabels_, monitor_.getMaxMeanWeight()));
  families.push_back(
      family("utilization_monitor_history_weight",
             "Configured weight of the previous smoothed value in the average.",
             MetricType::Gauge, constantLabels_, monitor_.getHistoryWeight()));
  if (!container) return families;
  if (figures.hasLimit) {
    families.push_back(family(
        "utilization_monitor_limit_cpus",
        "CPUs the process's cgroup may use: its quota, capped by its cpuset.",
        MetricType::Gauge, constantLabels_, figures.limitCpus));
  }
  if (figures.hasSample) {
    families.push_back(family(
        "utilization_monitor_allowed_cpus",
        "Online CPUs in the process's affinity mask.", MetricType::Gauge,
        constantLabels_, static_cast<double>(figures.allowedCpus)));
  }
  if (figures.hasCgroupUsage) {
    families.push_back(family(
        "utilization_monitor_cgroup_usage_ratio",
        "CPU time of the process's cgroup against its limit, from 0 to 1 "
        "and above.",
        MetricType::Gauge, constantLabels_,
        figures.cgroupUsagePercent / 100.0));
  }
  if (figures.hasThrottled) {
    families.push_back(family(
        "utilization_monitor_cgroup_throttled_ratio",
        "Share of the cgroup's quota periods in which it was throttled.",
        MetricType::Gauge, constantLabels_, figures.throttledPercent / 100.0));
  }
  return families;
}
