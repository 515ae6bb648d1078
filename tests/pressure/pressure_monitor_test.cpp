// pressure_monitor_test.cpp: the real worker's load figures, pressure share
// and counters in host scope, on a staged /proc/stat and a staged
// /proc/pressure/cpu, each mounted in this process's private mount
// namespace; and pressure files that are unreadable or missing.

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "idle_cgroup.hpp"
#include "proc_stat_stage.hpp"
#include "staged_tree.hpp"
#include "utilization_monitor.hpp"

namespace {

using stage::Counters;
using stage::ProcStat;
using stage::startOn;

const char kPressure[] = "/proc/pressure/cpu";

std::string pressureText(unsigned long long some, unsigned long long full) {
  return "some avg10=0.00 avg60=0.00 avg300=0.00 total=" +
         std::to_string(some) +
         "\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=" +
         std::to_string(full) + "\n";
}

// Something mounted over /proc/pressure/cpu (or /proc/pressure) for one
// test, unmounted at its end, pass or fail.
class Mounted {
 public:
  Mounted(const std::string& source, const char* target, const char* type,
          unsigned long flags)
      : target_(target) {
    mounted_ = ::mount(source.c_str(), target, type, flags, NULL) == 0;
  }
  ~Mounted() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }

 private:
  std::string target_;
  bool mounted_;
};

class PressureMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROC_STAT_STAGE();
    if (::access(kPressure, F_OK) != 0) {
      GTEST_SKIP() << "no " << kPressure << " to stage over";
    }
  }
  staged::Tree tree;
};

TEST_F(PressureMonitorTest, FiguresOfEachCycleFromStagedFiles) {
  tree.write("cpu", pressureText(1000000, 777));
  Mounted pressure(tree.root() + "/cpu", kPressure, "none", MS_BIND);
  ASSERT_TRUE(pressure.ok());
  ProcStat proc;
  Counters cpus(2);
  UtilizationMonitor monitor(1, 0.5, 0.5);
  EXPECT_FALSE(monitor.getLoadFigures().hasSample);
  EXPECT_FALSE(monitor.getKernelCounters().hasPressureSome);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
  EXPECT_FALSE(monitor.getLoadFigures().hasSample);

  // 250 ms stalled over one interval of a second or a little more.
  tree.write("cpu", pressureText(1250000, 888));
  ASSERT_TRUE(proc.feed(cpus.step({20, 60}).text()));
  UtilizationMonitor::LoadFigures f = monitor.getLoadFigures();
  UtilizationMonitor::KernelCounters k = monitor.getKernelCounters();
  EXPECT_TRUE(f.hasSample);
  EXPECT_DOUBLE_EQ(40.0, f.averageBusyPercent);
  EXPECT_DOUBLE_EQ(20.0, f.leastBusyPercent);
  EXPECT_DOUBLE_EQ(60.0, f.highestMeanPercent);
  EXPECT_TRUE(f.hasPressureSome);
  EXPECT_LE(f.pressureSomePercent, 25.0);
  EXPECT_GT(f.pressureSomePercent, 2.5);
  // Host scope: the system-wide "full" line is left out.
  EXPECT_FALSE(f.hasPressureFull);
  EXPECT_TRUE(k.hasPressureSome);
  EXPECT_DOUBLE_EQ(1.25, k.pressureSomeSeconds);
  EXPECT_FALSE(k.hasPressureFull);
  EXPECT_FALSE(k.hasCgroupUsage);
  EXPECT_FALSE(k.hasThrottled);

  // Garbage: no pressure this cycle, the CPU figures go on. Means: 55, 35.
  tree.write("cpu", "some avg10=0.00 total=oops\n");
  ASSERT_TRUE(proc.feed(cpus.step({90, 10}).text()));
  f = monitor.getLoadFigures();
  EXPECT_TRUE(f.hasSample);
  EXPECT_DOUBLE_EQ(50.0, f.averageBusyPercent);
  EXPECT_DOUBLE_EQ(10.0, f.leastBusyPercent);
  EXPECT_DOUBLE_EQ(55.0, f.highestMeanPercent);
  EXPECT_FALSE(f.hasPressureSome);
  EXPECT_FALSE(monitor.getKernelCounters().hasPressureSome);
  EXPECT_NEAR(monitor.getEwmaRawUtilization(), 0.5 * 10.0 + 0.5 * 55.0, 1e-9);

  // Readable again: a total, but no share before a second good reading.
  tree.write("cpu", pressureText(2000000, 999));
  ASSERT_TRUE(proc.feed(cpus.step({50, 50}).text()));
  EXPECT_FALSE(monitor.getLoadFigures().hasPressureSome);
  EXPECT_DOUBLE_EQ(2.0, monitor.getKernelCounters().pressureSomeSeconds);
  tree.write("cpu", pressureText(2500000, 999));
  ASSERT_TRUE(proc.feed(cpus.step({50, 50}).text()));
  f = monitor.getLoadFigures();
  EXPECT_TRUE(f.hasPressureSome);
  EXPECT_LE(f.pressureSomePercent, 50.0);
  EXPECT_GT(f.pressureSomePercent, 5.0);

  // A total that went backwards (a counter reset) gives no share.
  tree.write("cpu", pressureText(10, 0));
  ASSERT_TRUE(proc.feed(cpus.step({50, 50}).text()));
  EXPECT_FALSE(monitor.getLoadFigures().hasPressureSome);
  EXPECT_TRUE(monitor.getKernelCounters().hasPressureSome);
  monitor.stop();
}

// A file whose every read fails (this process's memory at address 0, read
// as EIO, standing in for psi=0's EOPNOTSUPP), or none at all: no pressure
// figures, no trigger, and the monitor runs as ever.
TEST_F(PressureMonitorTest, UnreadableOrMissingPressureFile) {
  const std::string memory = "/proc/" + std::to_string(::getpid()) + "/mem";
  for (int missing = 0; missing < 2; ++missing) {
    SCOPED_TRACE(missing ? "missing" : "unreadable");
    Mounted over(missing ? std::string("none") : memory,
                 missing ? "/proc/pressure" : kPressure,
                 missing ? "tmpfs" : "none", missing ? 0 : MS_BIND);
    ASSERT_TRUE(over.ok());
    ProcStat proc;
    Counters cpus(1);
    UtilizationMonitor monitor(1, 0.5, 0.5);
    ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
    ASSERT_TRUE(proc.feed(cpus.step({30}).text()));
    const UtilizationMonitor::LoadFigures f = monitor.getLoadFigures();
    EXPECT_TRUE(f.hasSample);
    EXPECT_DOUBLE_EQ(30.0, f.averageBusyPercent);
    EXPECT_FALSE(f.hasPressureSome);
    EXPECT_FALSE(f.hasPressureFull);
    const UtilizationMonitor::KernelCounters k = monitor.getKernelCounters();
    EXPECT_FALSE(k.hasPressureSome);
    EXPECT_FALSE(k.hasPressureFull);
    EXPECT_EQ(UtilizationMonitor::PressureUnavailable,
              monitor.waitForCpuPressure(500, 2000, 5000));
    EXPECT_TRUE(monitor.isRunning());
    monitor.stop();
  }
}

// A regular file put over /proc/pressure/cpu is read for figures, but no
// trigger is written into it: the wait is unavailable, the file unchanged.
TEST_F(PressureMonitorTest, NoTriggerWrittenIntoARegularFile) {
  tree.write("cpu", pressureText(1000, 0));
  Mounted pressure(tree.root() + "/cpu", kPressure, "none", MS_BIND);
  ASSERT_TRUE(pressure.ok());
  ProcStat proc;
  Counters cpus(1);
  UtilizationMonitor monitor(1, 0.5, 0.5);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
  EXPECT_EQ(UtilizationMonitor::PressureUnavailable,
            monitor.waitForCpuPressure(500, 2000, 5000));
  monitor.stop();
  std::ifstream in((tree.root() + "/cpu").c_str(), std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  EXPECT_EQ(pressureText(1000, 0), after);
}

// An idle cgroup's cpu.pressure put over /proc/pressure/cpu takes the
// trigger but never signals: the waits end by their timeout, by stop(), or
// at once on a monitor that is not running.
TEST_F(PressureMonitorTest, WaitsEndOnTimeoutStopAndWhenNotRunning) {
  staged::IdleCgroup idle;
  if (!idle.ok()) GTEST_SKIP() << "no writable cgroup v2 with cpu.pressure";
  Mounted pressure(idle.pressure(), kPressure, "none", MS_BIND);
  ASSERT_TRUE(pressure.ok());
  UtilizationMonitor monitor(1, 0.5, 0.5);
  // Longer than the test may run: only a wait that ends at once passes.
  EXPECT_EQ(UtilizationMonitor::PressureTimedOut,
            monitor.waitForCpuPressure(500, 2000, 600000));

  ProcStat proc;
  Counters cpus(1);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
  EXPECT_EQ(UtilizationMonitor::PressureTimedOut,
            monitor.waitForCpuPressure(500, 2000, 100));

  const int kWaiters = 4;
  std::atomic<int> timedOut(0);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (monitor.waitForCpuPressure(500, 2000, 600000) ==
          UtilizationMonitor::PressureTimedOut) {
        ++timedOut;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::chrono::steady_clock::time_point stopAt =
      std::chrono::steady_clock::now();
  monitor.stop();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(kWaiters, timedOut.load());
  // Promptly: far inside the waits' ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(5));
  EXPECT_EQ(UtilizationMonitor::PressureTimedOut,
            monitor.waitForCpuPressure(500, 2000, 60000));
}

}  // namespace
