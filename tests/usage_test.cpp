// usage_test.cpp: per-CPU shares from two counter rows, the per-CPU running
// means, and the blended utilization with its EWMA.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "utilization_monitor.hpp"

namespace {

typedef std::array<unsigned long long, 10> Row;
typedef UtilizationMonitor::CpuUsageResult Usage;
const unsigned long long kMax = 18446744073709551615ULL;  // 2^64 - 1

std::string FixturePath(const char* file) {
  return std::string(UM_FIXTURE_DIR) + "/" + file;
}

// A table read from a fixture, released with the test.
struct Snapshot {
  explicit Snapshot(UtilizationMonitor& m) : monitor(m) {}
  ~Snapshot() { monitor.freeMatrix(table, count); }
  bool Read(const char* file) {
    return monitor.readPerCpuStats(table, count, FixturePath(file).c_str());
  }

  UtilizationMonitor& monitor;
  unsigned long long** table = nullptr;
  int count = 0;
};

Usage Record(double busy, double mean) {
  Usage r = {};
  r.busyPercent = busy;
  r.meanBusyPercent = mean;
  return r;
}

TEST(RowSumsTest, EachSumTakesItsColumns) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  // Column i holds 10^i, so each digit of a sum names one column.
  Row row = {1,      10,      100,      1000,      10000,
             100000, 1000000, 10000000, 100000000, 1000000000};
  EXPECT_EQ(11u, monitor.getRunningTime(row.data()));
  EXPECT_EQ(10000u, monitor.getIoWaitTime(row.data()));
  EXPECT_EQ(1000u, monitor.getIdleTime(row.data()));
  // Guest and guest_nice are inside user and nice already.
  EXPECT_EQ(11111111u, monitor.getTotalTime(row.data()));
  EXPECT_EQ(11110111u, monitor.getBusyTime(row.data()));
}

struct UsageCase {
  const char* name;
  Row prev;
  Row curr;
  int cpuIndex;
  unsigned long long runningTicks;
  unsigned long long ioWaitTicks;
  unsigned long long idleTicks;
  unsigned long long totalTicks;
  double runningPercent;
  double ioWaitPercent;
  double idlePercent;
  double busyPercent;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

const UsageCase kUsageCases[] = {
    {"UserAndIdleAdvance",
     {1000, 20, 300, 5000, 40, 5, 6, 7, 0, 0},
     {1050, 20, 300, 5150, 40, 5, 6, 7, 0, 0},
     0,
     50,
     0,
     150,
     200,
     25.0,
     0.0,
     75.0,
     25.0},
    {"IdenticalRows",
     {1000, 20, 300, 5000, 40, 5, 6, 7, 8, 9},
     {1000, 20, 300, 5000, 40, 5, 6, 7, 8, 9},
     1,
     0,
     0,
     0,
     0,
     0.0,
     0.0,
     0.0,
     0.0},
    // iowait is not monotonic on every kernel; its decrease counts as none.
    {"IowaitBackwards",
     {18, 0, 0, 100, 80, 2, 0, 0, 0, 0},
     {48, 0, 0, 150, 40, 22, 0, 0, 0, 0},
     2,
     30,
     0,
     50,
     100,
     30.0,
     0.0,
     50.0,
     50.0},
    // A CPU back from offline restarts idle and iowait from small values.
    {"IdleRestartsAfterOffline",
     {1414, 28, 1441, 711404, 2605, 264, 28, 0, 0, 0},
     {1422, 28, 1457, 103, 0, 264, 53, 0, 0, 0},
     8,
     8,
     0,
     0,
     49,
     800.0 / 49.0,
     0.0,
     0.0,
     100.0},
    {"EveryCounterBackwards",
     {900, 90, 900, 9000, 90, 9, 9, 9, 9, 9},
     {100, 10, 100, 1000, 10, 1, 1, 1, 1, 1},
     4,
     0,
     0,
     0,
     0,
     0.0,
     0.0,
     0.0,
     0.0},
    // guest +30 and guest_nice +10 are already in the user +30 and nice +10.
    {"GuestAdvancesInsideUser",
     {100, 10, 0, 1000, 0, 0, 0, 0, 50, 5},
     {130, 20, 0, 1060, 0, 0, 0, 0, 80, 15},
     3,
     40,
     0,
     60,
     100,
     40.0,
     0.0,
     60.0,
     40.0},
    // Differences are taken in integers: as doubles these counters would be
    // equal.
    {"CountersNearTop",
     {kMax - 10, 0, 0, kMax - 40, 0, 0, 0, 0, 0, 0},
     {kMax, 0, 0, kMax - 10, 0, 0, 0, 0, 0, 0},
     7,
     10,
     0,
     30,
     40,
     25.0,
     0.0,
     75.0,
     25.0},
};

class CalculateUsageTest : public testing::TestWithParam<UsageCase> {};

TEST_P(CalculateUsageTest, TicksAndPercentages) {
  const UsageCase& c = GetParam();
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Row prev = c.prev;
  Row curr = c.curr;
  const Usage r = monitor.calculateUsage(prev.data(), curr.data(), c.cpuIndex);

  EXPECT_EQ(c.cpuIndex, r.cpuIndex);
  EXPECT_EQ(c.runningTicks, r.runningTicks);
  EXPECT_EQ(c.ioWaitTicks, r.ioWaitTicks);
  EXPECT_EQ(c.idleTicks, r.idleTicks);
  EXPECT_EQ(c.totalTicks, r.totalTicks);
  EXPECT_DOUBLE_EQ(c.runningPercent, r.runningPercent);
  EXPECT_DOUBLE_EQ(c.ioWaitPercent, r.ioWaitPercent);
  EXPECT_DOUBLE_EQ(c.idlePercent, r.idlePercent);
  EXPECT_DOUBLE_EQ(c.busyPercent, r.busyPercent);
  EXPECT_EQ(0.0, r.meanBusyPercent);
  // The rows are read, not written.
  EXPECT_EQ(c.prev, prev);
  EXPECT_EQ(c.curr, curr);
}

INSTANTIATE_TEST_SUITE_P(Rows, CalculateUsageTest,
                         testing::ValuesIn(kUsageCases),
                         [](const testing::TestParamInfo<UsageCase>& info) {
                           return std::string(info.param.name);
                         });

// Consecutive captures, rows paired by position as the sampling loop pairs
// them, including pairs where counters reset or a CPU went offline.
struct CapturePair {
  const char* name;
  const char* prevFile;
  const char* currFile;
};

void PrintTo(const CapturePair& c, std::ostream* os) {
  *os << c.prevFile << " -> " << c.currFile;
}

const CapturePair kCapturePairs[] = {
    {"Pcp4Cpu501s", "pcp-cgroups-root-002-4cpu-t0.stat",
     "pcp-cgroups-root-003-4cpu-t1.stat"},
    {"Telegraf16Cpu", "telegraf-cpu-default-16cpu-t0.stat",
     "telegraf-cpu-default-16cpu-t1.stat"},
    {"Collectl2Cpu1s", "pcp-collectl-debian-rt-2cpu-t0.stat",
     "pcp-collectl-debian-rt-2cpu-t1.stat"},
    {"SysstatT0T1CpuOffline", "sysstat-root1-t0.stat", "sysstat-root2-t1.stat"},
    {"SysstatT1T2GapAndIowaitDown", "sysstat-root2-t1.stat",
     "sysstat-root3-t2.stat"},
    {"SysstatT2T3CpuBackReset", "sysstat-root3-t2.stat",
     "sysstat-root4-t3.stat"},
    {"SysstatT3T4IdleReset", "sysstat-root4-t3.stat", "sysstat-root5-t4.stat"},
    {"SysstatT4T5OneCpuMoved", "sysstat-root5-t4.stat",
     "sysstat-root6b-t5.stat"},
    {"TelegrafTotalDecreases", "telegraf-cpu-times-decrease-t0.stat",
     "telegraf-cpu-times-decrease-t1.stat"},
    {"TelegrafTotalRecovers", "telegraf-cpu-times-decrease-t1.stat",
     "telegraf-cpu-times-decrease-t2.stat"},
    {"PsutilStealDecrease", "psutil-steal-decrease-2cpu-t0.stat",
     "psutil-steal-decrease-2cpu-t1.stat"},
    {"BelowCpu22Offline", "below-24cpu.stat", "below-24cpu-offline-cpu22.stat"},
    {"GuestOnlyAdvances", "procfs-fixtures-8cpu.stat",
     "node_exporter-8cpu-guest.stat"},
};

class CapturePairTest : public testing::TestWithParam<CapturePair> {};

TEST_P(CapturePairTest, SharesStayWithinRange) {
  const CapturePair& c = GetParam();
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Snapshot prev(monitor);
  Snapshot curr(monitor);
  ASSERT_TRUE(prev.Read(c.prevFile));
  ASSERT_TRUE(curr.Read(c.currFile));

  const int n = std::min(prev.count, curr.count);
  ASSERT_GE(n, 1);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const Usage r = monitor.calculateUsage(prev.table[i], curr.table[i], i);
    EXPECT_EQ(i, r.cpuIndex);
    EXPECT_LE(r.runningTicks + r.ioWaitTicks + r.idleTicks, r.totalTicks);
    for (double share :
         {r.runningPercent, r.ioWaitPercent, r.idlePercent, r.busyPercent}) {
      EXPECT_GE(share, 0.0);
      EXPECT_LE(share, 100.0);
    }
    if (r.totalTicks > 0) {
      EXPECT_NEAR(100.0, r.busyPercent + r.idlePercent, 1e-9);
    } else {
      EXPECT_EQ(0.0, r.busyPercent + r.idlePercent + r.runningPercent +
                         r.ioWaitPercent);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, CapturePairTest,
                         testing::ValuesIn(kCapturePairs),
                         [](const testing::TestParamInfo<CapturePair>& info) {
                           return std::string(info.param.name);
                         });

// Known rows of those pairs, worked out by hand from the files.
struct CaptureRow {
  const char* name;
  const char* prevFile;
  const char* currFile;
  int row;
  unsigned long long runningTicks;
  unsigned long long ioWaitTicks;
  unsigned long long idleTicks;
  unsigned long long totalTicks;
  double runningPercent;
  double ioWaitPercent;
  double idlePercent;
  double busyPercent;
};

void PrintTo(const CaptureRow& c, std::ostream* os) {
  *os << c.prevFile << " -> " << c.currFile << " row " << c.row;
}

const CaptureRow kCaptureRows[] = {
    // Telegraf publishes these shares for cpu0 of this step; its denominator
    // is the first eight columns too.
    {"Telegraf16CpuRow0", "telegraf-cpu-default-16cpu-t0.stat",
     "telegraf-cpu-default-16cpu-t1.stat", 0, 2594, 210, 612568, 618805,
     0.41919506144908336, 0.03393637737251638, 98.99208959203628,
     100.0 - 98.99208959203628},
    // cpu3's idle and iowait restart: only user, system, irq, softirq count.
    {"SysstatIdleResetRow3", "sysstat-root4-t3.stat", "sysstat-root5-t4.stat",
     3, 206, 0, 0, 350, 100.0 * 206 / 350, 0.0, 0.0, 100.0},
    {"SysstatOnlyCpu0MovedRow0", "sysstat-root5-t4.stat",
     "sysstat-root6b-t5.stat", 0, 100, 0, 0, 100, 100.0, 0.0, 0.0, 100.0},
    {"SysstatUnchangedRow8", "sysstat-root5-t4.stat", "sysstat-root6b-t5.stat",
     8, 0, 0, 0, 0, 0.0, 0.0, 0.0, 0.0},
    // iowait 80 -> 40 and irq 2 -> 1: only user's +20 is left.
    {"TelegrafTotalDecreases", "telegraf-cpu-times-decrease-t0.stat",
     "telegraf-cpu-times-decrease-t1.stat", 0, 20, 0, 0, 20, 100.0, 0.0, 0.0,
     100.0},
    {"TelegrafTotalRecovers", "telegraf-cpu-times-decrease-t1.stat",
     "telegraf-cpu-times-decrease-t2.stat", 0, 18, 80, 0, 100, 18.0, 80.0, 0.0,
     100.0},
    // user +1 while steal -1: the tick of user time is not cancelled out.
    {"PsutilStealDecreaseRow1", "psutil-steal-decrease-2cpu-t0.stat",
     "psutil-steal-decrease-2cpu-t1.stat", 1, 1, 0, 0, 1, 100.0, 0.0, 0.0,
     100.0},
    // cpu22 against cpu23: only user and nice are larger on cpu23.
    {"BelowCpu22AgainstCpu23", "below-24cpu.stat",
     "below-24cpu-offline-cpu22.stat", 22, 76866, 0, 0, 76866, 100.0, 0.0, 0.0,
     100.0},
    {"GuestOnlyAdvancesRow7", "procfs-fixtures-8cpu.stat",
     "node_exporter-8cpu-guest.stat", 7, 0, 0, 0, 0, 0.0, 0.0, 0.0, 0.0},
};

class CaptureRowTest : public testing::TestWithParam<CaptureRow> {};

TEST_P(CaptureRowTest, MatchesHandComputedShares) {
  const CaptureRow& c = GetParam();
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Snapshot prev(monitor);
  Snapshot curr(monitor);
  ASSERT_TRUE(prev.Read(c.prevFile));
  ASSERT_TRUE(curr.Read(c.currFile));
  ASSERT_LT(c.row, std::min(prev.count, curr.count));

  const Usage r =
      monitor.calculateUsage(prev.table[c.row], curr.table[c.row], c.row);
  EXPECT_EQ(c.runningTicks, r.runningTicks);
  EXPECT_EQ(c.ioWaitTicks, r.ioWaitTicks);
  EXPECT_EQ(c.idleTicks, r.idleTicks);
  EXPECT_EQ(c.totalTicks, r.totalTicks);
  EXPECT_NEAR(c.runningPercent, r.runningPercent, 1e-9);
  EXPECT_NEAR(c.ioWaitPercent, r.ioWaitPercent, 1e-9);
  EXPECT_NEAR(c.idlePercent, r.idlePercent, 1e-9);
  EXPECT_NEAR(c.busyPercent, r.busyPercent, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureRowTest,
                         testing::ValuesIn(kCaptureRows),
                         [](const testing::TestParamInfo<CaptureRow>& info) {
                           return std::string(info.param.name);
                         });

TEST(PerCpuMeansTest, FirstSampleOverwrites) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  monitor.ensureMeanStorage(2);
  // Leave a NaN behind: averaging it in, even with weight 0, would keep it.
  Usage poisoned[] = {Record(std::nan(""), 0.0), Record(60.0, 0.0)};
  monitor.updatePerCpuMeans(poisoned, 2, 1);
  EXPECT_TRUE(std::isnan(poisoned[0].meanBusyPercent));
  EXPECT_EQ(60.0, poisoned[1].meanBusyPercent);

  // A new run starts again at sample 1: the old means are dropped.
  Usage again[] = {Record(70.0, 0.0), Record(10.0, 0.0)};
  monitor.updatePerCpuMeans(again, 2, 1);
  EXPECT_EQ(70.0, again[0].meanBusyPercent);
  EXPECT_EQ(10.0, again[1].meanBusyPercent);
}

TEST(PerCpuMeansTest, EachCpuKeepsItsOwnMean) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  monitor.ensureMeanStorage(2);
  const double busy[3][2] = {{20.0, 80.0}, {20.0, 80.0}, {50.0, 20.0}};
  Usage records[2];
  for (int s = 0; s < 3; ++s) {
    records[0] = Record(busy[s][0], 0.0);
    records[1] = Record(busy[s][1], 0.0);
    monitor.updatePerCpuMeans(records, 2, s + 1);
  }
  // (50 + 2 * 20) / 3 and (20 + 2 * 80) / 3.
  EXPECT_DOUBLE_EQ(30.0, records[0].meanBusyPercent);
  EXPECT_DOUBLE_EQ(60.0, records[1].meanBusyPercent);
  EXPECT_EQ(50.0, records[0].busyPercent);
}

TEST(MeanStorageTest, SameLengthKeepsMeans) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  monitor.ensureMeanStorage(2);
  Usage first[] = {Record(20.0, 0.0), Record(60.0, 0.0)};
  monitor.updatePerCpuMeans(first, 2, 1);

  monitor.ensureMeanStorage(2);
  Usage second[] = {Record(40.0, 0.0), Record(80.0, 0.0)};
  monitor.updatePerCpuMeans(second, 2, 2);
  EXPECT_DOUBLE_EQ(30.0, second[0].meanBusyPercent);
  EXPECT_DOUBLE_EQ(70.0, second[1].meanBusyPercent);
}

TEST(MeanStorageTest, OtherLengthStartsFromZeros) {
  UtilizationMonitor monitor(1, 0.5, 0.5);
  monitor.ensureMeanStorage(2);
  Usage first[] = {Record(20.0, 0.0), Record(60.0, 0.0)};
  monitor.updatePerCpuMeans(first, 2, 1);

  // Sample 2 over zeros gives half of each busy share.
  monitor.ensureMeanStorage(3);
  Usage grown[] = {Record(40.0, 0.0), Record(80.0, 0.0), Record(10.0, 0.0)};
  monitor.updatePerCpuMeans(grown, 3, 2);
  EXPECT_DOUBLE_EQ(20.0, grown[0].meanBusyPercent);
  EXPECT_DOUBLE_EQ(40.0, grown[1].meanBusyPercent);
  EXPECT_DOUBLE_EQ(5.0, grown[2].meanBusyPercent);

  monitor.ensureMeanStorage(1);
  Usage shrunk[] = {Record(40.0, 0.0)};
  monitor.updatePerCpuMeans(shrunk, 1, 2);
  EXPECT_DOUBLE_EQ(20.0, shrunk[0].meanBusyPercent);
}

TEST(MonitorTest, FreshMonitorReportsNothing) {
  UtilizationMonitor monitor(1, 0.5, 0.8);
  EXPECT_FALSE(monitor.isRunning());
  EXPECT_EQ(0.0, monitor.getEwmaUtilization());
  EXPECT_EQ(0.0, monitor.getEwmaRawUtilization());
  EXPECT_FALSE(monitor.hasEwmaUtilization());
}

TEST(EwmaTest, FiguresComeFromOneCycleAndMarkTheFirstValue) {
  UtilizationMonitor monitor(1, 0.0, 0.5);
  double smoothed = -1.0, raw = -1.0;
  monitor.getEwmaFigures(smoothed, raw);
  EXPECT_EQ(0.0, smoothed);
  EXPECT_EQ(0.0, raw);

  // An idle first sample is a real 0.0, unlike the one before any sample.
  Usage idle[] = {Record(0.0, 0.0)};
  monitor.computeTotalUtilizationEwma(idle, 1, false);
  EXPECT_TRUE(monitor.hasEwmaUtilization());

  Usage busy[] = {Record(80.0, 0.0)};
  monitor.computeTotalUtilizationEwma(busy, 1, false);
  monitor.getEwmaFigures(smoothed, raw);
  EXPECT_EQ(40.0, smoothed);
  EXPECT_EQ(80.0, raw);
}

TEST(EwmaTest, SampleCountGrowsWithEachPublishedValue) {
  UtilizationMonitor monitor(1, 0.0, 0.5);
  EXPECT_EQ(0u, monitor.getEwmaSampleCount());
  Usage records[] = {Record(30.0, 0.0)};
  monitor.computeTotalUtilizationEwma(records, 1, false);
  EXPECT_EQ(1u, monitor.getEwmaSampleCount());
  // Identical figures are still a new sample; no records are none.
  monitor.computeTotalUtilizationEwma(records, 1, false);
  monitor.computeTotalUtilizationEwma(records, 0, false);
  EXPECT_EQ(2u, monitor.getEwmaSampleCount());
}

class MaxMeanWeightTest : public testing::TestWithParam<double> {};

// One CPU's share and mean are equal, so any blend of them is that share;
// these weights are exact in binary, so the blend is too.
TEST_P(MaxMeanWeightTest, SingleCpuBlendIsItsShare) {
  UtilizationMonitor monitor(1, GetParam(), 0.8);
  monitor.ensureMeanStorage(1);
  Usage records[] = {Record(40.0, 0.0)};
  monitor.updatePerCpuMeans(records, 1, 1);
  EXPECT_EQ(40.0, monitor.computeTotalUtilizationEwma(records, 1, false));
  EXPECT_EQ(40.0, monitor.getEwmaUtilization());
  EXPECT_EQ(40.0, monitor.getEwmaRawUtilization());
}

INSTANTIATE_TEST_SUITE_P(Weights, MaxMeanWeightTest,
                         testing::Values(0.0, 0.25, 0.5, 0.75, 1.0),
                         [](const testing::TestParamInfo<double>& info) {
                           return "Percent" + std::to_string(static_cast<int>(
                                                  info.param * 100));
                         });

TEST(EwmaTest, BlendsLowestShareWithHighestMean) {
  // Lowest share and highest mean sit in different records, in either order.
  UtilizationMonitor monitor(1, 0.5, 0.8);
  Usage records[] = {Record(10.0, 30.0), Record(90.0, 70.0)};
  EXPECT_DOUBLE_EQ(40.0, monitor.computeTotalUtilizationEwma(records, 2, true));

  UtilizationMonitor reversed(1, 0.5, 0.8);
  Usage swapped[] = {Record(90.0, 70.0), Record(10.0, 30.0)};
  EXPECT_DOUBLE_EQ(40.0,
                   reversed.computeTotalUtilizationEwma(swapped, 2, true));
}

TEST(EwmaTest, HistoryWeightSmoothsLaterValues) {
  // maxMeanWeight 0: the blend is the lowest share.
  UtilizationMonitor monitor(1, 0.0, 0.8);
  Usage first[] = {Record(50.0, 0.0)};
  EXPECT_EQ(50.0, monitor.computeTotalUtilizationEwma(first, 1, false));
  EXPECT_EQ(50.0, monitor.getEwmaRawUtilization());

  Usage second[] = {Record(100.0, 0.0)};
  EXPECT_DOUBLE_EQ(60.0, monitor.computeTotalUtilizationEwma(second, 1, false));
  EXPECT_DOUBLE_EQ(60.0, monitor.getEwmaUtilization());
  EXPECT_EQ(100.0, monitor.getEwmaRawUtilization());
}

TEST(EwmaTest, ReturnRawSelectsFigure) {
  UtilizationMonitor monitor(1, 0.0, 0.5);
  Usage busy[] = {Record(100.0, 0.0)};
  Usage idle[] = {Record(0.0, 0.0)};
  monitor.computeTotalUtilizationEwma(busy, 1, false);

  EXPECT_EQ(0.0, monitor.computeTotalUtilizationEwma(idle, 1, true));
  EXPECT_EQ(50.0, monitor.getEwmaUtilization());
  EXPECT_EQ(25.0, monitor.computeTotalUtilizationEwma(idle, 1, false));
  EXPECT_EQ(0.0, monitor.getEwmaRawUtilization());
}

TEST(EwmaTest, NoRecordsChangesNothing) {
  UtilizationMonitor monitor(1, 0.0, 0.5);
  Usage unused[] = {Record(70.0, 70.0)};
  EXPECT_EQ(0.0, monitor.computeTotalUtilizationEwma(unused, 0, false));
  EXPECT_EQ(0.0, monitor.computeTotalUtilizationEwma(unused, 0, true));
  EXPECT_EQ(0.0, monitor.getEwmaUtilization());
  EXPECT_EQ(0.0, monitor.getEwmaRawUtilization());
  EXPECT_FALSE(monitor.hasEwmaUtilization());

  // The first real value still starts the average rather than joining 0.
  Usage records[] = {Record(40.0, 0.0)};
  EXPECT_EQ(40.0, monitor.computeTotalUtilizationEwma(records, 1, false));

  EXPECT_EQ(0.0, monitor.computeTotalUtilizationEwma(unused, 0, false));
  EXPECT_EQ(40.0, monitor.getEwmaUtilization());
  EXPECT_EQ(40.0, monitor.getEwmaRawUtilization());
}

TEST(EwmaTest, WeightsOutsideUnitRangeApplyUnchanged) {
  // One record with share 20 and mean 80, then share 60 and mean 80.
  UtilizationMonitor low(1, -0.5, 2.0);
  Usage first[] = {Record(20.0, 80.0)};
  Usage second[] = {Record(60.0, 80.0)};
  EXPECT_EQ(-10.0, low.computeTotalUtilizationEwma(first, 1, true));
  EXPECT_EQ(50.0, low.computeTotalUtilizationEwma(second, 1, true));
  EXPECT_EQ(-70.0, low.getEwmaUtilization());  // -1 * 50 + 2 * -10

  UtilizationMonitor high(1, 2.0, -0.5);
  EXPECT_EQ(140.0, high.computeTotalUtilizationEwma(first, 1, true));
  EXPECT_EQ(100.0, high.computeTotalUtilizationEwma(second, 1, true));
  EXPECT_EQ(80.0, high.getEwmaUtilization());  // 1.5 * 100 - 0.5 * 140
}

TEST(EwmaTest, TiesKeepEarlierRecord) {
  // Equal values differ only in the sign of zero: -0.0 == 0.0. The blend of
  // two -0.0 is -0.0; any +0.0 taken over makes it +0.0.
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Usage negativeFirst[] = {Record(-0.0, -0.0), Record(0.0, 0.0)};
  const double kept =
      monitor.computeTotalUtilizationEwma(negativeFirst, 2, true);
  EXPECT_EQ(0.0, kept);
  EXPECT_TRUE(std::signbit(kept));

  Usage positiveFirst[] = {Record(0.0, 0.0), Record(-0.0, -0.0)};
  EXPECT_FALSE(std::signbit(
      monitor.computeTotalUtilizationEwma(positiveFirst, 2, true)));
}

TEST(EwmaTest, NanStandsOnlyInFirstRecord) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Comparisons with NaN are false, so a later NaN never replaces a value...
  UtilizationMonitor later(1, 0.5, 0.5);
  Usage nanLater[] = {Record(10.0, 30.0), Record(20.0, 50.0), Record(nan, nan)};
  EXPECT_DOUBLE_EQ(30.0, later.computeTotalUtilizationEwma(nanLater, 3, true));

  // ...and a NaN in the first record is never replaced.
  UtilizationMonitor first(1, 0.5, 0.5);
  Usage nanFirst[] = {Record(nan, nan), Record(10.0, 30.0)};
  EXPECT_TRUE(std::isnan(first.computeTotalUtilizationEwma(nanFirst, 2, true)));
  EXPECT_TRUE(std::isnan(first.getEwmaUtilization()));
}

}  // namespace
