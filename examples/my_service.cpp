// my_service: a host of the library. Samples every second and prints both
// figures for each of the first three samples.
#include <cstdio>

#include "utilization_monitor.hpp"

int main() {
  UtilizationMonitor monitor(1, 0.5, 0.8);  // every second; blend and smoothing weights
  monitor.start();
  // From any thread, at any time:
  if (monitor.hasEwmaUtilization()) {
    double smoothed, raw;
    monitor.getEwmaFigures(smoothed, raw);  // both from the same sample
  }
  // Or block until each new sample, without polling:
  unsigned long long seen = 0;
  while (seen < 3 && monitor.waitForNewSample(seen, 5000)) {
    seen = monitor.getEwmaSampleCount();
    double smoothed, raw;
    monitor.getEwmaFigures(smoothed, raw);
    std::printf("smoothed %6.2f%%  raw %6.2f%%\n", smoothed, raw);
  }
  monitor.stop();
  return seen >= 3 ? 0 : 1;  // fewer: /proc/stat could not be read
}
