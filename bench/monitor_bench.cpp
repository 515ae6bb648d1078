// monitor_bench.cpp: a running monitor on the live /proc/stat. The worker
// thread's CPU time per cycle, back to back and at an interval of one second,
// and the latency of stop() at random moments of a wait.
//
// Cycles are counted by the worker's opens of /proc/stat: this program
// interposes open() (and open64(), should a build ask for that name), which
// the reader calls once per read, and reads the calling thread's CPU clock
// right there, on the worker itself.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "rounds.hpp"
#include "utilization_monitor.hpp"

namespace {

// Opens of /proc/stat counted while armed, and the worker's CPU and wall
// clocks at two chosen opens: `from` and `to` frame to - from cycles.
std::atomic<bool> counting(false);
std::atomic<long> statOpens(0);
long markFrom = 0;
long markTo = 0;
double cpuAt[2];
double wallAt[2];

double seconds(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

}  // namespace

namespace {

void countOpen(const char* path) {
  if (counting.load() && std::strcmp(path, "/proc/stat") == 0) {
    const long k = ++statOpens;
    if (k == markFrom || k == markTo) {
      const int i = k == markFrom ? 0 : 1;
      cpuAt[i] = seconds(CLOCK_THREAD_CPUTIME_ID);
      wallAt[i] = seconds(CLOCK_MONOTONIC);
    }
  }
}

typedef int (*OpenFunction)(const char*, int, ...);

int forward(OpenFunction real, const char* path, int flags, va_list args) {
  if (flags & (O_CREAT | O_TMPFILE)) {
    return real(path, flags, static_cast<mode_t>(va_arg(args, int)));
  }
  return real(path, flags);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const OpenFunction real =
      reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, "open"));
  countOpen(path);
  va_list args;
  va_start(args, flags);
  const int fd = forward(real, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  static const OpenFunction real =
      reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, "open64"));
  countOpen(path);
  va_list args;
  va_start(args, flags);
  const int fd = forward(real, path, flags, args);
  va_end(args);
  return fd;
}

namespace {

// Runs a monitor until its worker has opened /proc/stat `opens` times and
// returns the worker's CPU and wall seconds per cycle between the second
// open (the first cycle's read) and the last.
void runCycles(unsigned interval, long opens, double& cpu, double& wall,
               UtilizationMonitor::Scope scope = UtilizationMonitor::HostScope) {
  statOpens = 0;
  markFrom = 2;
  markTo = opens;
  counting = true;
  UtilizationMonitor monitor(interval, 0.5, 0.5, scope);
  monitor.start();
  while (statOpens.load() < opens && monitor.isRunning()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  monitor.stop();
  counting = false;
  const double cycles = static_cast<double>(markTo - markFrom);
  cpu = (cpuAt[1] - cpuAt[0]) / cycles;
  wall = (wallAt[1] - wallAt[0]) / cycles;
}

// A thousand cycles at interval 0: nothing but reads and computations.
void BM_MonitorSteadyState(benchmark::State& state) {
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) runCycles(0, 1002, cpu, wall);
  state.counters["cycles"] = 1000;
  state.counters["cpu_us_per_cycle"] = cpu * 1e6;
  state.counters["wall_us_per_cycle"] = wall * 1e6;
  // At interval 1 a cycle is one second's sleep plus the same work.
  state.counters["share_pct_at_1s"] = 100.0 * cpu / (1.0 + wall);
}

// A few cycles at interval 1, sleep and wake-up included, as a check on the
// share worked out from interval 0.
void BM_MonitorInterval1(benchmark::State& state) {
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) runCycles(1, 7, cpu, wall);
  state.counters["cycles"] = 5;
  state.counters["cpu_us_per_cycle"] = cpu * 1e6;
  state.counters["wall_s_per_cycle"] = wall;
  state.counters["share_pct_at_1s"] = 100.0 * cpu / wall;
}

// stop() at a uniformly random moment of a two-second wait, so that stops
// land in the first sleep (the worker returns when it ends) and in the last
// (it reads and computes once more first). Monitors on a few host threads
// side by side keep the run short; each stop is timed on its own thread.
void BM_StopLatency(benchmark::State& state) {
  const int hosts = 6;
  const int stopsPerHost = 6;
  const unsigned interval = 2;
  std::vector<double> latencies(hosts * stopsPerHost);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int h = 0; h < hosts; ++h) {
      threads.emplace_back([&latencies, h] {
        std::mt19937 rng(1234 + h);
        std::uniform_int_distribution<int> delayMs(0, interval * 1000 - 1);
        for (int s = 0; s < stopsPerHost; ++s) {
          UtilizationMonitor monitor(interval, 0.5, 0.5);
          monitor.start();
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
          const auto begin = std::chrono::steady_clock::now();
          monitor.stop();
          const std::chrono::duration<double, std::milli> took =
              std::chrono::steady_clock::now() - begin;
          latencies[h * stopsPerHost + s] = took.count();
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  std::sort(latencies.begin(), latencies.end());
  double sum = 0;
  for (double l : latencies) sum += l;
  state.counters["stops"] = static_cast<double>(latencies.size());
  state.counters["min_ms"] = latencies.front();
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["mean_ms"] = sum / latencies.size();
  state.counters["max_ms"] = latencies.back();
}

// One container-scope cycle (its /proc/stat read, the affinity mask, the
// cgroup files, the figures) against one host-scope cycle, on this
// machine's own cgroups: rounds of 200 back-to-back cycles of each,
// alternating which goes first, and the median of the rounds' ratios.
void BM_ContainerVsHostCycle(benchmark::State& state) {
  const int rounds = 15;
  std::vector<double> host, container, ratios;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      double hostCpu = 0, containerCpu = 0, wall = 0;
      if (r % 2 == 0) {
        runCycles(0, 202, hostCpu, wall);
        runCycles(0, 202, containerCpu, wall, UtilizationMonitor::ContainerScope);
      } else {
        runCycles(0, 202, containerCpu, wall, UtilizationMonitor::ContainerScope);
        runCycles(0, 202, hostCpu, wall);
      }
      host.push_back(hostCpu * 1e6);
      container.push_back(containerCpu * 1e6);
      ratios.push_back(containerCpu / hostCpu);
    }
  }
  state.counters["rounds"] = rounds;
  state.counters["host_cpu_us_per_cycle"] = median(host);
  state.counters["container_cpu_us_per_cycle"] = median(container);
  state.counters["ratio_median"] = median(ratios);
}

}  // namespace

BENCHMARK(BM_ContainerVsHostCycle)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorSteadyState)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorInterval1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopLatency)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
