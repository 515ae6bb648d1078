// sample_shim.cpp: one sample as the worker takes it (read, then the cycle's
// arithmetic against the previous read), timed in C++ and called from
// Python through ctypes, so that psutil_bench.py can alternate it with
// psutil in one process, round by round.

#include <algorithm>
#include <chrono>

#include "cycle.hpp"
#include "utilization_monitor.hpp"

// Microseconds per sample over `calls` samples of `path`, or -1 if a read
// fails.
extern "C" __attribute__((visibility("default"))) double um_bench_sample_us(
    const char* path, long calls) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  unsigned long long** prev = NULL;
  int prevCount = 0;
  const auto read = [&](unsigned long long**& table, int& count) {
    return monitor.readPerCpuStats(table, count, path);
  };
  if (!read(prev, prevCount)) return -1;
  monitor.ensureMeanStorage(prevCount);

  bool ok = true;
  unsigned long long sample = 0;
  const std::chrono::steady_clock::time_point begin =
      std::chrono::steady_clock::now();
  for (long k = 0; k < calls; ++k) {
    unsigned long long** curr = NULL;
    int count = 0;
    if (!read(curr, count)) {
      ok = false;
      break;
    }
    computeCycle(monitor, prev, curr, std::min(prevCount, count), ++sample);
    monitor.freeMatrix(prev, prevCount);
    prev = curr;
    prevCount = count;
  }
  const std::chrono::duration<double, std::micro> took =
      std::chrono::steady_clock::now() - begin;
  monitor.freeMatrix(prev, prevCount);
  return ok && calls > 0 ? took.count() / calls : -1;
}
