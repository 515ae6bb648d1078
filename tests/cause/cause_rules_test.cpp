// cause_rules_test.cpp: the cause rules as a table over synthetic inputs
// (each rule, their order, missing inputs), the hold, the thresholds'
// checks; and the run-delay reader on this process's own threads.

#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "load_cause.hpp"
#include "run_delay.hpp"
#include "utilization_monitor.hpp"

namespace ud = utilization_monitor_detail;
typedef UtilizationMonitor M;

namespace {

// A container cycle with every input there and nothing remarkable: idle.
ud::CauseInputs calm() {
  ud::CauseInputs in;
  in.hasSample = true;
  in.hasSteal = true;
  in.stealPercent = 0.0;
  in.limitKnown = true;
  in.quotaBinds = true;
  in.hasThrottled = true;
  in.throttledPercent = 0.0;
  in.hasWait = true;
  in.waitPercent = 0.0;
  in.hasUsage = true;
  in.usagePercent = 5.0;
  return in;
}

struct RuleCase {
  const char* name;
  void (*change)(ud::CauseInputs&);
  M::LoadCause expected;
};

// Names the case in ctest's listing.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

void (*const kNone)(ud::CauseInputs&) = [](ud::CauseInputs&) {};

const RuleCase kRules[] = {
    {"Calm", kNone, M::CauseIdle},
    {"NoSample", [](ud::CauseInputs& in) { in.hasSample = false; },
     M::CauseUnknown},
    // Each rule at its threshold, and just below it.
    {"StealAtThreshold", [](ud::CauseInputs& in) { in.stealPercent = 10.0; },
     M::CauseStolen},
    {"StealBelow", [](ud::CauseInputs& in) { in.stealPercent = 9.99; },
     M::CauseIdle},
    {"ThrottledAtThresholds",
     [](ud::CauseInputs& in) {
       in.throttledPercent = 20.0;
       in.usagePercent = 10.0;
     },
     M::CauseThrottled},
    {"ThrottledBelow", [](ud::CauseInputs& in) { in.throttledPercent = 19.9; },
     M::CauseIdle},
    // An idle cgroup under a throttled parent: idle, and its wait (a
    // throttled cgroup's tasks count as waiting) is no contention.
    {"IdleUnderAThrottledParent",
     [](ud::CauseInputs& in) {
       in.throttledPercent = 90.0;
       in.usagePercent = 9.9;
       in.waitPercent = 60.0;
     },
     M::CauseIdle},
    {"ContendedAtThreshold", [](ud::CauseInputs& in) { in.waitPercent = 20.0; },
     M::CauseContended},
    {"ContendedBelow", [](ud::CauseInputs& in) { in.waitPercent = 19.9; },
     M::CauseIdle},
    {"BusyAtThreshold", [](ud::CauseInputs& in) { in.usagePercent = 80.0; },
     M::CauseBusy},
    {"BusyBelow", [](ud::CauseInputs& in) { in.usagePercent = 79.9; },
     M::CauseIdle},
    // The order: the first rule that holds wins.
    {"StolenBeforeThrottled",
     [](ud::CauseInputs& in) {
       in.stealPercent = 30.0;
       in.throttledPercent = 90.0;
       in.usagePercent = 100.0;
     },
     M::CauseStolen},
    {"ThrottledBeforeContended",
     [](ud::CauseInputs& in) {
       in.throttledPercent = 90.0;
       in.usagePercent = 100.0;
       in.waitPercent = 90.0;
     },
     M::CauseThrottled},
    {"ContendedBeforeBusy",
     [](ud::CauseInputs& in) {
       in.waitPercent = 50.0;
       in.usagePercent = 100.0;
     },
     M::CauseContended},
    // No quota on the path (or host scope): the throttled rule does not
    // apply, whatever its figures.
    {"NoQuotaNoThrottledRule",
     [](ud::CauseInputs& in) {
       in.quotaBinds = false;
       in.hasThrottled = false;
       in.usagePercent = 100.0;
     },
     M::CauseBusy},
    // Missing inputs: unknown where a rule must be judged without them...
    {"StealMissing", [](ud::CauseInputs& in) { in.hasSteal = false; },
     M::CauseUnknown},
    {"QuotaUnknown", [](ud::CauseInputs& in) { in.limitKnown = false; },
     M::CauseUnknown},
    {"ThrottledMissing", [](ud::CauseInputs& in) { in.hasThrottled = false; },
     M::CauseUnknown},
    {"WaitMissing", [](ud::CauseInputs& in) { in.hasWait = false; },
     M::CauseUnknown},
    {"UsageMissing", [](ud::CauseInputs& in) { in.hasUsage = false; },
     M::CauseUnknown},
    {"UsageMissingWhileThrottling",
     [](ud::CauseInputs& in) {
       in.throttledPercent = 50.0;
       in.hasUsage = false;
     },
     M::CauseUnknown},
    // ...but not where an earlier rule already held.
    {"StolenWithTheRestMissing",
     [](ud::CauseInputs& in) {
       in.stealPercent = 30.0;
       in.limitKnown = in.hasThrottled = in.hasWait = in.hasUsage = false;
     },
     M::CauseStolen},
    {"ContendedWithUsageMissing",
     [](ud::CauseInputs& in) {
       in.waitPercent = 40.0;
       in.hasUsage = false;
     },
     M::CauseContended},
};

class CauseRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CauseRules, FirstRuleThatHolds) {
  ud::CauseInputs in = calm();
  GetParam().change(in);
  EXPECT_EQ(GetParam().expected,
            ud::decideCause(in, M::defaultCauseThresholds()))
      << M::causeName(ud::decideCause(in, M::defaultCauseThresholds()));
}

INSTANTIATE_TEST_SUITE_P(Table, CauseRules, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<RuleCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CauseRules, ThresholdsAreTheCallers) {
  ud::CauseInputs in = calm();
  in.usagePercent = 50.0;
  M::CauseThresholds t = M::defaultCauseThresholds();
  EXPECT_EQ(M::CauseIdle, ud::decideCause(in, t));
  t.busyPercent = 50.0;
  EXPECT_EQ(M::CauseBusy, ud::decideCause(in, t));
  in.stealPercent = 1.0;
  t.stealPercent = 1.0;
  EXPECT_EQ(M::CauseStolen, ud::decideCause(in, t));
}

struct HoldCase {
  const char* name;
  unsigned int hold;
  std::vector<M::LoadCause> decided;
  std::vector<M::LoadCause> published;
};

// Names the case in ctest's listing.
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

const M::LoadCause U = M::CauseUnknown, I = M::CauseIdle, B = M::CauseBusy,
                   C = M::CauseContended, T = M::CauseThrottled;

const HoldCase kHolds[] = {
    // The first verdict after unknown is taken at once.
    {"FirstCauseAtOnce", 2, {B, B}, {B, B}},
    {"NewCauseAfterTwo", 2, {I, B, B, B}, {I, I, B, B}},
    {"SwingingLoadDoesNotFlap", 2, {I, B, I, B, I, B}, {I, I, I, I, I, I}},
    // A third cause in between starts the count over.
    {"InterruptedCountStartsOver", 3, {I, B, B, C, B, B, B},
     {I, I, I, I, I, I, B}},
    // A cycle without a verdict replaces one only when it holds, too.
    {"OneUnknownCycleKeepsTheCause", 2, {T, U, I, I}, {T, T, T, I}},
    {"UnknownThatHolds", 2, {T, U, U}, {T, T, U}},
    {"HoldOfOneSwitchesAtOnce", 1, {I, B, I, C}, {I, B, I, C}},
};

class CauseHolds : public ::testing::TestWithParam<HoldCase> {};

TEST_P(CauseHolds, PublishedSequence) {
  const HoldCase& c = GetParam();
  ud::CauseHold hold;
  std::vector<M::LoadCause> published;
  for (M::LoadCause d : c.decided) published.push_back(hold.next(d, c.hold));
  EXPECT_EQ(c.published, published);
}

INSTANTIATE_TEST_SUITE_P(Table, CauseHolds, ::testing::ValuesIn(kHolds),
                         [](const ::testing::TestParamInfo<HoldCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CauseThresholds, DefaultsNamesAndRefusals) {
  const M::CauseThresholds d = M::defaultCauseThresholds();
  EXPECT_EQ(10.0, d.stealPercent);
  EXPECT_EQ(20.0, d.throttledPercent);
  EXPECT_EQ(10.0, d.throttledUsagePercent);
  EXPECT_EQ(20.0, d.waitPercent);
  EXPECT_EQ(80.0, d.busyPercent);
  EXPECT_EQ(2u, d.holdSamples);

  UtilizationMonitor monitor(1, 0.5, 0.5);
  M::CauseThresholds t = d;
  t.waitPercent = 35.0;
  t.holdSamples = 1;
  monitor.setCauseThresholds(t);
  EXPECT_EQ(35.0, monitor.getCauseThresholds().waitPercent);
  EXPECT_EQ(1u, monitor.getCauseThresholds().holdSamples);
  M::CauseThresholds bad = d;
  bad.holdSamples = 0;
  EXPECT_THROW(monitor.setCauseThresholds(bad), std::invalid_argument);
  bad = d;
  bad.busyPercent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(monitor.setCauseThresholds(bad), std::invalid_argument);
  bad = d;
  bad.stealPercent = -1.0;
  EXPECT_THROW(monitor.setCauseThresholds(bad), std::invalid_argument);
  EXPECT_EQ(35.0, monitor.getCauseThresholds().waitPercent);

  const M::CauseFigures none = monitor.getCauseFigures();
  EXPECT_FALSE(none.hasSample);
  EXPECT_EQ(M::CauseUnknown, none.cause);
  EXPECT_EQ(0, none.cpusInScope);

  EXPECT_STREQ("unknown", M::causeName(M::CauseUnknown));
  EXPECT_STREQ("idle", M::causeName(M::CauseIdle));
  EXPECT_STREQ("busy", M::causeName(M::CauseBusy));
  EXPECT_STREQ("throttled", M::causeName(M::CauseThrottled));
  EXPECT_STREQ("contended", M::causeName(M::CauseContended));
  EXPECT_STREQ("stolen", M::causeName(M::CauseStolen));
  EXPECT_STREQ("unknown", M::causeName(static_cast<M::LoadCause>(42)));
  EXPECT_STREQ("pressure", M::waitSourceName(M::WaitSourcePressure));
  EXPECT_STREQ("run_delay", M::waitSourceName(M::WaitSourceRunDelay));
  EXPECT_STREQ("", M::waitSourceName(M::WaitSourceNone));
}

// --- Run delay ------------------------------------------------------------

struct SchedstatCase {
  const char* name;
  const char* text;
  bool ok;
  unsigned long long delay;
};

// Names the case in ctest's listing.
void PrintTo(const SchedstatCase& c, std::ostream* os) { *os << c.name; }

const SchedstatCase kSchedstats[] = {
    {"Kernel", "146852 64436 2\n", true, 64436},
    {"Zeros", "0 0 0\n", true, 0},
    {"Max64Bit", "1 18446744073709551615 3\n", true, 18446744073709551615ULL},
    {"PastSixtyFourBits", "1 18446744073709551616 3\n", false, 0},
    {"NoNewline", "1 2 3", false, 0},
    {"TwoFields", "1 2\n", false, 0},
    {"Trailing", "1 2 3 4\n", false, 0},
    {"Negative", "1 -2 3\n", false, 0},
    {"Empty", "", false, 0},
};

class Schedstat : public ::testing::TestWithParam<SchedstatCase> {};

TEST_P(Schedstat, Parses) {
  const SchedstatCase& c = GetParam();
  const std::string text(c.text);
  unsigned long long delay = 7;
  EXPECT_EQ(c.ok, ud::parseSchedstat(text.data(), text.data() + text.size(),
                                     delay));
  if (c.ok) {
    EXPECT_EQ(c.delay, delay);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Schedstat, ::testing::ValuesIn(kSchedstats),
                         [](const ::testing::TestParamInfo<SchedstatCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(RunDelayShare, CappedAtAllOfTheInterval) {
  double p = 0;
  ASSERT_TRUE(ud::runDelayPercent(250, 1000, p));
  EXPECT_DOUBLE_EQ(25.0, p);
  ASSERT_TRUE(ud::runDelayPercent(3000, 1000, p));
  EXPECT_DOUBLE_EQ(100.0, p);
  EXPECT_FALSE(ud::runDelayPercent(5, 0, p));
}

// Threads of this process that sleep until told to end.
class Sleepers {
 public:
  explicit Sleepers(int n) : stop_(false) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      });
    }
  }
  ~Sleepers() { end(); }
  void end() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::atomic<bool> stop_;
  std::vector<std::thread> threads_;
};

// The threads of this process now, as /proc/self/task lists them. A
// sanitizer's runtime may start threads of its own along the way.
int threadsNow() {
  DIR* task = ::opendir("/proc/self/task");
  if (task == NULL) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(task)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(task);
  return n;
}

// Threads come and go between readings: each reading counts the threads
// there, past the descriptors kept open too, and never a negative delta.
TEST(RunDelayReader, FollowsThreadsThatComeAndGo) {
  ud::RunDelayReader reader(0);
  ud::RunDelayReading r;
  reader.read(r);
  EXPECT_FALSE(r.hasDelta) << "a first reading is only a start";
  EXPECT_GE(r.threads, 1);

  {
    Sleepers many(ud::RunDelayReader::kKeptFiles + 20);
    reader.read(r);
    EXPECT_TRUE(r.hasDelta);
    EXPECT_GT(r.threads, ud::RunDelayReader::kKeptFiles + 20);
    EXPECT_EQ(threadsNow(), r.threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reader.read(r);
    EXPECT_TRUE(r.hasDelta);
    EXPECT_GT(r.elapsedNanoseconds, 0u);
    EXPECT_EQ(threadsNow(), r.threads);
  }
  reader.read(r);
  EXPECT_TRUE(r.hasDelta);
  const int base = threadsNow();
  EXPECT_EQ(base, r.threads);
  // Less than the time that passed per thread: no counter of a thread
  // from before the interval leaked in.
  EXPECT_LT(r.delayNanoseconds,
            static_cast<unsigned long long>(base) * r.elapsedNanoseconds + 1);

  reader.reset();
  reader.read(r);
  EXPECT_FALSE(r.hasDelta);
}

// A process that does not exist: no figure, and no crash.
TEST(RunDelayReader, GoneProcessHasNoFigure) {
  ud::RunDelayReader reader(0x7ffffff0);
  ud::RunDelayReading r;
  reader.read(r);
  reader.read(r);
  EXPECT_FALSE(r.hasDelta);
  EXPECT_EQ(0, r.threads);
}

// Spinning threads on one CPU wait for each other: their run delay is most
// of the interval.
TEST(RunDelayReader, ThreadsSharingOneCpuWait) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof mask, &mask));
  int cpu = -1;
  for (int i = 0; i < CPU_SETSIZE && cpu < 0; ++i) {
    if (CPU_ISSET(i, &mask)) cpu = i;
  }
  std::atomic<bool> stop(false);
  std::vector<std::thread> spinners;
  for (int i = 0; i < 3; ++i) {
    spinners.emplace_back([&stop, cpu] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ::sched_setaffinity(0, sizeof one, &one);
      while (!stop) {
      }
    });
  }
  ud::RunDelayReader reader(0);
  ud::RunDelayReading r;
  reader.read(r);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  reader.read(r);
  stop = true;
  for (std::thread& t : spinners) t.join();
  ASSERT_TRUE(r.hasDelta);
  double p = 0;
  ASSERT_TRUE(ud::runDelayPercent(r.delayNanoseconds, r.elapsedNanoseconds, p));
  // Three threads on one CPU: each waits about two thirds of the time.
  EXPECT_GE(p, 50.0);
}

}  // namespace
