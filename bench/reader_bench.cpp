// reader_bench.cpp: the cost of one sample. The reader on the live
// /proc/stat and on generated captures, the floor on the same inputs, and one
// cycle's arithmetic for the same CPU counts.
//
//   reader_bench --captures=DIR [benchmark flags]
//
// DIR holds cpus-N/stat files from gen_stat.py. BM_Rounds/<input> gives the
// ratios: rounds in which the floor, the reader and the arithmetic each run
// a batch of calls, in an order that turns around every round, and the
// median of the per-round ratios. The machine is shared and its speed
// drifts; within one round all three see about the same machine. BM_Floor
// and BM_Reader time each on its own (for profiling them one at a time,
// bench/instructions.py); no ratio is taken between them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cycle.hpp"
#include "utilization_monitor.hpp"

namespace {

const int kCounters = 10;

// A buffer that only grows, 64-byte aligned: read() into one a few bytes off
// a cache line is several times slower here, and the floor is meant to be
// the least a read can cost.
class AlignedBuffer {
 public:
  ~AlignedBuffer() { std::free(data_); }
  char* data() { return data_; }
  size_t size() const { return size_; }
  void grow(size_t size) {
    char* fresh = static_cast<char*>(std::aligned_alloc(64, size));
    if (fresh == NULL) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(fresh, data_, size_);
    std::free(data_);
    data_ = fresh;
    size_ = size;
  }

 private:
  char* data_ = NULL;
  size_t size_ = 0;
};

// The least a sample can cost: one open, the file read whole into a buffer
// kept across calls, the per-CPU lines parsed by hand into a flat array, no
// allocation once warm. Returns the row count, or -1 if the file is missing.
__attribute__((noinline)) int floorRead(const char* path, AlignedBuffer& buffer,
                                        std::vector<unsigned long long>& rows) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t length = 0;
  for (;;) {
    if (buffer.size() - length < 4096) buffer.grow(buffer.size() * 2 + 65536);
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

// The three contenders, each a callable doing one call's work.
class Floor {
 public:
  explicit Floor(const std::string& path) : path_(path) {}
  int operator()() {
    const int count = floorRead(path_.c_str(), buffer_, rows_);
    benchmark::DoNotOptimize(rows_.data());
    return count;
  }

 private:
  std::string path_;
  AlignedBuffer buffer_;
  std::vector<unsigned long long> rows_;
};

// Each read releases the table of the one before, as the worker's does.
class Reader {
 public:
  explicit Reader(const std::string& path)
      : path_(path), monitor_(1, 0.5, 0.5) {}
  ~Reader() { monitor_.freeMatrix(table_, count_); }
  bool operator()() {
    const bool ok = monitor_.readPerCpuStats(table_, count_, path_.c_str());
    benchmark::DoNotOptimize(table_);
    return ok;
  }
  int count() const { return count_; }

 private:
  std::string path_;
  UtilizationMonitor monitor_;
  unsigned long long** table_ = NULL;
  int count_ = 0;
};

// One cycle's computation after its read: the records array, calculateUsage
// for every row pair, the means and the blend, as the worker runs them.
class Cycle {
 public:
  explicit Cycle(int n) : n_(n), monitor_(1, 0.5, 0.5) {
    prev_ = monitor_.allocateMatrix(n);
    curr_ = monitor_.allocateMatrix(n);
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < kCounters; ++c) {
        prev_[i][c] = 100000000ULL + 7919ULL * i + 104729ULL * c;
        curr_[i][c] = prev_[i][c] + (c == 3 ? 60 : 5) + (i * c) % 13;
      }
    }
    monitor_.ensureMeanStorage(n);
  }
  ~Cycle() {
    monitor_.freeMatrix(prev_, n_);
    monitor_.freeMatrix(curr_, n_);
  }
  void operator()() {
    benchmark::DoNotOptimize(
        computeCycle(monitor_, prev_, curr_, n_, ++sample_));
  }

 private:
  int n_;
  UtilizationMonitor monitor_;
  unsigned long long** prev_;
  unsigned long long** curr_;
  unsigned long long sample_ = 0;
};

void BM_Floor(benchmark::State& state, std::string path) {
  Floor floor(path);
  const int count = floor();
  if (count <= 0) {
    state.SkipWithError("cannot read the input");
    return;
  }
  for (auto _ : state) floor();
  state.counters["cpus"] = count;
}

void BM_Reader(benchmark::State& state, std::string path) {
  Reader reader(path);
  bool ok = reader();
  if (!ok) {
    state.SkipWithError("cannot read the input");
    return;
  }
  for (auto _ : state) ok &= reader();
  if (!ok) state.SkipWithError("a read failed");
  state.counters["cpus"] = reader.count();
}

// Seconds for `calls` calls of f.
double timeBatch(const std::function<void()>& f, long calls) {
  const std::chrono::steady_clock::time_point begin =
      std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) f();
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - begin;
  return took.count();
}

// Calls that take about `seconds` together, from a short trial.
long callsFor(const std::function<void()>& f, double seconds) {
  long calls = 1;
  for (;;) {
    const double took = timeBatch(f, calls);
    if (took >= seconds / 8 || calls >= (1L << 30)) {
      return std::max(1L, static_cast<long>(calls * seconds / took));
    }
    calls *= 2;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1) + 0.5)];
}

const int kRounds = 41;
const double kBatchSeconds = 0.005;

// The floor, the reader and the cycle arithmetic for its CPU count, in
// alternating rounds; per-call times and ratios are medians over rounds.
void BM_Rounds(benchmark::State& state, std::string path) {
  Floor floor(path);
  Reader reader(path);
  const int cpus = floor();
  if (cpus <= 0 || !reader() || reader.count() != cpus) {
    state.SkipWithError("cannot read the input");
    return;
  }
  Cycle cycle(cpus);
  bool ok = true;
  const std::function<void()> contenders[3] = {
      [&] { floor(); }, [&] { ok &= reader(); }, [&] { cycle(); }};
  long calls[3];
  for (int c = 0; c < 3; ++c) calls[c] = callsFor(contenders[c], kBatchSeconds);

  std::vector<double> perCall[3];
  std::vector<double> readPerFloor;
  std::vector<double> cyclePerFloor;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      double seconds[3];
      for (int k = 0; k < 3; ++k) {
        const int c = round % 2 == 0 ? k : 2 - k;
        seconds[c] = timeBatch(contenders[c], calls[c]) / calls[c];
      }
      for (int c = 0; c < 3; ++c) perCall[c].push_back(seconds[c] * 1e6);
      readPerFloor.push_back(seconds[1] / seconds[0]);
      cyclePerFloor.push_back(seconds[2] / seconds[0]);
    }
  }
  if (!ok) {
    state.SkipWithError("a read failed");
    return;
  }
  state.counters["cpus"] = cpus;
  state.counters["rounds"] = static_cast<double>(readPerFloor.size());
  state.counters["floor_us"] = median(perCall[0]);
  state.counters["read_us"] = median(perCall[1]);
  state.counters["cycle_us"] = median(perCall[2]);
  state.counters["read_x_floor"] = median(readPerFloor);
  state.counters["read_x_floor_q1"] = quantile(readPerFloor, 0.25);
  state.counters["read_x_floor_q3"] = quantile(readPerFloor, 0.75);
  state.counters["cycle_x_floor"] = median(cyclePerFloor);
  state.counters["cycle_x_floor_q3"] = quantile(cyclePerFloor, 0.75);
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
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i].first;
    const std::string& path = inputs[i].second;
    benchmark::RegisterBenchmark(("BM_Rounds/" + input).c_str(), BM_Rounds,
                                 path)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i].first;
    const std::string& path = inputs[i].second;
    benchmark::RegisterBenchmark(("BM_Floor/" + input).c_str(), BM_Floor, path)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Reader/" + input).c_str(), BM_Reader,
                                 path)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
