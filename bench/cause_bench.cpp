// cause_bench.cpp: what the cause costs a sample. A container sample is the
// worker's cycle on the live files (/proc/stat by CPU number, the affinity
// mask, one reading of the cgroups, the cgroup figures, the pressure file,
// the load figures); a host sample the same without the cgroups. Each is
// timed as it was before the cause ("before") and as it is now: the CPU-time
// tally and steal share, the wait share, the rules and the hold ("now"),
// and, in container scope, the reread of /proc/self/cgroup that follows a
// move; with the wait share from the pressure already read, or from the run delay
// of this process's 64 threads ("run_delay", container scope: the process
// then has no pressure of its own). Rounds of each alternate, which goes
// first rotating too; the figures are the medians of the rounds' ratios of
// thread CPU time per sample.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "rounds.hpp"
#include "cgroup_reader.hpp"
#include "container_figures.hpp"
#include "cpu_time.hpp"
#include "load_cause.hpp"
#include "pressure_file.hpp"
#include "run_delay.hpp"
#include "utilization_monitor.hpp"

namespace ud = utilization_monitor_detail;
typedef UtilizationMonitor M;

namespace {

const int kThreads = 64;

// Threads that sleep until the benchmark ends, so that the process has
// kThreads threads in all.
class Sleepers {
 public:
  explicit Sleepers(int n) : done_(false) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return done_; });
      });
    }
  }
  ~Sleepers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_;
  std::vector<std::thread> threads_;
};

enum Kind { Before, Now, NowRunDelay };

class Sampler {
 public:
  explicit Sampler(bool container)
      : container_(container),
        monitor_(0, 0.5, 0.5),
        prev_(NULL),
        curr_(NULL),
        count_(0),
        runDelay_(0) {
    monitor_.readNumberedPerCpuStats(prev_, count_, prevNumbers_);
    reader_.resolve();
    reader_.sample(prevSample_);
    const ud::CgroupLocations& where = reader_.locations();
    pressure_.open(container && where.unified.version == 2
                       ? where.unified.directory + "/cpu.pressure"
                       : "/proc/pressure/cpu");
    pressure_.read(prevPressure_);
    ud::RunDelayReading start;
    runDelay_.read(start);
  }
  ~Sampler() {
    monitor_.freeMatrix(prev_, count_);
    monitor_.freeMatrix(curr_, count_);
  }
  bool hasPressure() const { return prevPressure_.totals.hasSome; }

  // CPU seconds of this thread per sample, over `samples` samples.
  double run(Kind kind, int samples) {
    const double begin = threadSeconds();
    for (int i = 0; i < samples; ++i) sample(kind);
    return (threadSeconds() - begin) / samples;
  }

 private:
  void sample(Kind kind) {
    int n = 0;
    if (!monitor_.readNumberedPerCpuStats(curr_, n, currNumbers_) ||
        n != count_) {
      return;
    }
    ud::CgroupSample currSample;
    if (container_) {
      // Now: the membership reread that follows a move.
      if (kind != Before && reader_.moved()) reader_.resolve();
      reader_.sample(currSample);
      ud::readProcessAffinity(allowed_);
    }
    records_.clear();
    tally_.clear();
    for (int row = 0; row < n; ++row) {
      if (container_) {
        const int cpu = currNumbers_[static_cast<std::size_t>(row)];
        if (cpu < 0 || static_cast<std::size_t>(cpu) >= allowed_.size() ||
            !allowed_[static_cast<std::size_t>(cpu)]) {
          continue;
        }
      }
      M::CpuUsageResult r = monitor_.calculateUsage(prev_[row], curr_[row], row);
      r.meanBusyPercent = means_.update(row, r.busyPercent);
      records_.push_back(r);
      if (kind != Before) {
        tally_.addCurrent(curr_[row]);
        tally_.addDelta(prev_[row], curr_[row]);
      }
    }
    ud::CgroupFigures cg = {};
    if (container_) cg = ud::cgroupFigures(prevSample_, currSample, n);
    double least = 0, highest = 0, average = 0;
    ud::blendInputs(&records_[0], static_cast<int>(records_.size()), least,
                    highest);
    for (const M::CpuUsageResult& r : records_) average += r.busyPercent;
    average /= static_cast<double>(records_.size());
    benchmark::DoNotOptimize(
        ud::blendOf(&records_[0], static_cast<int>(records_.size()), 0.5));
    ud::PressureReading now;
    pressure_.read(now);
    double some = 0.0;
    const bool hasSome = ud::pressurePercent(
        prevPressure_.totals.hasSome, prevPressure_.totals.someMicros,
        now.totals.hasSome, now.totals.someMicros,
        prevPressure_.monotonicNanoseconds, now.monotonicNanoseconds, some);
    benchmark::DoNotOptimize(some);
    prevPressure_ = now;

    if (kind != Before) {
      ud::CauseInputs in;
      in.hasSample = true;
      in.hasSteal = tally_.paired > 0;
      in.stealPercent = tally_.totalTicks > 0
                            ? 100.0 * static_cast<double>(tally_.stealTicks) /
                                  static_cast<double>(tally_.totalTicks)
                            : 0.0;
      in.limitKnown = !container_ || currSample.limitKnown;
      in.quotaBinds = container_ && currSample.hasQuota;
      in.hasThrottled = cg.hasThrottled;
      in.throttledPercent = cg.throttledPercent;
      in.hasUsage = container_ ? cg.hasUsage : true;
      in.usagePercent = container_ ? cg.usagePercent : average;
      in.hasWait = hasSome;
      in.waitPercent = some;
      if (kind == NowRunDelay) {
        ud::RunDelayReading r;
        runDelay_.read(r);
        in.hasWait = r.hasDelta && ud::runDelayPercent(r.delayNanoseconds,
                                                        r.elapsedNanoseconds,
                                                        in.waitPercent);
      }
      benchmark::DoNotOptimize(hold_.next(
          ud::decideCause(in, M::defaultCauseThresholds()), 2));
    }
    if (container_) prevSample_ = currSample;
    std::swap(prev_, curr_);
    prevNumbers_.swap(currNumbers_);
  }

  const bool container_;
  UtilizationMonitor monitor_;
  unsigned long long** prev_;
  unsigned long long** curr_;
  int count_;
  std::vector<int> prevNumbers_, currNumbers_;
  std::vector<unsigned char> allowed_;
  std::vector<M::CpuUsageResult> records_;
  ud::NumberedMeans means_;
  ud::CgroupReader reader_;
  ud::CgroupSample prevSample_;
  ud::PressureFile pressure_;
  ud::PressureReading prevPressure_;
  ud::CpuTimeTally tally_;
  ud::CauseHold hold_;
  ud::RunDelayReader runDelay_;
};

void rounds(benchmark::State& state, bool container) {
  const int kRounds = 41;
  const int kSamples = 300;
  Sleepers sleepers(kThreads - 1);
  Sampler sampler(container);
  if (!sampler.hasPressure()) {
    state.SkipWithError("no readable pressure file");
    return;
  }
  const Kind kinds[] = {Before, Now, NowRunDelay};
  const int count = container ? 3 : 2;
  std::vector<double> times[3], nowVsBefore, runDelayVsNow;
  for (auto _ : state) {
    for (int k = 0; k < count; ++k) sampler.run(kinds[k], 50);  // warm
    for (int r = 0; r < kRounds; ++r) {
      double t[3];
      for (int k = 0; k < count; ++k) {
        const int which = (r + k) % count;
        t[which] = sampler.run(kinds[which], kSamples);
      }
      for (int k = 0; k < count; ++k) times[k].push_back(t[k] * 1e6);
      nowVsBefore.push_back(t[Now] / t[Before]);
      if (container) runDelayVsNow.push_back(t[NowRunDelay] / t[Now]);
    }
  }
  state.counters["rounds"] = kRounds;
  state.counters["before_us"] = median(times[Before]);
  state.counters["now_us"] = median(times[Now]);
  state.counters["now_vs_before"] = median(nowVsBefore);
  if (container) {
    state.counters["threads"] = kThreads;
    state.counters["run_delay_us"] = median(times[NowRunDelay]);
    state.counters["run_delay_vs_pressure"] = median(runDelayVsNow);
  }
}

void BM_HostSample(benchmark::State& state) { rounds(state, false); }
void BM_ContainerSample(benchmark::State& state) { rounds(state, true); }

}  // namespace

BENCHMARK(BM_HostSample)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainerSample)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
