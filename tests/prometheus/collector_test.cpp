// The collector on a real worker reading a staged /proc/stat: which families
// a scrape holds in each state of the monitor, their values against the
// getters, names, types and HELP in each scope, constant labels, build_info,
// families left out when CPU pressure cannot be read, and promtool's lint.

#include <prometheus/metric_type.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "exposition.hpp"
#include "proc_stat_stage.hpp"
#include "utilization_monitor.hpp"
#include "utilization_monitor_prometheus.hpp"

namespace {

using exposition::Sample;
using exposition::samples;
using exposition::scrape;
using stage::Counters;
using stage::eventually;
using stage::ProcStat;
using stage::startOn;

// Weights that differ, so that swapping them (or the two figures) shows.
const double kMaxMeanWeight = 0.25;
const double kHistoryWeight = 0.75;

const char kSmoothed[] = "utilization_monitor_smoothed_ratio";
const char kRaw[] = "utilization_monitor_raw_ratio";
const char kSamples[] = "utilization_monitor_samples_total";
const char kRunning[] = "utilization_monitor_running";
const char kInterval[] = "utilization_monitor_interval_seconds";
const char kMaxMean[] = "utilization_monitor_max_mean_weight";
const char kHistory[] = "utilization_monitor_history_weight";
const char kLimit[] = "utilization_monitor_limit_cpus";
const char kAllowed[] = "utilization_monitor_allowed_cpus";
const char kUsage[] = "utilization_monitor_cgroup_usage_ratio";
const char kThrottled[] = "utilization_monitor_cgroup_throttled_ratio";
const char kBuildInfo[] = "utilization_monitor_build_info";
const char kAverage[] = "utilization_monitor_average_busy_ratio";
const char kLeast[] = "utilization_monitor_least_busy_ratio";
const char kHighestMean[] = "utilization_monitor_highest_mean_ratio";
const char kSome[] = "utilization_monitor_cpu_pressure_some_ratio";
const char kFull[] = "utilization_monitor_cpu_pressure_full_ratio";
const char kWaiting[] =
    "utilization_monitor_cpu_pressure_waiting_seconds_total";
const char kStalled[] =
    "utilization_monitor_cpu_pressure_stalled_seconds_total";
const char kUsageSeconds[] =
    "utilization_monitor_cgroup_cpu_usage_seconds_total";
const char kThrottledSeconds[] =
    "utilization_monitor_cgroup_throttled_seconds_total";
const char kPeriods[] = "utilization_monitor_cgroup_periods_total";
const char kThrottledPeriods[] =
    "utilization_monitor_cgroup_throttled_periods_total";
const char kCause[] = "utilization_monitor_cause";
const char kWait[] = "utilization_monitor_cpu_wait_ratio";
const char kSteal[] = "utilization_monitor_cpu_steal_ratio";
const char kBusySeconds[] = "utilization_monitor_cpu_busy_seconds_total";
const char kStealSeconds[] = "utilization_monitor_cpu_steal_seconds_total";
const char kCpus[] = "utilization_monitor_cpus";

// The families a scrape must hold after the seven that are always there,
// given what the monitor's getters report: build_info, then the load
// figures, pressure and the cause with its inputs as far as they have
// values.
void appendLoadFamilies(UtilizationMonitor& monitor,
                        std::vector<std::string>& names) {
  const bool container =
      monitor.getScope() == UtilizationMonitor::ContainerScope;
  const UtilizationMonitor::LoadFigures load = monitor.getLoadFigures();
  const UtilizationMonitor::KernelCounters counters =
      monitor.getKernelCounters();
  names.push_back(kBuildInfo);
  if (load.hasSample)
    names.insert(names.end(), {kAverage, kLeast, kHighestMean});
  if (load.hasPressureSome) names.push_back(kSome);
  if (container && load.hasPressureFull) names.push_back(kFull);
  if (counters.hasPressureSome) names.push_back(kWaiting);
  if (container && counters.hasPressureFull) names.push_back(kStalled);
  const UtilizationMonitor::CauseFigures cause = monitor.getCauseFigures();
  if (cause.hasSample && cause.cause != UtilizationMonitor::CauseUnknown) {
    names.push_back(kCause);
  }
  if (cause.hasWaitShare) names.push_back(kWait);
  if (cause.hasStealShare) names.push_back(kSteal);
  if (cause.hasSample) {
    names.insert(names.end(), {kBusySeconds, kStealSeconds, kCpus});
  }
}

enum State {
  kNeverStarted,
  kStartedBeforeFirstSample,
  kFirstReadFailed,
  kOneSample,
  kTwoSamples,
  kStoppedAfterSamples,
};

// Drives the monitor into `state` on the stage. Two CPUs, busy 20 and 60 in
// the first cycle, 40 and 80 in the second: blends 30 then 47.5 with the
// weights above, smoothed 30 then 0.25 * 47.5 + 0.75 * 30 = 34.375.
::testing::AssertionResult bring(State state, ProcStat& proc,
                                 UtilizationMonitor& monitor) {
  if (state == kNeverStarted) return ::testing::AssertionSuccess();
  if (state == kFirstReadFailed) {
    proc.show("intr 0\nctxt 0\n");
    monitor.start();
    if (!eventually([&] { return !monitor.isRunning(); })) {
      return ::testing::AssertionFailure() << "the worker did not end";
    }
    return ::testing::AssertionSuccess();
  }
  Counters cpus(2);
  ::testing::AssertionResult started = startOn(proc, monitor, cpus.text());
  if (!started || state == kStartedBeforeFirstSample) return started;
  if (!proc.feed(cpus.step({20, 60}).text())) {
    return ::testing::AssertionFailure() << "first cycle not read";
  }
  if (state == kOneSample) return ::testing::AssertionSuccess();
  if (!proc.feed(cpus.step({40, 80}).text())) {
    return ::testing::AssertionFailure() << "second cycle not read";
  }
  if (state == kStoppedAfterSamples) monitor.stop();
  return ::testing::AssertionSuccess();
}

// The samples of one scrape by family name; each family has one sample
// but the cause's state set, which is left to causeSeries().
std::map<std::string, Sample> byName(const std::string& text) {
  std::map<std::string, Sample> result;
  for (const Sample& s : samples(text)) {
    if (s.name == kCause) continue;
    EXPECT_TRUE(result.insert({s.name, s}).second) << "twice: " << s.name;
  }
  return result;
}

// The state set's series of one scrape, by their labels as written.
std::map<std::string, double> causeSeries(const std::string& text) {
  std::map<std::string, double> result;
  for (const Sample& s : samples(text)) {
    if (s.name != kCause) continue;
    EXPECT_TRUE(result.insert({s.labels, s.value}).second)
        << "twice: " << s.labels;
  }
  return result;
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PROC_STAT_STAGE(); }
};

// --- What a scrape holds in each state --------------------------------

struct StateCase {
  const char* name;
  State state;
  bool running;
  bool hasRatios;
  unsigned long long samples;
  double smoothedPercent;  // when hasRatios
  double rawPercent;
  // The blend's inputs and the average, when hasRatios: CPUs at 20 and 60,
  // then 40 and 80.
  double averagePercent;
  double leastPercent;
  double highestMeanPercent;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class CollectorStateTest : public CollectorTest,
                           public ::testing::WithParamInterface<StateCase> {};

TEST_P(CollectorStateTest, FamiliesAndValuesFollowTheMonitor) {
  const StateCase& c = GetParam();
  ProcStat proc;
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight);
  UtilizationCollector collector(monitor);
  ASSERT_TRUE(bring(c.state, proc, monitor));

  const std::vector<prometheus::MetricFamily> families = collector.Collect();
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name);
  std::vector<std::string> expected = {kSamples, kRunning, kInterval, kMaxMean,
                                       kHistory};
  if (c.hasRatios) expected.insert(expected.begin(), {kSmoothed, kRaw});
  appendLoadFamilies(monitor, expected);
  EXPECT_EQ(names, expected);

  // As Prometheus reads it: the serializer's text, not the structs.
  const std::string text = scrape(collector);
  std::map<std::string, Sample> got = byName(text);
  if (c.hasRatios) {
    double smoothed = -1.0, raw = -1.0;
    monitor.getEwmaFigures(smoothed, raw);
    EXPECT_DOUBLE_EQ(got[kSmoothed].value, smoothed / 100.0);
    EXPECT_DOUBLE_EQ(got[kRaw].value, raw / 100.0);
    EXPECT_DOUBLE_EQ(got[kSmoothed].value, c.smoothedPercent / 100.0);
    EXPECT_DOUBLE_EQ(got[kRaw].value, c.rawPercent / 100.0);
    EXPECT_DOUBLE_EQ(got[kAverage].value, c.averagePercent / 100.0);
    EXPECT_DOUBLE_EQ(got[kLeast].value, c.leastPercent / 100.0);
    EXPECT_DOUBLE_EQ(got[kHighestMean].value, c.highestMeanPercent / 100.0);
  } else {
    // No sample at all, not a 0 that reads as an idle machine.
    for (const char* name :
         {kSmoothed, kRaw, kAverage, kLeast, kHighestMean, kSome, kWaiting,
          kCause, kWait, kSteal, kBusySeconds, kStealSeconds, kCpus}) {
      EXPECT_EQ(text.find(name), std::string::npos) << name << "\n" << text;
    }
  }
  if (c.state == kStoppedAfterSamples) {
    // Pressure moves with every cycle: compared once nothing runs.
    const UtilizationMonitor::LoadFigures load = monitor.getLoadFigures();
    const UtilizationMonitor::KernelCounters counters =
        monitor.getKernelCounters();
    if (load.hasPressureSome) {
      EXPECT_DOUBLE_EQ(got[kSome].value, load.pressureSomePercent / 100.0);
    }
    if (counters.hasPressureSome) {
      EXPECT_DOUBLE_EQ(got[kWaiting].value, counters.pressureSomeSeconds);
    }
  }
  EXPECT_EQ(got[kSamples].value, static_cast<double>(c.samples));
  EXPECT_EQ(got[kSamples].value,
            static_cast<double>(monitor.getEwmaSampleCount()));
  EXPECT_EQ(got[kRunning].value, c.running ? 1.0 : 0.0);
  EXPECT_EQ(got[kInterval].value, 1.0);
  EXPECT_EQ(got[kMaxMean].value, kMaxMeanWeight);
  EXPECT_EQ(got[kHistory].value, kHistoryWeight);
}

INSTANTIATE_TEST_SUITE_P(
    States, CollectorStateTest,
    ::testing::Values(StateCase{"NeverStarted", kNeverStarted, false, false, 0,
                                0, 0, 0, 0, 0},
                      StateCase{"StartedBeforeFirstSample",
                                kStartedBeforeFirstSample, true, false, 0, 0, 0,
                                0, 0, 0},
                      StateCase{"FirstReadFailed", kFirstReadFailed, false,
                                false, 0, 0, 0, 0, 0, 0},
                      StateCase{"OneSample", kOneSample, true, true, 1, 30.0,
                                30.0, 40.0, 20.0, 60.0},
                      StateCase{"TwoSamples", kTwoSamples, true, true, 2,
                                34.375, 47.5, 60.0, 40.0, 70.0},
                      StateCase{"StoppedAfterSamples", kStoppedAfterSamples,
                                false, true, 2, 34.375, 47.5, 60.0, 40.0,
                                70.0}),
    [](const ::testing::TestParamInfo<StateCase>& info) {
      return std::string(info.param.name);
    });

// --- Each family's name, type and HELP --------------------------------

struct FamilyCase {
  const char* name;
  prometheus::MetricType type;
  const char* typeWord;  // as the text format writes it
  bool needsPressure;    // absent where the host's CPU pressure is
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class CollectorFamilyTest : public CollectorTest,
                            public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(CollectorFamilyTest, HasTypeAndOneSentenceHelp) {
  const FamilyCase& c = GetParam();
  ProcStat proc;
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight);
  UtilizationCollector collector(monitor);
  // Two cycles: pressure shares need a difference of two reads.
  ASSERT_TRUE(bring(kTwoSamples, proc, monitor));

  const prometheus::MetricFamily* family = NULL;
  const std::vector<prometheus::MetricFamily> families = collector.Collect();
  for (const auto& f : families) {
    if (f.name == c.name) family = &f;
  }
  if (family == nullptr && c.needsPressure &&
      !monitor.getLoadFigures().hasPressureSome) {
    GTEST_SKIP() << "no CPU pressure here (/proc/pressure/cpu)";
  }
  ASSERT_NE(family, nullptr);
  EXPECT_EQ(family->type, c.type);
  ASSERT_EQ(family->metric.size(), 1u);
  // One plain sentence: capital first, a full stop last, nothing the text
  // format would have to escape.
  const std::string& help = family->help;
  ASSERT_GT(help.size(), 2u);
  EXPECT_TRUE(help[0] >= 'A' && help[0] <= 'Z') << help;
  EXPECT_EQ(help.back(), '.') << help;
  EXPECT_EQ(help.find_first_of("\n\\"), std::string::npos) << help;
  EXPECT_EQ(help.find(". "), std::string::npos) << "more than one: " << help;

  // The serializer writes the name exactly as Prometheus will store it
  // (prometheus-cpp adds no _total of its own).
  const std::string text = scrape(collector);
  const std::string head = std::string("# HELP ") + c.name + " " + help +
                           "\n# TYPE " + c.name + " " + c.typeWord + "\n" +
                           c.name + " ";
  EXPECT_NE(text.find(head), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Families, CollectorFamilyTest,
    ::testing::Values(
        FamilyCase{kSmoothed, prometheus::MetricType::Gauge, "gauge", false},
        FamilyCase{kRaw, prometheus::MetricType::Gauge, "gauge", false},
        FamilyCase{kSamples, prometheus::MetricType::Counter, "counter", false},
        FamilyCase{kRunning, prometheus::MetricType::Gauge, "gauge", false},
        FamilyCase{kInterval, prometheus::MetricType::Gauge, "gauge", false},
        FamilyCase{kMaxMean, prometheus::MetricType::Gauge, "gauge", false},
        FamilyCase{kHistory, prometheus::MetricType::Gauge, "gauge", false},
        FamilyCase{kAverage, prometheus::MetricType::Gauge, "gauge", false},
        FamilyCase{kLeast, prometheus::MetricType::Gauge, "gauge", false},
        FamilyCase{kHighestMean, prometheus::MetricType::Gauge, "gauge", false},
        FamilyCase{kSome, prometheus::MetricType::Gauge, "gauge", true},
        FamilyCase{kWaiting, prometheus::MetricType::Counter, "counter", true},
        // Host scope's wait share is pressure's.
        FamilyCase{kWait, prometheus::MetricType::Gauge, "gauge", true},
        FamilyCase{kSteal, prometheus::MetricType::Gauge, "gauge", false},
        FamilyCase{kBusySeconds, prometheus::MetricType::Counter, "counter",
                   false},
        FamilyCase{kStealSeconds, prometheus::MetricType::Counter, "counter",
                   false},
        FamilyCase{kCpus, prometheus::MetricType::Gauge, "gauge", false}),
    [](const ::testing::TestParamInfo<FamilyCase>& info) {
      // The name without its common prefix, as a test name.
      return std::string(info.param.name)
          .substr(sizeof "utilization_monitor_" - 1);
    });

// --- The cause, its inputs and the busy counters ---------------------------

// Two CPUs stepped by 100 ticks each: `busy` of user time, `steal` of
// steal, the rest idle.
std::string stepWithSteal(std::vector<std::vector<unsigned long long> >& rows,
                          int busy, int steal) {
  for (auto& row : rows) {
    row[0] += static_cast<unsigned long long>(busy);
    row[7] += static_cast<unsigned long long>(steal);
    row[3] += static_cast<unsigned long long>(100 - busy - steal);
  }
  return stage::statText(rows);
}

struct CauseCase {
  const char* name;
  int busy;   // ticks of 100 on each CPU, each sample
  int steal;  // of the same 100
  UtilizationMonitor::LoadCause cause;
  double stealPercent;
};

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class CollectorCauseTest : public CollectorTest,
                           public ::testing::WithParamInterface<CauseCase> {};

// A state set: the five causes' series, exactly one 1, the one the monitor
// reports; beside it the steal share and the counters that rate() makes
// the busy share of, all from the staged counters.
TEST_P(CollectorCauseTest, StateSetHasFiveSeriesAndOneIsSet) {
  const CauseCase& c = GetParam();
  ProcStat proc;
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight);
  UtilizationMonitor::CauseThresholds thresholds =
      UtilizationMonitor::defaultCauseThresholds();
  // This machine's own CPU pressure must not make a staged host contended.
  thresholds.waitPercent = 1000.0;
  thresholds.holdSamples = 1;
  monitor.setCauseThresholds(thresholds);
  UtilizationCollector collector(monitor);
  std::vector<std::vector<unsigned long long> > rows(
      2, std::vector<unsigned long long>(10, 0));
  rows[0][3] = rows[1][3] = 50000;
  ASSERT_TRUE(startOn(proc, monitor, stage::statText(rows)));
  EXPECT_TRUE(causeSeries(scrape(collector)).empty())
      << "no cause before a sample";
  ASSERT_TRUE(proc.feed(stepWithSteal(rows, c.busy, c.steal)));
  ASSERT_TRUE(proc.feed(stepWithSteal(rows, c.busy, c.steal)));

  const UtilizationMonitor::CauseFigures f = monitor.getCauseFigures();
  ASSERT_TRUE(f.hasSample);
  EXPECT_EQ(f.cause, c.cause) << UtilizationMonitor::causeName(f.cause);
  const std::string text = scrape(collector);
  const std::map<std::string, double> series = causeSeries(text);
  const std::map<std::string, double> want = {
      {"cause=\"idle\"", c.cause == UtilizationMonitor::CauseIdle},
      {"cause=\"busy\"", c.cause == UtilizationMonitor::CauseBusy},
      {"cause=\"throttled\"", c.cause == UtilizationMonitor::CauseThrottled},
      {"cause=\"contended\"", c.cause == UtilizationMonitor::CauseContended},
      {"cause=\"stolen\"", c.cause == UtilizationMonitor::CauseStolen}};
  EXPECT_EQ(series, want) << text;

  std::map<std::string, Sample> got = byName(text);
  ASSERT_TRUE(f.hasStealShare);
  EXPECT_NEAR(f.stealPercent, c.stealPercent, 1e-9);
  EXPECT_DOUBLE_EQ(got[kSteal].value, f.stealPercent / 100.0);
  // Cumulative since boot, in seconds of CLK_TCK ticks (100 a second):
  // busy counts steal too, as the busy share does.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_DOUBLE_EQ(got[kBusySeconds].value, f.busySeconds);
  EXPECT_NEAR(f.busySeconds, 2 * 2 * (c.busy + c.steal) / ticks, 1e-9);
  EXPECT_DOUBLE_EQ(got[kStealSeconds].value, f.stealSeconds);
  EXPECT_NEAR(f.stealSeconds, 2 * 2 * c.steal / ticks, 1e-9);
  EXPECT_EQ(got[kCpus].value, 2.0);
  if (f.hasWaitShare) {
    EXPECT_DOUBLE_EQ(got[kWait].value, f.waitPercent / 100.0);
  } else {
    EXPECT_EQ(got.count(kWait), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, CollectorCauseTest,
    ::testing::Values(
        CauseCase{"Idle", 20, 0, UtilizationMonitor::CauseIdle, 0.0},
        CauseCase{"Busy", 90, 0, UtilizationMonitor::CauseBusy, 0.0},
        // Steal is busy time too, but the hypervisor's, and comes first.
        CauseCase{"Stolen", 60, 30, UtilizationMonitor::CauseStolen, 30.0}),
    [](const ::testing::TestParamInfo<CauseCase>& info) {
      return std::string(info.param.name);
    });

// --- Constant labels ----------------------------------------------------

TEST_F(CollectorTest, ConstantLabelsOnEverySample) {
  ProcStat proc;
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight);
  UtilizationCollector collector(monitor,
                                 {{"zone", "eu-1"}, {"service", "api"}});
  ASSERT_TRUE(bring(kOneSample, proc, monitor));

  const std::vector<prometheus::ClientMetric::Label> expected = {
      {"service", "api"}, {"zone", "eu-1"}};
  // build_info adds its own two, in the order of the label map.
  const std::vector<prometheus::ClientMetric::Label> expectedInfo = {
      {"scope", "host"},
      {"service", "api"},
      {"version", UM_PROJECT_VERSION},
      {"zone", "eu-1"}};
  const std::vector<prometheus::MetricFamily> families = collector.Collect();
  std::vector<std::string> names = {kSmoothed, kRaw,     kSamples, kRunning,
                                    kInterval, kMaxMean, kHistory};
  appendLoadFamilies(monitor, names);
  ASSERT_EQ(families.size(), names.size());
  size_t series = 0;
  for (const auto& f : families) {
    for (const auto& m : f.metric) {
      ++series;
      if (f.name == kCause) {
        // The state set's own label first, in the order of the label map.
        ASSERT_EQ(m.label.size(), 3u);
        EXPECT_EQ(m.label[0].name, "cause");
        EXPECT_EQ(std::vector<prometheus::ClientMetric::Label>(
                      m.label.begin() + 1, m.label.end()),
                  expected);
        continue;
      }
      EXPECT_EQ(m.label, f.name == kBuildInfo ? expectedInfo : expected)
          << f.name;
    }
  }
  const std::vector<Sample> lines = samples(scrape(collector));
  ASSERT_EQ(lines.size(), series);
  for (const Sample& s : lines) {
    if (s.name == kCause) {
      EXPECT_EQ(s.labels.find("cause=\""), 0u) << s.labels;
      EXPECT_NE(s.labels.find("\",service=\"api\",zone=\"eu-1\""),
                std::string::npos)
          << s.labels;
      continue;
    }
    EXPECT_EQ(s.labels, s.name == kBuildInfo
                            ? "scope=\"host\",service=\"api\",version=\"" +
                                  std::string(UM_PROJECT_VERSION) +
                                  "\",zone=\"eu-1\""
                            : "service=\"api\",zone=\"eu-1\"")
        << s.name;
  }
}

TEST_F(CollectorTest, NoLabelsGivesBareSamples) {
  ProcStat proc;
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight);
  UtilizationCollector collector(monitor);
  ASSERT_TRUE(bring(kOneSample, proc, monitor));
  for (const auto& f : collector.Collect()) {
    // build_info's own two labels only, and the state set's one.
    const size_t own = f.name == kBuildInfo ? 2 : f.name == kCause ? 1 : 0;
    for (const auto& m : f.metric) EXPECT_EQ(m.label.size(), own) << f.name;
  }
}

// --- Container scope ------------------------------------------------------

// Its families follow the host's, each while it has a value, and carry the
// monitor's figures; the staged /proc/stat lists two CPUs, both in this
// process's mask. The cgroups are this machine's own.
TEST_F(CollectorTest, ContainerScopeAddsItsFamiliesWithTheirValues) {
  REQUIRE_ALLOWED_CPUS(2);
  ProcStat proc;
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight,
                             UtilizationMonitor::ContainerScope);
  UtilizationCollector collector(monitor);
  Counters cpus = Counters::ofAllowedCpus(2);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
  EXPECT_EQ(byName(scrape(collector)).count(kAllowed), 0u)
      << "no value before the first cycle";
  ASSERT_TRUE(proc.feed(cpus.step({20, 60}).text()));
  ASSERT_TRUE(proc.feed(cpus.step({40, 80}).text()));
  // Stopped, so that the cgroup's and pressure's counters hold still
  // between the scrape and the getters.
  monitor.stop();

  const UtilizationMonitor::ContainerFigures f = monitor.getContainerFigures();
  const UtilizationMonitor::KernelCounters k = monitor.getKernelCounters();
  const UtilizationMonitor::LoadFigures load = monitor.getLoadFigures();
  ASSERT_TRUE(f.hasSample);
  ASSERT_TRUE(load.hasSample);
  std::vector<std::string> expected = {kSmoothed, kRaw,     kSamples, kRunning,
                                       kInterval, kMaxMean, kHistory};
  appendLoadFamilies(monitor, expected);
  if (f.hasLimit) expected.push_back(kLimit);
  expected.push_back(kAllowed);
  if (f.hasCgroupUsage) expected.push_back(kUsage);
  if (f.hasThrottled) expected.push_back(kThrottled);
  if (k.hasCgroupUsage) expected.push_back(kUsageSeconds);
  if (k.hasThrottled) {
    expected.insert(expected.end(),
                    {kThrottledSeconds, kPeriods, kThrottledPeriods});
  }
  std::vector<std::string> names;
  for (const auto& family : collector.Collect()) {
    names.push_back(family.name);
    // Counters end in _total, everything else is a gauge; one plain
    // sentence of HELP each.
    const bool counter =
        family.name.size() > 6 &&
        family.name.compare(family.name.size() - 6, 6, "_total") == 0;
    EXPECT_EQ(family.type, counter ? prometheus::MetricType::Counter
                                   : prometheus::MetricType::Gauge)
        << family.name;
    const std::string& help = family.help;
    ASSERT_GT(help.size(), 2u);
    EXPECT_TRUE(help[0] >= 'A' && help[0] <= 'Z') << help;
    EXPECT_EQ(help.back(), '.') << help;
    EXPECT_EQ(help.find(". "), std::string::npos) << help;
  }
  EXPECT_EQ(names, expected);

  std::map<std::string, Sample> got = byName(scrape(collector));
  EXPECT_EQ(got[kAllowed].value, 2.0);
  EXPECT_EQ(f.allowedCpus, 2);
  // Over the two allowed CPUs, as in host scope.
  EXPECT_DOUBLE_EQ(got[kAverage].value, 0.6);
  EXPECT_DOUBLE_EQ(got[kLeast].value, 0.4);
  EXPECT_DOUBLE_EQ(got[kHighestMean].value, 0.7);
  if (f.hasLimit) {
    EXPECT_DOUBLE_EQ(got[kLimit].value, f.limitCpus);
  }
  if (f.hasCgroupUsage) {
    EXPECT_DOUBLE_EQ(got[kUsage].value, f.cgroupUsagePercent / 100.0);
  }
  if (f.hasThrottled) {
    EXPECT_DOUBLE_EQ(got[kThrottled].value, f.throttledPercent / 100.0);
  }
  if (load.hasPressureSome) {
    EXPECT_DOUBLE_EQ(got[kSome].value, load.pressureSomePercent / 100.0);
  }
  if (load.hasPressureFull) {
    EXPECT_DOUBLE_EQ(got[kFull].value, load.pressureFullPercent / 100.0);
  }
  if (k.hasPressureSome) {
    EXPECT_DOUBLE_EQ(got[kWaiting].value, k.pressureSomeSeconds);
  }
  if (k.hasPressureFull) {
    EXPECT_DOUBLE_EQ(got[kStalled].value, k.pressureFullSeconds);
  }
  if (k.hasCgroupUsage) {
    EXPECT_DOUBLE_EQ(got[kUsageSeconds].value, k.cgroupUsageSeconds);
  }
  if (k.hasThrottled) {
    EXPECT_DOUBLE_EQ(got[kThrottledSeconds].value, k.throttledSeconds);
    EXPECT_EQ(got[kPeriods].value, static_cast<double>(k.periods));
    EXPECT_EQ(got[kThrottledPeriods].value,
              static_cast<double>(k.throttledPeriods));
  }

  const std::string promtool = exposition::promtoolPath();
  if (!promtool.empty()) {
    std::string output;
    const std::string text = scrape(collector);
    EXPECT_EQ(exposition::promtoolCheckMetrics(promtool, text, &output), 0)
        << output << "\non:\n"
        << text;
    EXPECT_EQ(output, "") << "on:\n" << text;
  }
}

// --- HELP in each scope ---------------------------------------------------

// The figures whose meaning depends on the scope: in container scope none
// may claim to measure the host.
const char* const kScopedFamilies[] = {
    kSmoothed,     kRaw,     kAverage, kLeast, kHighestMean,
    kSome,         kWaiting, kWait,    kSteal, kBusySeconds,
    kStealSeconds, kCpus,    kCause};

struct ScopeCase {
  const char* name;
  UtilizationMonitor::Scope scope;
  const char* says;       // every scoped HELP names this
  const char* neverSays;  // and no HELP this
};

void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

class CollectorScopeTest : public CollectorTest,
                           public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(CollectorScopeTest, HelpSaysWhatTheScopeMeasures) {
  const ScopeCase& c = GetParam();
  // Container scope blends only the CPUs of the mask.
  REQUIRE_ALLOWED_CPUS(2);
  ProcStat proc;
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight, c.scope);
  UtilizationCollector collector(monitor);
  Counters cpus = Counters::ofAllowedCpus(2);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
  ASSERT_TRUE(proc.feed(cpus.step({20, 60}).text()));
  ASSERT_TRUE(proc.feed(cpus.step({40, 80}).text()));

  std::map<std::string, std::string> help;
  for (const auto& f : collector.Collect()) help[f.name] = f.help;
  for (const char* name : kScopedFamilies) {
    if (help.count(name) == 0) {
      // Pressure may be missing on this machine, and with it host scope's
      // wait share; the cause is left out while the monitor has none. The
      // rest may not be missing.
      EXPECT_TRUE(
          name == std::string(kSome) || name == std::string(kWaiting) ||
          (name == std::string(kWait) &&
           c.scope == UtilizationMonitor::HostScope) ||
          (name == std::string(kCause) &&
           monitor.getCauseFigures().cause == UtilizationMonitor::CauseUnknown))
          << name;
      continue;
    }
    EXPECT_NE(help[name].find(c.says), std::string::npos)
        << name << ": " << help[name];
  }
  for (const auto& h : help) {
    EXPECT_EQ(h.second.find(c.neverSays), std::string::npos)
        << h.first << ": " << h.second;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scopes, CollectorScopeTest,
    ::testing::Values(ScopeCase{"Host", UtilizationMonitor::HostScope, "host",
                                "process"},
                      ScopeCase{"Container", UtilizationMonitor::ContainerScope,
                                "process", "host"}),
    [](const ::testing::TestParamInfo<ScopeCase>& info) {
      return std::string(info.param.name);
    });

// --- build_info -----------------------------------------------------------

struct BuildInfoCase {
  const char* name;
  UtilizationMonitor::Scope scope;
  bool started;
  prometheus::Labels labels;
  const char* expectedLabels;  // as written; @V@ for the version
};

void PrintTo(const BuildInfoCase& c, std::ostream* os) { *os << c.name; }

class CollectorBuildInfoTest
    : public CollectorTest,
      public ::testing::WithParamInterface<BuildInfoCase> {};

TEST_P(CollectorBuildInfoTest, OneSampleWithVersionAndScope) {
  const BuildInfoCase& c = GetParam();
  ProcStat proc;
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight, c.scope);
  UtilizationCollector collector(monitor, c.labels);
  Counters cpus(2);
  if (c.started) {
    ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
  }

  std::string expected = c.expectedLabels;
  expected.replace(expected.find("@V@"), 3, UM_PROJECT_VERSION);
  int found = 0;
  for (const Sample& s : samples(scrape(collector))) {
    if (s.name != kBuildInfo) continue;
    ++found;
    EXPECT_EQ(s.labels, expected);
    EXPECT_EQ(s.value, 1.0);
  }
  EXPECT_EQ(found, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CollectorBuildInfoTest,
    ::testing::Values(
        // Before any sample too: it tells who answers, not what was seen.
        BuildInfoCase{"HostNeverStarted",
                      UtilizationMonitor::HostScope,
                      false,
                      {},
                      "scope=\"host\",version=\"@V@\""},
        BuildInfoCase{"ContainerStarted",
                      UtilizationMonitor::ContainerScope,
                      true,
                      {{"service", "api"}},
                      "scope=\"container\",service=\"api\",version=\"@V@\""},
        // A constant label of the same name would make two: its own wins.
        BuildInfoCase{"ConstantLabelsOfTheSameName",
                      UtilizationMonitor::HostScope,
                      false,
                      {{"version", "mine"}, {"scope", "mine"}},
                      "scope=\"host\",version=\"@V@\""}),
    [](const ::testing::TestParamInfo<BuildInfoCase>& info) {
      return std::string(info.param.name);
    });

// --- A missing pressure source ----------------------------------------------

// /proc/pressure/cpu as a kernel booted with psi=0 leaves it: present but
// unreadable. An empty file bind-mounted over it, in the test process's own
// mount namespace, reads as garbage; removed again at the end.
class HiddenPressure {
 public:
  HiddenPressure() {
    char name[] = "/tmp/um-pressure-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    close(fd);
    file_ = name;
    mounted_ =
        mount(file_.c_str(), "/proc/pressure/cpu", "none", MS_BIND, NULL) == 0;
  }
  ~HiddenPressure() {
    if (mounted_) umount2("/proc/pressure/cpu", MNT_DETACH);
    if (!file_.empty()) std::remove(file_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string file_;
  bool mounted_ = false;
};

TEST_F(CollectorTest, UnreadablePressureLeavesItsFamiliesOut) {
  if (access("/proc/pressure/cpu", F_OK) != 0) {
    GTEST_SKIP() << "no /proc/pressure/cpu on this kernel";
  }
  HiddenPressure hidden;
  ASSERT_TRUE(hidden.mounted()) << "cannot mount over /proc/pressure/cpu";
  ProcStat proc;
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight);
  UtilizationCollector collector(monitor);
  ASSERT_TRUE(bring(kTwoSamples, proc, monitor));

  std::map<std::string, Sample> got = byName(scrape(collector));
  EXPECT_EQ(got.count(kSome), 0u);
  EXPECT_EQ(got.count(kWaiting), 0u);
  // Not as 0, and nothing else is lost with them.
  EXPECT_DOUBLE_EQ(got[kAverage].value, 0.6);
  EXPECT_DOUBLE_EQ(got[kLeast].value, 0.4);
  EXPECT_EQ(got.count(kSmoothed), 1u);
}

// --- promtool's lint on real scrapes --------------------------------------

struct LintCase {
  const char* name;
  State state;
  prometheus::Labels labels;
  UtilizationMonitor::Scope scope;
};

void PrintTo(const LintCase& c, std::ostream* os) { *os << c.name; }

class CollectorLintTest : public CollectorTest,
                          public ::testing::WithParamInterface<LintCase> {};

TEST_P(CollectorLintTest, PromtoolFindsNothing) {
  const std::string promtool = exposition::promtoolPath();
  if (promtool.empty()) {
    GTEST_SKIP() << "promtool not on PATH (Debian: prometheus; "
                    "scripts/setup.sh prometheus)";
  }
  const LintCase& c = GetParam();
  ProcStat proc;
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight, c.scope);
  UtilizationCollector collector(monitor, c.labels);
  ASSERT_TRUE(bring(c.state, proc, monitor));

  const std::string text = scrape(collector);
  std::string output;
  EXPECT_EQ(exposition::promtoolCheckMetrics(promtool, text, &output), 0)
      << output << "\non:\n"
      << text;
  EXPECT_EQ(output, "") << "on:\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
    Scrapes, CollectorLintTest,
    ::testing::Values(
        LintCase{"BeforeFirstSample",
                 kStartedBeforeFirstSample,
                 {},
                 UtilizationMonitor::HostScope},
        LintCase{
            "AfterSamples", kTwoSamples, {}, UtilizationMonitor::HostScope},
        LintCase{"WithLabels",
                 kOneSample,
                 {{"service", "api"}},
                 UtilizationMonitor::HostScope},
        // Quotes, a backslash and a newline must come out escaped.
        LintCase{"LabelValueNeedingEscapes",
                 kOneSample,
                 {{"note", "say \"hi\"\\\nbye"}},
                 UtilizationMonitor::HostScope},
        // Every family a container scope adds, counters among them.
        LintCase{"ContainerAfterSamples",
                 kTwoSamples,
                 {},
                 UtilizationMonitor::ContainerScope}),
    [](const ::testing::TestParamInfo<LintCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
