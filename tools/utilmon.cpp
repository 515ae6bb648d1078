// utilmon: prints this machine's CPU utilization, one line per sample, as
// measured by an embedded UtilizationMonitor.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "options.hpp"
#include "output.hpp"
#include "utilization_monitor.hpp"

using namespace utilmon;

namespace {

volatile sig_atomic_t stopSignal = 0;

void onSignal(int) { stopSignal = 1; }

}  // namespace

int main(int argc, char** argv) {
  Options options = kDefaults;
  try {
    bool exitNow = false;
    options = parseCommandLine(argc, argv, &exitNow);
    if (exitNow) return 0;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "utilmon: %s\n%s", e.message.c_str(), kUsage);
    return 2;
  }
  if (options.listen) {
    std::fprintf(stderr,
                 "utilmon: --listen: this utilmon was built without "
                 "prometheus-cpp\n");
    return 2;
  }

  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  UtilizationMonitor monitor(options.interval, options.maxMeanWeight,
                             options.historyWeight);
  PerCpu cpus(&monitor);
  if (options.perCpu) cpus.sample();
  try {
    monitor.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "utilmon: cannot start the monitor: %s\n", e.what());
    return 1;
  }

  // Each published blended value bumps the sample count: print once per
  // change, which skips nothing and repeats nothing.
  const std::chrono::milliseconds poll(10);
  unsigned long long lastSample = 0;
  unsigned long printed = 0;
  int status = 0;
  while (!stopSignal && (options.count == 0 || printed < options.count)) {
    if (!monitor.isRunning()) {
      std::fprintf(stderr, "utilmon: cannot read /proc/stat; stopping\n");
      status = 1;
      break;
    }
    std::this_thread::sleep_for(poll);
    unsigned long long sample = monitor.getEwmaSampleCount();
    if (sample == lastSample) continue;
    double smoothed = 0.0, raw = 0.0;
    // Figures and count from the same cycle: read again if one came between.
    for (;;) {
      monitor.getEwmaFigures(smoothed, raw);
      const unsigned long long again = monitor.getEwmaSampleCount();
      if (again == sample) break;
      sample = again;
    }
    if (options.perCpu) cpus.sample();
    if (printed == 0) printHeader(options);
    printSample(options, smoothed, raw, cpus);
    lastSample = sample;
    ++printed;
  }
  monitor.stop();
  return status;
}
