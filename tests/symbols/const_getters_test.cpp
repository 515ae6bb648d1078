// Every getter called on a const monitor, and each getter's older non-const
// symbol (what binaries built before the getters were const still call)
// looked up in the library and called as those binaries do: both give the
// same answers from a stopped monitor's frozen figures.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "utilization_monitor.hpp"

namespace {

// Counter has to stay unsigned long long: the row-sum symbols below end in EPy, and in the Itanium
// C++ mangling Py is a pointer to that type.
typedef UtilizationMonitor M;
typedef unsigned long long Counter;

// The old symbol's address, as the dynamic linker resolves it for a binary
// that names it.
template <typename Fn>
Fn old(const char* mangled) {
  // RTLD_DEFAULT searches the objects already loaded into the process in the linker's usual order,
  // so the symbol is found by name without a handle to the library.
  void* p = dlsym(RTLD_DEFAULT, mangled);
  EXPECT_NE(p, nullptr) << mangled << " is not exported";
  // dlsym() gives an untyped address, so nothing checks Fn against the mangled name: each caller
  // must spell out the return type and arguments exactly. The member functions are called as plain
  // functions with the object's address as first argument, which is how this ABI passes `this`.
  return reinterpret_cast<Fn>(p);
}

bool same(const M::CgroupSource& a, const M::CgroupSource& b) {
  return a.version == b.version && a.path == b.path;
}

TEST(ConstGettersTest, EveryGetterOnAConstMonitorAnswersAsItsOldSymbol) {
  // The two weights differ, so a getter that returned the other one would fail below. These
  // arguments are the expected values of the configuration getters further down.
  M monitor(1, 0.5, 0.8, M::ContainerScope, 0);
  monitor.start();
  // Fatal, because the checks below require a first sample. The wait for the second is not
  // checked: without it the test goes on with one sample, which is why the count is only required
  // to be at least 1.
  ASSERT_TRUE(monitor.waitForNewSample(0, 30000)) << "no sample in 30 s";
  // The second cycle has pressure and cgroup figures; then they freeze.
  monitor.waitForNewSample(1, 30000);
  // Must come before the comparisons: each one makes two separate calls, and a running worker
  // could publish new figures between them.
  monitor.stop();
  // Through this reference only const members can be called, so a getter that lost its const would
  // stop the test from compiling. The old names start with _ZN, where a const member's would start
  // with _ZNK.
  const M& c = monitor;

  EXPECT_FALSE(c.isRunning());
  EXPECT_EQ(old<bool (*)(const M*)>("_ZN18UtilizationMonitor9isRunningEv")(&c),
            c.isRunning());
  EXPECT_EQ(old<double (*)(const M*)>(
                "_ZN18UtilizationMonitor18getEwmaUtilizationEv")(&c),
            c.getEwmaUtilization());
  EXPECT_EQ(old<double (*)(const M*)>(
                "_ZN18UtilizationMonitor21getEwmaRawUtilizationEv")(&c),
            c.getEwmaRawUtilization());
  EXPECT_TRUE(c.hasEwmaUtilization());
  EXPECT_EQ(old<bool (*)(const M*)>(
                "_ZN18UtilizationMonitor18hasEwmaUtilizationEv")(&c),
            c.hasEwmaUtilization());
  // Four starting values outside any valid figure, different for the two calls: if either call
  // left its arguments untouched, a comparison below would fail.
  double smoothed = -1, raw = -1, oldSmoothed = -2, oldRaw = -2;
  c.getEwmaFigures(smoothed, raw);
  old<void (*)(const M*, double&, double&)>(
      "_ZN18UtilizationMonitor14getEwmaFiguresERdS0_")(&c, oldSmoothed, oldRaw);
  EXPECT_EQ(smoothed, c.getEwmaUtilization());
  EXPECT_EQ(raw, c.getEwmaRawUtilization());
  EXPECT_EQ(oldSmoothed, smoothed);
  EXPECT_EQ(oldRaw, raw);
  EXPECT_GE(c.getEwmaSampleCount(), 1u);
  EXPECT_EQ(old<Counter (*)(const M*)>(
                "_ZN18UtilizationMonitor18getEwmaSampleCountEv")(&c),
            c.getEwmaSampleCount());

  EXPECT_EQ(c.getIntervalSeconds(), 1u);
  EXPECT_EQ(old<unsigned (*)(const M*)>(
                "_ZN18UtilizationMonitor18getIntervalSecondsEv")(&c),
            1u);
  EXPECT_EQ(c.getMaxMeanWeight(), 0.5);
  EXPECT_EQ(old<double (*)(const M*)>(
                "_ZN18UtilizationMonitor16getMaxMeanWeightEv")(&c),
            0.5);
  EXPECT_EQ(c.getHistoryWeight(), 0.8);
  EXPECT_EQ(old<double (*)(const M*)>(
                "_ZN18UtilizationMonitor16getHistoryWeightEv")(&c),
            0.8);
  EXPECT_EQ(c.getScope(), M::ContainerScope);
  EXPECT_EQ(
      old<M::Scope (*)(const M*)>("_ZN18UtilizationMonitor8getScopeEv")(&c),
      M::ContainerScope);
  EXPECT_EQ(c.getTargetPid(), 0);
  EXPECT_EQ(
      old<int (*)(const M*)>("_ZN18UtilizationMonitor12getTargetPidEv")(&c), 0);

  // Classes returned in memory: the hidden result pointer comes first.
  const M::ContainerFigures f = c.getContainerFigures();
  const M::ContainerFigures of = old<M::ContainerFigures (*)(const M*)>(
      "_ZN18UtilizationMonitor19getContainerFiguresEv")(&c);
  EXPECT_TRUE(f.hasSample);
  EXPECT_EQ(of.hasSample, f.hasSample);
  EXPECT_EQ(of.allowedCpus, f.allowedCpus);
  EXPECT_EQ(of.hasLimit, f.hasLimit);
  EXPECT_EQ(of.hasCgroupUsage, f.hasCgroupUsage);
  // Compared even when hasCgroupUsage is false, so the value of an absent figure has to match too.
  EXPECT_EQ(of.cgroupUsagePercent, f.cgroupUsagePercent);
  EXPECT_TRUE(same(of.usageSource, f.usageSource));

  int cpus = -1, oldCpus = -2;
  EXPECT_TRUE(c.getAllowedCpuCount(cpus));
  EXPECT_TRUE(old<bool (*)(const M*, int&)>(
      "_ZN18UtilizationMonitor18getAllowedCpuCountERi")(&c, oldCpus));
  EXPECT_EQ(cpus, f.allowedCpus);
  EXPECT_EQ(oldCpus, cpus);
  // Each optional figure: present or not alike, and the same value.
  struct Optional {
    const char* mangled;
    // The const in this pointer type makes the table accept only the const getters.
    bool (M::*getter)(double&) const;
  } optionals[] = {
      {"_ZN18UtilizationMonitor12getLimitCpusERd", &M::getLimitCpus},
      {"_ZN18UtilizationMonitor21getCgroupUsagePercentERd",
       &M::getCgroupUsagePercent},
      {"_ZN18UtilizationMonitor19getThrottledPercentERd",
       &M::getThrottledPercent},
  };
  for (const Optional& o : optionals) {
    // Both start at the same -1, unlike the pairs above: when a figure is absent and neither call
    // writes its argument, the values still compare equal.
    double value = -1, oldValue = -1;
    const bool has = (c.*o.getter)(value);
    EXPECT_EQ(old<bool (*)(const M*, double&)>(o.mangled)(&c, oldValue), has)
        << o.mangled;
    EXPECT_EQ(oldValue, value) << o.mangled;
  }
  M::CgroupSource limit, usage, cpuset, oldLimit, oldUsage, oldCpuset;
  c.getCgroupSources(limit, usage, cpuset);
  old<void (*)(const M*, M::CgroupSource&, M::CgroupSource&, M::CgroupSource&)>(
      "_ZN18UtilizationMonitor16getCgroupSourcesERNS_12CgroupSourceES1_S1_")(
      &c, oldLimit, oldUsage, oldCpuset);
  EXPECT_TRUE(same(limit, oldLimit));
  EXPECT_TRUE(same(usage, oldUsage));
  EXPECT_TRUE(same(cpuset, oldCpuset));
  // Two separate calls can be expected to name the same source only because the worker has
  // stopped.
  EXPECT_TRUE(same(usage, f.usageSource));

  const M::LoadFigures load = c.getLoadFigures();
  const M::LoadFigures oldLoad = old<M::LoadFigures (*)(const M*)>(
      "_ZN18UtilizationMonitor14getLoadFiguresEv")(&c);
  EXPECT_TRUE(load.hasSample);
  EXPECT_EQ(oldLoad.hasSample, load.hasSample);
  EXPECT_EQ(oldLoad.averageBusyPercent, load.averageBusyPercent);
  EXPECT_EQ(oldLoad.highestMeanPercent, load.highestMeanPercent);
  // The flag is compared, not required to be true, so the test also passes where no pressure
  // figure is available.
  EXPECT_EQ(oldLoad.hasPressureSome, load.hasPressureSome);
  EXPECT_EQ(oldLoad.pressureSomePercent, load.pressureSomePercent);
  const M::KernelCounters k = c.getKernelCounters();
  const M::KernelCounters oldK = old<M::KernelCounters (*)(const M*)>(
      "_ZN18UtilizationMonitor17getKernelCountersEv")(&c);
  EXPECT_EQ(oldK.hasPressureSome, k.hasPressureSome);
  EXPECT_EQ(oldK.pressureSomeSeconds, k.pressureSomeSeconds);
  EXPECT_EQ(oldK.hasCgroupUsage, k.hasCgroupUsage);
  EXPECT_EQ(oldK.cgroupUsageSeconds, k.cgroupUsageSeconds);
  EXPECT_EQ(oldK.periods, k.periods);

  // The row sums, on a row of ten counters.
  Counter row[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // With the row 1 to 10, the total of 36 is the sum of the first eight counters; all ten would
  // give 55. Busy time is 36 - 4 = 32: it leaves out the idle counter but keeps the I/O wait of 5.
  struct Sum {
    const char* mangled;
    Counter (M::*getter)(Counter*) const;
    Counter want;
  } sums[] = {
      {"_ZN18UtilizationMonitor14getRunningTimeEPy", &M::getRunningTime, 3},
      {"_ZN18UtilizationMonitor13getIoWaitTimeEPy", &M::getIoWaitTime, 5},
      {"_ZN18UtilizationMonitor11getIdleTimeEPy", &M::getIdleTime, 4},
      {"_ZN18UtilizationMonitor12getTotalTimeEPy", &M::getTotalTime, 36},
      {"_ZN18UtilizationMonitor11getBusyTimeEPy", &M::getBusyTime, 32},
  };
  // All ten calls share one row through a non-const pointer, so the results hold only as long as
  // no getter changes it.
  for (const Sum& s : sums) {
    EXPECT_EQ((c.*s.getter)(row), s.want) << s.mangled;
    EXPECT_EQ(old<Counter (*)(const M*, Counter*)>(s.mangled)(&c, row), s.want)
        << s.mangled;
  }
}

}  // namespace
