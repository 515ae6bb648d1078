// reader_bench.cpp: the cost of one sample. The reader on the live
// /proc/stat and on generated captures, the floor on the same inputs, and one
// cycle's arithmetic for the same CPU counts.
//
//   reader_bench --captures=DIR [benchmark flags]
//
// DIR holds cpus-N/stat files from gen_stat.py. Each reader benchmark
// reports x_floor, its time over the floor's on the same input, measured just
// before it in the same run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utilization_monitor.hpp"

namespace {

const int kCounters = 10;

// Nanoseconds per call of the floor, by input, from the latest floor run.
std::map<std::string, double> floorNanos;

double nanosPerIteration(std::chrono::steady_clock::time_point begin,
                         benchmark::State& state) {
  const std::chrono::duration<double, std::nano> elapsed =
      std::chrono::steady_clock::now() - begin;
  return state.iterations() ? elapsed.count() / state.iterations() : 0.0;
}

// The least a sample can cost: one open, the file read whole into a buffer
// kept across calls, the per-CPU lines parsed by hand into a flat array, no
// allocation once warm. Returns the row count, or -1 if the file is missing.
__attribute__((noinline)) int floorRead(const char* path,
                                        std::vector<char>& buffer,
                                        std::vector<unsigned long long>& rows) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t length = 0;
  for (;;) {
    if (buffer.size() - length < 4096) buffer.resize(buffer.size() * 2 + 65536);
    const ssize_t n =
        ::read(fd, buffer.data() + length, buffer.size() - length);
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  ::close(fd);

  int count = 0;
  const char* p = buffer.data();
  const char* const end = p + length;
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (eol == NULL) eol = end;
    if (eol - p >= 3 && p[0] == 'c' && p[1] == 'p' && p[2] == 'u' &&
        !(eol - p >= 4 && p[3] == ' ')) {
      if (rows.size() < static_cast<size_t>(count + 1) * kCounters) {
        rows.resize((count + 1) * kCounters * 2);
      }
      unsigned long long* row = &rows[count * kCounters];
      const char* q = p + 3;
      while (q < eol && *q != ' ') ++q;
      for (int i = 0; i < kCounters; ++i) {
        while (q < eol && *q == ' ') ++q;
        unsigned long long v = 0;
        while (q < eol && *q >= '0' && *q <= '9') v = v * 10 + (*q++ - '0');
        row[i] = v;
      }
      ++count;
    }
    p = eol + 1;
  }
  return count;
}

void BM_Floor(benchmark::State& state, std::string input, std::string path) {
  std::vector<char> buffer;
  std::vector<unsigned long long> rows;
  int count = floorRead(path.c_str(), buffer, rows);
  if (count <= 0) {
    state.SkipWithError("cannot read the input");
    return;
  }
  const std::chrono::steady_clock::time_point begin =
      std::chrono::steady_clock::now();
  for (auto _ : state) {
    count = floorRead(path.c_str(), buffer, rows);
    benchmark::DoNotOptimize(rows.data());
  }
  floorNanos[input] = nanosPerIteration(begin, state);
  state.counters["cpus"] = count;
}

// live: the one-argument form on /proc/stat; otherwise the path form.
void BM_Reader(benchmark::State& state, std::string input, std::string path,
               bool live) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  unsigned long long** table = NULL;
  int count = 0;
  bool ok = live ? monitor.readPerCpuStats(table, count)
                 : monitor.readPerCpuStats(table, count, path.c_str());
  if (!ok) {
    state.SkipWithError("cannot read the input");
    return;
  }
  const std::chrono::steady_clock::time_point begin =
      std::chrono::steady_clock::now();
  // Each read releases the table of the one before, as the worker's does.
  for (auto _ : state) {
    ok &= live ? monitor.readPerCpuStats(table, count)
               : monitor.readPerCpuStats(table, count, path.c_str());
    benchmark::DoNotOptimize(table);
  }
  const double nanos = nanosPerIteration(begin, state);
  monitor.freeMatrix(table, count);
  if (!ok) state.SkipWithError("a read failed");
  state.counters["cpus"] = count;
  if (floorNanos.count(input) && floorNanos[input] > 0) {
    state.counters["x_floor"] = nanos / floorNanos[input];
  }
}

// One cycle's computation after its read: the records array, calculateUsage
// for every row pair, the means and the blend, as the worker runs them.
void BM_Cycle(benchmark::State& state, int n) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  unsigned long long** prev = monitor.allocateMatrix(n);
  unsigned long long** curr = monitor.allocateMatrix(n);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < kCounters; ++c) {
      prev[i][c] = 100000000ULL + 7919ULL * i + 104729ULL * c;
      curr[i][c] = prev[i][c] + (c == 3 ? 60 : 5) + (i * c) % 13;
    }
  }
  monitor.ensureMeanStorage(n);
  unsigned long long sample = 0;
  for (auto _ : state) {
    std::unique_ptr<UtilizationMonitor::CpuUsageResult[]> records(
        new UtilizationMonitor::CpuUsageResult[n]);
    for (int i = 0; i < n; ++i) {
      records[i] = monitor.calculateUsage(prev[i], curr[i], i);
    }
    monitor.updatePerCpuMeans(records.get(), n, ++sample);
    benchmark::DoNotOptimize(
        monitor.computeTotalUtilizationEwma(records.get(), n, false));
  }
  monitor.freeMatrix(prev, n);
  monitor.freeMatrix(curr, n);
  state.counters["cpus"] = n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string captures;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--captures=", 11) == 0) {
      captures = argv[i] + 11;
    } else {
      args.push_back(argv[i]);
    }
  }
  int benchArgc = static_cast<int>(args.size());
  benchmark::Initialize(&benchArgc, args.data());
  if (benchmark::ReportUnrecognizedArguments(benchArgc, args.data())) return 1;

  const int cpuCounts[] = {16, 256, 1024, 4096};
  std::vector<std::pair<std::string, std::string> > inputs;
  inputs.push_back(std::make_pair("live", "/proc/stat"));
  if (captures.empty()) {
    std::fprintf(stderr, "no --captures=DIR: the live file only\n");
  } else {
    for (int cpus : cpuCounts) {
      inputs.push_back(
          std::make_pair(std::to_string(cpus),
                         captures + "/cpus-" + std::to_string(cpus) + "/stat"));
    }
  }
  // Floor first, then the reader, input by input: each ratio compares two
  // neighbouring runs.
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i].first;
    const std::string& path = inputs[i].second;
    benchmark::RegisterBenchmark(("BM_Floor/" + input).c_str(), BM_Floor, input,
                                 path)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Reader/" + input).c_str(), BM_Reader,
                                 input, path, input == "live")
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  // The arithmetic for this machine's CPU count and the generated ones.
  std::vector<char> buffer;
  std::vector<unsigned long long> rows;
  const int liveCpus = floorRead("/proc/stat", buffer, rows);
  std::vector<std::pair<std::string, int> > cycles;
  if (liveCpus > 0) cycles.push_back(std::make_pair("live", liveCpus));
  if (!captures.empty()) {
    for (int cpus : cpuCounts) {
      cycles.push_back(std::make_pair(std::to_string(cpus), cpus));
    }
  }
  for (size_t i = 0; i < cycles.size(); ++i) {
    benchmark::RegisterBenchmark(("BM_Cycle/" + cycles[i].first).c_str(),
                                 BM_Cycle, cycles[i].second)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
