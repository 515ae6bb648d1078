// prometheus_exporter: a service embedding the collector. Samples the host
// every second and serves the figures on http://ADDRESS/metrics until
// SIGINT or SIGTERM.
//
//   prometheus_exporter [ADDRESS]     ADDRESS defaults to 127.0.0.1:10190

#include <prometheus/exposer.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "utilization_monitor.hpp"
#include "utilization_monitor_prometheus.hpp"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [ADDRESS]\n", argv[0]);
    return 2;
  }
  const std::string address = argc == 2 ? argv[1] : "127.0.0.1:10190";

  // Blocked before any thread starts, so that every thread inherits the mask
  // and the signals wait for sigwait() below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, NULL);

  UtilizationMonitor monitor(1, 0.5, 0.8);
  monitor.start();
  try {
    prometheus::Exposer exposer(address);
    auto collector = std::make_shared<UtilizationCollector>(monitor);
    exposer.RegisterCollectable(collector);
    std::fprintf(stderr, "serving http://%s/metrics\n", address.c_str());

    int signal = 0;
    sigwait(&stopSignals, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: cannot listen on %s: %s\n", argv[0],
                 address.c_str(), e.what());
    return 1;
  }
  monitor.stop();
  return 0;
}
