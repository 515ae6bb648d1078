// rounds.hpp: what the benchmarks that alternate rounds of two variants
// share: the calling thread's CPU time, and the median of the rounds' ratios
// (the machine's speed drifts between runs, not within one round pair).

#ifndef UTILIZATION_MONITOR_BENCH_ROUNDS_HPP_
#define UTILIZATION_MONITOR_BENCH_ROUNDS_HPP_

#include <time.h>

#include <algorithm>
#include <vector>

inline double threadSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The upper median: the round ratios are few and odd in number.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

#endif  // UTILIZATION_MONITOR_BENCH_ROUNDS_HPP_
