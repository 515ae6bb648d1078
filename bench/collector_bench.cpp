// collector_bench.cpp: the cost of one scrape's worth of work in the
// collector, Collect() alone and Collect() plus prometheus-cpp's text
// serialization, on a monitor that holds a sample.
//
// "Quiet": the sample comes from the monitor's own building blocks on two
// fixture snapshots, so no worker competes for the lock. "Running": a worker
// samples the live /proc/stat every second meanwhile, as in a service.

#include <benchmark/benchmark.h>
#include <prometheus/text_serializer.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cycle.hpp"
#include "utilization_monitor.hpp"
#include "utilization_monitor_prometheus.hpp"

namespace {

const char kFirst[] = UM_FIXTURE_DIR "/pcp-cgroups-root-002-4cpu-t0.stat";
const char kSecond[] = UM_FIXTURE_DIR "/pcp-cgroups-root-003-4cpu-t1.stat";

// One published sample, computed from the two snapshots as the worker would.
void publishOneSample(UtilizationMonitor& monitor) {
  unsigned long long** before = NULL;
  unsigned long long** after = NULL;
  int beforeCount = 0;
  int afterCount = 0;
  if (!monitor.readPerCpuStats(before, beforeCount, kFirst) ||
      !monitor.readPerCpuStats(after, afterCount, kSecond) ||
      beforeCount != afterCount) {
    std::fprintf(stderr, "cannot read %s and %s\n", kFirst, kSecond);
    std::exit(1);
  }
  monitor.ensureMeanStorage(afterCount);
  computeCycle(monitor, before, after, afterCount, 1);
  monitor.freeMatrix(before, beforeCount);
  monitor.freeMatrix(after, afterCount);
}

// A monitor with a sample, quiet or with its worker running.
struct Monitored {
  explicit Monitored(bool running) : monitor(1, 0.5, 0.8) {
    if (running) {
      monitor.start();
      if (!monitor.waitForNewSample(0, 30000)) {
        std::fprintf(stderr, "no sample from the live /proc/stat\n");
        std::exit(1);
      }
    } else {
      publishOneSample(monitor);
    }
  }
  UtilizationMonitor monitor;
};

prometheus::Labels labelsFor(int count) {
  prometheus::Labels labels;
  if (count >= 1) labels["service"] = "api";
  if (count >= 2) labels["zone"] = "eu-west-1";
  return labels;
}

// Arguments: worker running (0/1), constant labels (0/2).
void BM_Collect(benchmark::State& state) {
  Monitored m(state.range(0) != 0);
  const UtilizationCollector collector(
      m.monitor, labelsFor(static_cast<int>(state.range(1))));
  for (auto _ : state) {
    std::vector<prometheus::MetricFamily> families = collector.Collect();
    benchmark::DoNotOptimize(families.data());
  }
}

void BM_CollectAndSerialize(benchmark::State& state) {
  Monitored m(state.range(0) != 0);
  const UtilizationCollector collector(
      m.monitor, labelsFor(static_cast<int>(state.range(1))));
  const prometheus::TextSerializer serializer;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = serializer.Serialize(collector.Collect());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"running", "labels"});
  for (int running : {0, 1}) {
    for (int labels : {0, 2}) b->Args({running, labels});
  }
}

BENCHMARK(BM_Collect)->Apply(arguments);
BENCHMARK(BM_CollectAndSerialize)->Apply(arguments);

}  // namespace

BENCHMARK_MAIN();
