// print_utilization: starts a monitor sampling every second and prints both
// figures once a second for the given number of seconds (default 10).

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "utilization_monitor.hpp"

int main(int argc, char** argv) {
  long seconds = 10;
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
    return 2;
  }
  if (argc == 2) {
    char* end = NULL;
    errno = 0;
    seconds = std::strtol(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || seconds < 1) {
      std::fprintf(
          stderr,
          "%s: seconds must be a whole number of at least 1, got '%s'\n",
          argv[0], argv[1]);
      return 2;
    }
  }

  // Interval 1 s; the blend gives the highest per-CPU mean half the weight,
  // and the EWMA keeps 80% of its previous value each second.
  UtilizationMonitor monitor(1, 0.5, 0.8);
  monitor.start();
  for (long t = 1; t <= seconds; ++t) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!monitor.isRunning()) {
      std::fprintf(stderr, "%s: cannot read /proc/stat\n", argv[0]);
      return 1;
    }
    if (!monitor.hasEwmaUtilization()) continue;  // no sample yet
    double smoothed = 0.0, raw = 0.0;
    monitor.getEwmaFigures(smoothed, raw);
    std::printf("%3lds  smoothed %6.2f%%  raw %6.2f%%\n", t, smoothed, raw);
    std::fflush(stdout);
  }
  monitor.stop();
  return 0;
}
