// Soak run, not a test: one monitor with interval 0 on the machine's own
// /proc/stat for a set time, with a thread polling the figures, printing the
// cycles run and the resident memory as it goes. A leak per cycle shows as
// steady growth. Usage: soak [seconds] [interval]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "utilization_monitor.hpp"

namespace {

long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const unsigned interval = argc > 2 ? std::atoi(argv[2]) : 0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: soak [seconds > 0] [interval]\n");
    return 2;
  }

  UtilizationMonitor monitor(interval, 0.5, 0.8);
  std::atomic<bool> done(false);
  std::atomic<unsigned long long> polls(0);
  std::thread poller([&] {
    while (!done.load()) {
      double smoothed = 0.0;
      double raw = 0.0;
      monitor.getEwmaFigures(smoothed, raw);
      ++polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  const long before = residentKb();
  monitor.start();
  // Warm: the first cycles fill the library's and the stream's caches.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const unsigned long long startCycles = monitor.getEwmaSampleCount();
  const long start = residentKb();
  std::printf("rss before start %ld kB, after 1 s %ld kB (%llu cycles)\n",
              before, start, startCycles);
  std::fflush(stdout);

  const auto t0 = std::chrono::steady_clock::now();
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    if (s % 10 == 0 || s == seconds) {
      std::printf("%4d s: %llu cycles, rss %ld kB\n", s,
                  monitor.getEwmaSampleCount(), residentKb());
      std::fflush(stdout);
    }
  }
  const bool running = monitor.isRunning();
  const unsigned long long cycles = monitor.getEwmaSampleCount();
  const long end = residentKb();
  double smoothed = 0.0;
  double raw = 0.0;
  monitor.getEwmaFigures(smoothed, raw);
  monitor.stop();
  done = true;
  poller.join();

  std::printf(
      "soak: %d s, interval %u: %llu cycles (%.0f/s), %llu polls; rss %ld kB "
      "at start, %ld kB at end (%+ld kB); figures %.2f / %.2f; worker %s\n",
      seconds, interval, cycles, (cycles - startCycles) / double(seconds),
      polls.load(), start, end, end - start, smoothed, raw,
      running ? "running" : "ENDED");
  return running ? 0 : 1;
}
