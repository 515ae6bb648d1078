// A host program built against an installed copy of the library: starts a
// monitor and prints the first live figures.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "utilization_monitor.hpp"

int main() {
  UtilizationMonitor monitor(1, 0.5, 0.8);
  monitor.start();
  // Generous: the first value comes one interval after start().
  for (int i = 0; i < 300 && !monitor.hasEwmaUtilization(); ++i) {
    if (!monitor.isRunning()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double smoothed = -1.0, raw = -1.0;
  monitor.getEwmaFigures(smoothed, raw);
  const bool ok = monitor.hasEwmaUtilization() && std::isfinite(smoothed) &&
                  std::isfinite(raw) && smoothed >= 0.0 && smoothed <= 100.0 &&
                  raw >= 0.0 && raw <= 100.0;
  monitor.stop();
  std::printf("smoothed %.2f raw %.2f\n", smoothed, raw);
  return ok ? 0 : 1;
}
