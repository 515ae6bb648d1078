// A host program built against an installed copy of the collector: waits for
// the first live sample and prints one scrape.

#include <prometheus/text_serializer.h>

#include <cstdio>
#include <string>

#include "utilization_monitor.hpp"
#include "utilization_monitor_prometheus.hpp"

int main() {
  UtilizationMonitor monitor(1, 0.5, 0.8);
  const UtilizationCollector collector(monitor, {{"consumer", "installed"}});
  monitor.start();
  // Generous: the first value comes one interval after start().
  const bool sampled = monitor.waitForNewSample(0, 30000);
  const std::string text =
      prometheus::TextSerializer().Serialize(collector.Collect());
  monitor.stop();
  std::fputs(text.c_str(), stdout);
  const bool ok =
      sampled && text.find(
                     "utilization_monitor_smoothed_ratio{consumer=\""
                     "installed\"} ") != std::string::npos;
  return ok ? 0 : 1;
}
