// container_monitor_test.cpp: the real worker in container scope on a staged
// /proc/stat whose rows carry chosen CPU numbers. The cgroup mounts are
// taken away in this process's private mount namespace, so the figures come
// from the allowed CPUs alone, and must say that no cgroup is in use.

#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cgroup_discovery.hpp"
#include "proc_stat_stage.hpp"
#include "utilization_monitor.hpp"

namespace ud = utilization_monitor_detail;

namespace {

using stage::ProcStat;
using stage::startOn;

// Rows by CPU number, each advancing 100 ticks a step: busy of them user
// time, the rest idle.
class NumberedCounters {
 public:
  void step(int cpu, int busy) {
    rows_[cpu].first += static_cast<unsigned long long>(busy);
    rows_[cpu].second += static_cast<unsigned long long>(100 - busy);
  }
  // A /proc/stat listing only `cpus`, in that order.
  std::string text(const std::vector<int>& cpus) {
    std::ostringstream s;
    s << "cpu  0 0 0 0 0 0 0 0 0 0\n";
    for (int cpu : cpus) {
      s << "cpu" << cpu << " " << rows_[cpu].first << " 0 0 "
        << rows_[cpu].second << " 0 0 0 0 0 0\n";
    }
    s << "intr 0\nctxt 0\n";
    return s.str();
  }

 private:
  std::map<int, std::pair<unsigned long long, unsigned long long> > rows_;
};

class ContainerMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROC_STAT_STAGE();
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    std::vector<ud::CgroupMount> mounts;
    ud::parseMountinfo(s.data(), s.data() + s.size(), mounts);
    for (const ud::CgroupMount& m : mounts) {
      if (::umount2(m.mountPoint.c_str(), MNT_DETACH) != 0) {
        GTEST_SKIP() << "cannot unmount " << m.mountPoint;
      }
    }
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(0, ::sched_getaffinity(0, sizeof mask, &mask));
    for (int i = 0; i < CPU_SETSIZE && allowed_.size() < 2; ++i) {
      if (CPU_ISSET(i, &mask)) allowed_.push_back(i);
    }
    if (allowed_.size() < 2) GTEST_SKIP() << "needs two CPUs";
  }
  std::vector<int> allowed_;
};

// An idle CPU outside the mask (9999: no machine here has it) is left out
// of the blend; the rows are found by their labels, wherever they stand.
TEST_F(ContainerMonitorTest, BlendsTheAllowedCpusOnlyFoundByLabel) {
  const int a = allowed_[0];
  const int b = allowed_[1];
  const int outside = 9999;
  NumberedCounters counters;
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.0, UtilizationMonitor::ContainerScope);
  ASSERT_TRUE(startOn(proc, monitor, counters.text({outside, b, a})));
  UtilizationMonitor::CgroupSource limit, usage, cpuset;
  monitor.getCgroupSources(limit, usage, cpuset);
  EXPECT_EQ(0, limit.version);
  EXPECT_EQ(0, usage.version);
  EXPECT_EQ(0, cpuset.version);

  counters.step(a, 60);
  counters.step(b, 80);
  counters.step(outside, 0);
  ASSERT_TRUE(proc.feed(counters.text({outside, b, a})));
  // 0.5 x 60 (least busy allowed) + 0.5 x 80 (highest mean).
  EXPECT_FIGURES(monitor, 70.0, 70.0);
  const UtilizationMonitor::ContainerFigures f = monitor.getContainerFigures();
  EXPECT_TRUE(f.hasSample);
  EXPECT_EQ(2, f.allowedCpus);
  // No cgroup: the CPUs /proc/stat lists are the ceiling, and there is no
  // usage or throttling to report.
  ASSERT_TRUE(f.hasLimit);
  EXPECT_EQ(3.0, f.limitCpus);
  EXPECT_FALSE(f.hasCgroupUsage);
  EXPECT_FALSE(f.hasThrottled);
  double value = -1.0;
  EXPECT_FALSE(monitor.getCgroupUsagePercent(value));
  EXPECT_FALSE(monitor.getThrottledPercent(value));
  EXPECT_EQ(-1.0, value);
  int count = 0;
  EXPECT_TRUE(monitor.getAllowedCpuCount(count));
  EXPECT_EQ(2, count);
}

// CPU b goes offline for a cycle and comes back: a's mean goes on by
// itself, and b's resumes from its own samples.
TEST_F(ContainerMonitorTest, MeansKeptPerCpuNumberAcrossAnOfflineGap) {
  const int a = allowed_[0];
  const int b = allowed_[1];
  NumberedCounters counters;
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.0, UtilizationMonitor::ContainerScope);
  ASSERT_TRUE(startOn(proc, monitor, counters.text({a, b})));

  counters.step(a, 20);
  counters.step(b, 60);
  ASSERT_TRUE(proc.feed(counters.text({a, b})));
  EXPECT_FIGURES(monitor, 40.0, 40.0);  // 0.5 x 20 + 0.5 x 60

  counters.step(a, 40);
  ASSERT_TRUE(proc.feed(counters.text({a})));  // b offline
  EXPECT_FIGURES(monitor, 35.0, 35.0);  // a only: 0.5 x 40 + 0.5 x 30

  counters.step(a, 30);
  counters.step(b, 100);
  ASSERT_TRUE(proc.feed(counters.text({a, b})));  // b back, nothing to pair
  EXPECT_FIGURES(monitor, 30.0, 30.0);  // a: 30, mean 30

  counters.step(a, 30);
  counters.step(b, 0);
  ASSERT_TRUE(proc.feed(counters.text({a, b})));
  // a's mean 30; b's mean (60 + 0) / 2 = 30 over its own two samples.
  EXPECT_FIGURES(monitor, 15.0, 15.0);  // 0.5 x 0 + 0.5 x 30
}

TEST_F(ContainerMonitorTest, HostScopeReportsNoContainerFigures) {
  NumberedCounters counters;
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.0);
  EXPECT_EQ(UtilizationMonitor::HostScope, monitor.getScope());
  ASSERT_TRUE(startOn(proc, monitor, counters.text({0, 1})));
  counters.step(0, 50);
  counters.step(1, 50);
  ASSERT_TRUE(proc.feed(counters.text({0, 1})));
  EXPECT_TRUE(monitor.hasEwmaUtilization());
  EXPECT_FALSE(monitor.getContainerFigures().hasSample);
  double value = -1.0;
  int count = -1;
  EXPECT_FALSE(monitor.getLimitCpus(value));
  EXPECT_FALSE(monitor.getAllowedCpuCount(count));
  EXPECT_EQ(-1, count);
}

}  // namespace
