// utilmon: prints this machine's CPU utilization, one line per sample, as
// measured by an embedded UtilizationMonitor, or serves it to Prometheus.
//
// Nothing polls. Signals are blocked before any thread exists, so every
// thread inherits the mask and only main takes them, in sigwait. A printer
// thread blocks in waitForNewSample and prints each sample; when it is done
// it wakes main with SIGUSR1. Whatever woke it, main stops the monitor
// (only main starts and stops it), which ends the printer's wait.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "options.hpp"
#include "output.hpp"
#include "utilization_monitor.hpp"
#ifdef UTILMON_HAVE_EXPORTER
#include "exporter.hpp"
#endif

using namespace utilmon;

namespace {

// Far longer than any wait for a sample needs to be: stop() and a worker
// that ends wake the printer anyway, so this only bounds an idle loop when
// every reading of a run fails.
const unsigned int kWaitMillis = 60000;

struct Printer {
  const Options& options;
  UtilizationMonitor& monitor;
  bool print;  // false: --listen without --format
  pthread_t mainThread;
  std::atomic<bool> stopping;  // set by main before it stops the monitor,
                               // whatever woke it
  std::atomic<bool> done;      // set before the printer wakes main, so that
                               // a SIGUSR1 from elsewhere is not taken for it
  int status;                  // exit status, read by main after the join

  void run() {
    PerCpu cpus(&monitor);
    if (print && options.perCpu) cpus.sample();
    unsigned long long seen = 0;
    unsigned long printed = 0;
    while (options.count == 0 || printed < options.count) {
      if (!monitor.waitForNewSample(seen, kWaitMillis)) {
        if (stopping) break;
        if (monitor.isRunning()) continue;  // readings failing mid-run
        std::fprintf(stderr, "utilmon: cannot read /proc/stat; stopping\n");
        status = 1;
        break;
      }
      // stop() lets a worker in its last step publish a cycle shorter than
      // the interval: not one to print.
      if (stopping) break;
      // Figures and count from the same cycle: read again if one came
      // between.
      double smoothed = 0.0, raw = 0.0;
      unsigned long long sample = monitor.getEwmaSampleCount();
      for (;;) {
        monitor.getEwmaFigures(smoothed, raw);
        const unsigned long long again = monitor.getEwmaSampleCount();
        if (again == sample) break;
        sample = again;
      }
      seen = sample;
      if (print) {
        if (options.perCpu) cpus.sample();
        if (printed == 0) printHeader(options);
        if (!printSample(options, smoothed, raw, cpus)) {
          // A closed pipe too: the HTTP server ignores SIGPIPE for the
          // whole process, so a reader that went away shows up here.
          std::fprintf(stderr, "utilmon: cannot write to standard output: %s\n",
                       std::strerror(errno));
          status = 1;
          break;
        }
      }
      ++printed;
    }
    if (!stopping) {
      done = true;
      pthread_kill(mainThread, SIGUSR1);
    }
  }
};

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
#ifndef UTILMON_HAVE_EXPORTER
  if (options.listen) {
    std::fprintf(stderr,
                 "utilmon: --listen: not available, this utilmon was built "
                 "without prometheus-cpp\n");
    return 2;
  }
#endif

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, NULL);

  UtilizationMonitor monitor(options.interval, options.maxMeanWeight,
                             options.historyWeight);
#ifdef UTILMON_HAVE_EXPORTER
  std::unique_ptr<Exporter> exporter;
  if (options.listen) {
    try {
      exporter.reset(
          new Exporter(monitor, options.listenHost, options.listenPort));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "utilmon: %s\n", e.what());
      return 1;
    }
    std::fprintf(stderr, "utilmon: serving http://%s/metrics\n",
                 exporter->address().c_str());
  }
#endif

  Printer printer = {options,
                     monitor,
                     !options.listen || options.formatGiven,
                     pthread_self(),
                     {false},
                     {false},
                     0};
  try {
    monitor.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "utilmon: cannot start the monitor: %s\n", e.what());
    return 1;
  }
  std::thread printing(&Printer::run, &printer);

  int signal = 0;
  do {
    sigwait(&signals, &signal);
  } while (signal == SIGUSR1 && !printer.done);
  printer.stopping = true;
  monitor.stop();
  printing.join();
#ifdef UTILMON_HAVE_EXPORTER
  exporter.reset();
#endif
  return printer.status;
}
