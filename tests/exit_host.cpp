// A host that exits while its monitor's worker still samples, as one that
// calls exit() or keeps its monitor in a never-destroyed static does. The
// worker goes on reading while static destructors run, so nothing it reads
// through may be destroyed before the process ends.

#include <chrono>
#include <thread>

#include "utilization_monitor.hpp"

namespace {

// Reachable to the end, never destroyed: its worker outlives main().
UtilizationMonitor* monitor = nullptr;

}  // namespace

int main() {
  monitor = new UtilizationMonitor(0, 0.5, 0.5);
  monitor->start();
  // Back to back at interval 0: exit lands in the middle of some read.
  while (monitor->getEwmaSampleCount() < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
