// pressure_bench.cpp: what the pressure read adds to a host-scope sample.
// A sample is the worker's cycle on the live /proc/stat (the read, every
// CPU's shares, the means, the blend and EWMA); with pressure it also reads
// the held-open /proc/pressure/cpu and works out the share. Rounds of each
// alternate, which goes first alternating too, and the figure is the median
// of the rounds' ratios of thread CPU time per sample.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "rounds.hpp"
#include "cycle.hpp"
#include "pressure_file.hpp"
#include "utilization_monitor.hpp"

namespace ud = utilization_monitor_detail;

namespace {

class Sampler {
 public:
  Sampler() : monitor_(0, 0.5, 0.5), prev_(NULL), curr_(NULL), count_(0) {
    monitor_.readPerCpuStats(prev_, count_);
    monitor_.ensureMeanStorage(count_);
    pressure_.open("/proc/pressure/cpu");
    pressure_.read(prevPressure_);
  }
  ~Sampler() {
    monitor_.freeMatrix(prev_, count_);
    monitor_.freeMatrix(curr_, count_);
  }
  bool hasPressure() {
    ud::PressureReading r;
    pressure_.read(r);
    return r.totals.hasSome;
  }
  // CPU seconds of this thread per sample, over `samples` samples.
  double run(bool withPressure, int samples) {
    const double begin = threadSeconds();
    for (int i = 0; i < samples; ++i) {
      int n = 0;
      if (!monitor_.readPerCpuStats(curr_, n) || n != count_) continue;
      benchmark::DoNotOptimize(
          computeCycle(monitor_, prev_, curr_, n, ++sampleNumber_));
      if (withPressure) {
        ud::PressureReading now;
        pressure_.read(now);
        double percent = 0.0;
        benchmark::DoNotOptimize(ud::pressurePercent(
            prevPressure_.totals.hasSome, prevPressure_.totals.someMicros,
            now.totals.hasSome, now.totals.someMicros,
            prevPressure_.monotonicNanoseconds, now.monotonicNanoseconds,
            percent));
        benchmark::DoNotOptimize(percent);
        prevPressure_ = now;
      }
      std::swap(prev_, curr_);
    }
    return (threadSeconds() - begin) / samples;
  }

 private:
  UtilizationMonitor monitor_;
  unsigned long long** prev_;
  unsigned long long** curr_;
  int count_;
  unsigned long long sampleNumber_ = 0;
  ud::PressureFile pressure_;
  ud::PressureReading prevPressure_;
};

void BM_SampleWithVsWithoutPressure(benchmark::State& state) {
  const int rounds = 41;
  const int samples = 500;
  Sampler sampler;
  if (!sampler.hasPressure()) {
    state.SkipWithError("no readable /proc/pressure/cpu");
    return;
  }
  std::vector<double> without, with, ratios;
  for (auto _ : state) {
    sampler.run(true, 50);  // warm both paths
    sampler.run(false, 50);
    for (int r = 0; r < rounds; ++r) {
      double a, b;
      if (r % 2 == 0) {
        a = sampler.run(false, samples);
        b = sampler.run(true, samples);
      } else {
        b = sampler.run(true, samples);
        a = sampler.run(false, samples);
      }
      without.push_back(a * 1e6);
      with.push_back(b * 1e6);
      ratios.push_back(b / a);
    }
  }
  state.counters["rounds"] = rounds;
  state.counters["without_us_per_sample"] = median(without);
  state.counters["with_us_per_sample"] = median(with);
  state.counters["ratio_median"] = median(ratios);
}

}  // namespace

BENCHMARK(BM_SampleWithVsWithoutPressure)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
