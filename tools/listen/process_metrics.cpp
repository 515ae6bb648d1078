/*
 * Turns one ProcessReading into Prometheus metric families, each holding a single sample without
 * labels. processFamilies() tests the reading's flags and has family() build each entry; nothing
 * is kept between calls.
 */
#include "process_metrics.hpp"

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <utility>

namespace utilmon {

namespace {

// The type picks the member that receives the value, and must match result.type: a serializer
// reads the member the type names, so a mismatch would serve 0. Any type but Counter is filled in
// as a gauge.
prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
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

std::vector<prometheus::MetricFamily> processFamilies(const ProcessReading& reading) {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  if (reading.hasStat) {
    families.push_back(family("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.",
                              MetricType::Counter, reading.cpuSeconds));
  }
  if (reading.hasOpenFds) {
    families.push_back(family("process_open_fds", "Number of open file descriptors.",
                              MetricType::Gauge, reading.openFds));
  }
  // An "unlimited" limit arrives here as +Inf and is passed on as it is.
  if (reading.hasMaxFds) {
    families.push_back(family("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, reading.maxFds));
  }
  // hasStat is tested a second time to keep the descriptor families between CPU and memory.
  if (reading.hasStat) {
    families.push_back(family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              MetricType::Gauge, reading.virtualBytes));
    families.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::Gauge, reading.residentBytes));
  }
  // Has its own flag because it also needs btime: with stat read but no btime, CPU and memory are
  // served without it.
  if (reading.hasStartTime) {
    families.push_back(family("process_start_time_seconds",
                              "Start time of the process since unix epoch in seconds.",
                              MetricType::Gauge, reading.startTimeSeconds));
  }
  return families;
}

}  // namespace utilmon
