// The collector on a real worker reading a staged /proc/stat: which families
// a scrape holds in each state of the monitor, their values against the
// getters, names, types and HELP, constant labels, and promtool's lint.

#include <prometheus/metric_type.h>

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

// The samples of one scrape by family name; each family has one sample.
std::map<std::string, Sample> byName(const std::string& text) {
  std::map<std::string, Sample> result;
  for (const Sample& s : samples(text)) {
    EXPECT_TRUE(result.insert({s.name, s}).second) << "twice: " << s.name;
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
  } else {
    // No sample at all, not a 0 that reads as an idle machine.
    EXPECT_EQ(text.find(kSmoothed), std::string::npos) << text;
    EXPECT_EQ(text.find(kRaw), std::string::npos) << text;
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
    ::testing::Values(
        StateCase{"NeverStarted", kNeverStarted, false, false, 0, 0, 0},
        StateCase{"StartedBeforeFirstSample", kStartedBeforeFirstSample, true,
                  false, 0, 0, 0},
        StateCase{"FirstReadFailed", kFirstReadFailed, false, false, 0, 0, 0},
        StateCase{"OneSample", kOneSample, true, true, 1, 30.0, 30.0},
        StateCase{"TwoSamples", kTwoSamples, true, true, 2, 34.375, 47.5},
        StateCase{"StoppedAfterSamples", kStoppedAfterSamples, false, true, 2,
                  34.375, 47.5}),
    [](const ::testing::TestParamInfo<StateCase>& info) {
      return std::string(info.param.name);
    });

// --- Each family's name, type and HELP --------------------------------

struct FamilyCase {
  const char* name;
  prometheus::MetricType type;
  const char* typeWord;  // as the text format writes it
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class CollectorFamilyTest : public CollectorTest,
                            public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(CollectorFamilyTest, HasTypeAndOneSentenceHelp) {
  const FamilyCase& c = GetParam();
  ProcStat proc;
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight);
  UtilizationCollector collector(monitor);
  ASSERT_TRUE(bring(kOneSample, proc, monitor));

  const prometheus::MetricFamily* family = NULL;
  const std::vector<prometheus::MetricFamily> families = collector.Collect();
  for (const auto& f : families) {
    if (f.name == c.name) family = &f;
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
        FamilyCase{kSmoothed, prometheus::MetricType::Gauge, "gauge"},
        FamilyCase{kRaw, prometheus::MetricType::Gauge, "gauge"},
        FamilyCase{kSamples, prometheus::MetricType::Counter, "counter"},
        FamilyCase{kRunning, prometheus::MetricType::Gauge, "gauge"},
        FamilyCase{kInterval, prometheus::MetricType::Gauge, "gauge"},
        FamilyCase{kMaxMean, prometheus::MetricType::Gauge, "gauge"},
        FamilyCase{kHistory, prometheus::MetricType::Gauge, "gauge"}),
    [](const ::testing::TestParamInfo<FamilyCase>& info) {
      // The name without its common prefix, as a test name.
      return std::string(info.param.name)
          .substr(sizeof "utilization_monitor_" - 1);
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
  const std::vector<prometheus::MetricFamily> families = collector.Collect();
  ASSERT_EQ(families.size(), 7u);
  for (const auto& f : families) {
    for (const auto& m : f.metric) EXPECT_EQ(m.label, expected) << f.name;
  }
  const std::vector<Sample> lines = samples(scrape(collector));
  ASSERT_EQ(lines.size(), 7u);
  for (const Sample& s : lines) {
    EXPECT_EQ(s.labels, "service=\"api\",zone=\"eu-1\"") << s.name;
  }
}

TEST_F(CollectorTest, NoLabelsGivesBareSamples) {
  ProcStat proc;
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight);
  UtilizationCollector collector(monitor);
  ASSERT_TRUE(bring(kOneSample, proc, monitor));
  for (const auto& f : collector.Collect()) {
    for (const auto& m : f.metric) EXPECT_TRUE(m.label.empty()) << f.name;
  }
}

// --- Container scope ------------------------------------------------------

// Its four gauges follow the host families, each while it has a value, and
// carry the monitor's figures; the staged /proc/stat lists two CPUs, both in
// this process's mask. The cgroups are this machine's own.
TEST_F(CollectorTest, ContainerScopeAddsItsGaugesWithTheirValues) {
  ProcStat proc;
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight,
                             UtilizationMonitor::ContainerScope);
  UtilizationCollector collector(monitor);
  Counters cpus(2);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
  EXPECT_EQ(byName(scrape(collector)).count(kAllowed), 0u)
      << "no value before the first cycle";
  ASSERT_TRUE(proc.feed(cpus.step({20, 60}).text()));

  const UtilizationMonitor::ContainerFigures f = monitor.getContainerFigures();
  ASSERT_TRUE(f.hasSample);
  std::vector<std::string> expected = {kSmoothed, kRaw,     kSamples, kRunning,
                                       kInterval, kMaxMean, kHistory};
  if (f.hasLimit) expected.push_back(kLimit);
  expected.push_back(kAllowed);
  if (f.hasCgroupUsage) expected.push_back(kUsage);
  if (f.hasThrottled) expected.push_back(kThrottled);
  std::vector<std::string> names;
  for (const auto& family : collector.Collect()) {
    names.push_back(family.name);
    if (names.size() <= 7) continue;
    // The added ones: gauges with one plain sentence of HELP.
    EXPECT_EQ(family.type, prometheus::MetricType::Gauge) << family.name;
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
  if (f.hasLimit) {
    EXPECT_DOUBLE_EQ(got[kLimit].value, f.limitCpus);
  }
  if (f.hasCgroupUsage) {
    EXPECT_DOUBLE_EQ(got[kUsage].value, f.cgroupUsagePercent / 100.0);
  }
  if (f.hasThrottled) {
    EXPECT_DOUBLE_EQ(got[kThrottled].value, f.throttledPercent / 100.0);
  }

  const std::string promtool = exposition::promtoolPath();
  if (!promtool.empty()) {
    std::string output;
    const std::string text = scrape(collector);
    EXPECT_EQ(exposition::promtoolCheckMetrics(promtool, text, &output), 0)
        << output << "\non:\n" << text;
    EXPECT_EQ(output, "") << "on:\n" << text;
  }
}

// --- promtool's lint on real scrapes --------------------------------------

struct LintCase {
  const char* name;
  State state;
  prometheus::Labels labels;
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
  UtilizationMonitor monitor(1, kMaxMeanWeight, kHistoryWeight);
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
        LintCase{"BeforeFirstSample", kStartedBeforeFirstSample, {}},
        LintCase{"AfterSamples", kTwoSamples, {}},
        LintCase{"WithLabels", kOneSample, {{"service", "api"}}},
        // Quotes, a backslash and a newline must come out escaped.
        LintCase{"LabelValueNeedingEscapes",
                 kOneSample,
                 {{"note", "say \"hi\"\\\nbye"}}}),
    [](const ::testing::TestParamInfo<LintCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
