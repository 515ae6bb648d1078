// Many threads on one monitor: getters and isRunning() without pause while
// the monitor is started and stopped over and over, and monitors destroyed
// while their workers run. Meant for the sanitizer builds and valgrind, where
// a race, a leak or a use after free shows as a report; on its own it checks
// that everything ends and every figure stays in range.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stat_stage.hpp"
#include "utilization_monitor.hpp"
#include "violations.hpp"

namespace {

using stage::eventually;

// With both weights within 0..1 every figure is a mix of shares in 0..100.
const double kMaxMeanWeight = 0.6;
const double kHistoryWeight = 0.7;

using stage::Violations;

// Threads that call every getter of `monitor` in a loop until told to stop.
class Readers {
 public:
  Readers(UtilizationMonitor& monitor, int count, Violations& violations)
      : done_(false), calls_(0) {
    for (int i = 0; i < count; ++i) {
      // The first thread also waits for samples, against the worker's
      // publications, its ends and stop().
      const bool waiter = i == 0;
      threads_.emplace_back([this, &monitor, &violations, waiter] {
        long calls = 0;
        bool seenValue = false;
        while (!done_.load()) {
          if (waiter) {
            const unsigned long long seen = monitor.getEwmaSampleCount();
            if (monitor.waitForNewSample(seen, 20) &&
                monitor.getEwmaSampleCount() <= seen) {
              violations.note("waitForNewSample() true without a new sample");
            }
          }
          monitor.isRunning();
          // Over back-to-back cycles a cgroup's CPU time, counted by the
          // kernel in slices, may outrun the clock: no upper bound there.
          const double upper =
              monitor.getScope() == UtilizationMonitor::ContainerScope
                  ? std::numeric_limits<double>::max()
                  : 100.0;
          violations.check("getEwmaUtilization", monitor.getEwmaUtilization(),
                           upper);
          violations.check("getEwmaRawUtilization",
                           monitor.getEwmaRawUtilization(), upper);
          double smoothed = -1.0;
          double raw = -1.0;
          monitor.getEwmaFigures(smoothed, raw);
          violations.check("getEwmaFigures smoothed", smoothed, upper);
          violations.check("getEwmaFigures raw", raw, upper);
          // Both figures are published together with the flag, so a pair
          // read before the flag still reads false is the initial 0.0 pair.
          const bool has = monitor.hasEwmaUtilization();
          if (!has && (smoothed != 0.0 || raw != 0.0)) {
            violations.note("figures published before hasEwmaUtilization()");
          }
          if (seenValue && !has) {
            violations.note("hasEwmaUtilization() turned false again");
          }
          seenValue = seenValue || has;
          // Container figures: one snapshot, each value sane when present.
          const UtilizationMonitor::ContainerFigures f =
              monitor.getContainerFigures();
          if (f.hasLimit && !(f.limitCpus > 0.0)) {
            violations.note("limit not positive");
          }
          if (f.hasCgroupUsage && !(f.cgroupUsagePercent >= 0.0)) {
            violations.note("cgroup usage negative");
          }
          if (f.hasThrottled &&
              !(f.throttledPercent >= 0.0 && f.throttledPercent <= 100.0)) {
            violations.note("throttled share out of range");
          }
          if (!f.hasSample && (f.hasLimit || f.allowedCpus != 0)) {
            violations.note("container figures without a sample");
          }
          int allowed = -1;
          if (monitor.getAllowedCpuCount(allowed) && allowed < 0) {
            violations.note("allowed CPUs negative");
          }
          UtilizationMonitor::CgroupSource limit, usage, cpuset;
          monitor.getCgroupSources(limit, usage, cpuset);
          if (limit.version == 0 && !limit.path.empty()) {
            violations.note("a path for no cgroup");
          }
          calls += 9;
        }
        calls_ += calls;
      });
    }
  }
  ~Readers() { join(); }
  long join() {
    done_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    return calls_.load();
  }

 private:
  std::atomic<bool> done_;
  std::atomic<long> calls_;
  std::vector<std::thread> threads_;
};

// A /proc/stat whose counters advance all the time: a thread rewrites one
// file of fixed size in place, mounted over "/proc/stat", so that the worker
// computes real, changing shares on every cycle (a read may even see a mix
// of two versions; the shares must stay in range all the same). Without the
// stage the worker reads the machine's own /proc/stat.
class ChangingProcStat {
 public:
  ChangingProcStat() : done_(false), mounted_(false), fd_(-1) {
    if (!stage::available()) return;
    char path[] = "/tmp/proc-stat-stress-XXXXXX";
    fd_ = ::mkstemp(path);
    if (fd_ < 0) return;
    path_ = path;
    write(0);
    mounted_ = ::mount(path, "/proc/stat", "none", MS_BIND, NULL) == 0;
    if (mounted_) writer_ = std::thread([this] { run(); });
  }
  ~ChangingProcStat() {
    done_ = true;
    if (writer_.joinable()) writer_.join();
    if (mounted_) ::umount2("/proc/stat", MNT_DETACH);
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  static const int kCpus = 4;

  void run() {
    for (unsigned long step = 1; !done_.load(); ++step) {
      write(step);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Every number has the same width, so each version is as long as the last.
  void write(unsigned long step) {
    std::mt19937 random(static_cast<unsigned>(step));
    std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";
    for (int cpu = 0; cpu < kCpus; ++cpu) {
      busy_[cpu] += random() % 100;
      const unsigned long long idle = 100 * step - busy_[cpu] + 5000;
      char line[256];
      std::snprintf(line, sizeof line,
                    "cpu%d %012llu 000000000000 %012llu %012llu %012lu "
                    "0 0 0 0 0\n",
                    cpu, busy_[cpu] / 2, busy_[cpu] - busy_[cpu] / 2, idle,
                    step % 7);
      text += line;
    }
    text += "intr 1 0 0\nctxt 2\n";
    if (::pwrite(fd_, text.data(), text.size(), 0) < 0) return;
  }

  std::atomic<bool> done_;
  bool mounted_;
  int fd_;
  std::string path_;
  unsigned long long busy_[kCpus] = {};
  std::thread writer_;
};

struct CycleCase {
  const char* name;
  unsigned int interval;
  int cycles;
  UtilizationMonitor::Scope scope;
};

void PrintTo(const CycleCase& c, std::ostream* os) {
  *os << c.cycles << " cycles, interval " << c.interval;
}

class StartStopStressTest : public ::testing::TestWithParam<CycleCase> {};

// One thread starts and stops the monitor while readers hammer it. With
// interval 0 the worker publishes back to back; with interval 1 stop() meets
// it before its first read, in its first read, or in its sleep.
TEST_P(StartStopStressTest, GettersRaceStartAndStop) {
  const CycleCase& c = GetParam();
  ChangingProcStat proc;
  Violations violations;
  UtilizationMonitor monitor(c.interval, kMaxMeanWeight, kHistoryWeight,
                             c.scope);
  std::mt19937 random(12345);
  long calls = 0;
  {
    Readers readers(monitor, 4, violations);
    for (int cycle = 0; cycle < c.cycles; ++cycle) {
      monitor.start();
      // stop() waits out a sleep it meets, so with interval 1 only every
      // 25th cycle gives the worker time to reach its sleep; the others stop
      // it before or during its first read.
      const bool intoSleep = c.interval > 0 && cycle % 25 == 0;
      switch (intoSleep ? 4 : random() % 4) {
        case 0:
          break;
        case 1:
          std::this_thread::yield();
          break;
        case 2:
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
          break;
        case 3:
          // Let a cycle complete now and then, so figures are published.
          if (c.interval == 0) {
            ASSERT_TRUE(
                eventually([&] { return monitor.hasEwmaUtilization(); }));
          }
          break;
        case 4:
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          break;
      }
      // Every version of the file reads, so no worker ends by itself.
      EXPECT_TRUE(monitor.isRunning()) << "cycle " << cycle;
      monitor.stop();
      ASSERT_FALSE(monitor.isRunning()) << "cycle " << cycle;
    }
    calls = readers.join();
  }
  EXPECT_EQ(violations.first(), "");
  if (c.interval == 0) {
    EXPECT_TRUE(monitor.hasEwmaUtilization());
  }
  std::printf("%d start/stop cycles, %ld getter calls\n", c.cycles, calls);
}

INSTANTIATE_TEST_SUITE_P(Intervals, StartStopStressTest,
                         ::testing::Values(
                             CycleCase{"BackToBack", 0, 300,
                                       UtilizationMonitor::HostScope},
                             CycleCase{"OneSecond", 1, 200,
                                       UtilizationMonitor::HostScope},
                             CycleCase{"ContainerBackToBack", 0, 300,
                                       UtilizationMonitor::ContainerScope}),
                         [](const ::testing::TestParamInfo<CycleCase>& info) {
                           return std::string(info.param.name);
                         });

// Several threads each create, start, read and destroy monitors of their
// own, destroyed while their workers run; readers on a long-lived monitor go
// on meanwhile.
TEST(DestroyStressTest, MonitorsDestroyedWhileRunning) {
  ChangingProcStat proc;
  Violations violations;
  UtilizationMonitor shared(0, kMaxMeanWeight, kHistoryWeight);
  shared.start();
  Readers readers(shared, 2, violations);

  const int kThreads = 4;
  const int kPerThread = 40;
  std::atomic<int> destroyed(0);
  std::vector<std::thread> owners;
  for (int t = 0; t < kThreads; ++t) {
    owners.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kPerThread; ++i) {
        // Every tenth with interval 1: destroyed in its first read or sleep.
        const unsigned interval = i % 10 == 9 ? 1 : 0;
        std::unique_ptr<UtilizationMonitor> monitor(
            new UtilizationMonitor(interval, kMaxMeanWeight, kHistoryWeight));
        monitor->start();
        const int reads = static_cast<int>(random() % 200);
        for (int k = 0; k < reads; ++k) {
          double smoothed = 0.0;
          double raw = 0.0;
          monitor->getEwmaFigures(smoothed, raw);
          violations.check("owned smoothed", smoothed);
          violations.check("owned raw", raw);
        }
        monitor.reset();
        ++destroyed;
      }
    });
  }
  for (std::thread& t : owners) t.join();
  readers.join();
  EXPECT_TRUE(shared.isRunning());
  shared.stop();
  EXPECT_FALSE(shared.isRunning());
  EXPECT_EQ(destroyed.load(), kThreads * kPerThread);
  EXPECT_EQ(violations.first(), "");
}

// Destroyed in the first of many one-second sleeps: the destructor must
// return after that sleep and take the worker with it, with readers on it
// until just before.
TEST(DestroyStressTest, DestroyedDuringFirstSleep) {
  REQUIRE_PROC_STAT_STAGE();
  stage::ProcStat proc;
  const int handle = proc.show(stage::Counters(2).text());
  std::unique_ptr<UtilizationMonitor> monitor(
      new UtilizationMonitor(30, kMaxMeanWeight, kHistoryWeight));
  monitor->start();
  ASSERT_TRUE(proc.waitRead(handle));
  ASSERT_TRUE(eventually(stage::otherThreadSleeps));
  {
    Violations violations;
    Readers readers(*monitor, 3, violations);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(monitor->isRunning());
    readers.join();
    EXPECT_EQ(violations.first(), "");
  }
  monitor.reset();
  // No worker is left to read anything.
  const int after = proc.show(stage::Counters(2).step({50, 50}).text());
  EXPECT_FALSE(proc.waitRead(after, 1, std::chrono::milliseconds(2500)));
}

}  // namespace
