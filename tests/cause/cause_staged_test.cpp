// cause_staged_test.cpp: the real worker's steal share, CPU-time counters
// and cause on a staged /proc/stat (and, in host scope, a staged
// /proc/pressure/cpu), in this process's private mount namespace.

#include <sys/mount.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "proc_stat_stage.hpp"
#include "staged_tree.hpp"
#include "utilization_monitor.hpp"

namespace {

using stage::ProcStat;
using stage::startOn;
typedef UtilizationMonitor M;
// One row per CPU, its columns in the order of a cpu line in /proc/stat; index 0 is user, 3 is
// idle and 7 is steal.
typedef std::vector<std::vector<unsigned long long> > Rows;

const char kPressure[] = "/proc/pressure/cpu";

// Only the `some` total varies, in microseconds, while the averages stay at zero. A wait share
// seen by these tests therefore has to come from the difference between two totals.
std::string pressureText(unsigned long long some) {
  return "some avg10=0.00 avg60=0.00 avg300=0.00 total=" +
         std::to_string(some) +
         "\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
}

// Binds `source` over `target` for the object's lifetime. A failed mount does not throw, so
// callers ask ok() before relying on it, and the destructor undoes only a mount that was made.
class Mounted {
 public:
  Mounted(const std::string& source, const char* target)
      : target_(target),
        mounted_(::mount(source.c_str(), target, "none", MS_BIND, NULL) == 0) {}
  ~Mounted() {
    // The lazy detach succeeds even while a descriptor on the file is still open, where a plain
    // unmount would fail as busy.
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }

 private:
  std::string target_;
  bool mounted_;
};

// Two CPUs, each advancing by 100 ticks: user, idle and steal as given.
Rows advance(Rows rows, unsigned long long user, unsigned long long idle,
             unsigned long long steal) {
  // `rows` is a copy, so the caller's start values stay usable. The three amounts must add up to
  // 100 for each to read directly as a percentage.
  for (std::vector<unsigned long long>& r : rows) {
    r[0] += user;
    r[3] += idle;
    r[7] += steal;
  }
  return rows;
}

// The counters start well above zero so that totals and differences give different answers: steal
// is 200 of 6200 ticks here, about 3 %, and only the interval's share can reach 30 %.
const Rows kStart(2, std::vector<unsigned long long>{1000, 0, 0, 5000, 0, 0,
                                                     0, 200, 0, 0});

// A hypervisor taking 30 % of both CPUs: stolen in either scope, with the
// busy share counting the steal as ever.
class StolenTest : public ::testing::TestWithParam<M::Scope> {};

TEST_P(StolenTest, ThirtyPercentStealReadsStolen) {
  REQUIRE_PROC_STAT_STAGE();
  ProcStat proc;
  M monitor(1, 0.5, 0.5, GetParam());
  ASSERT_TRUE(startOn(proc, monitor, stage::statText(kStart)));
  // One reading is just a baseline; a share needs the difference between two.
  EXPECT_FALSE(monitor.getCauseFigures().hasSample);
  const Rows next = advance(kStart, 30, 40, 30);
  ASSERT_TRUE(proc.feed(stage::statText(next)));

  M::LoadFigures load;
  M::ContainerFigures container;
  M::CauseFigures cause;
  monitor.getSampleFigures(load, container, cause);
  monitor.stop();
  EXPECT_TRUE(cause.hasSample);
  // A single sample is enough despite the default hold of two, because the first cause after
  // unknown is published at once.
  EXPECT_EQ(M::CauseStolen, cause.cause) << M::causeName(cause.cause);
  EXPECT_TRUE(cause.hasStealShare);
  EXPECT_DOUBLE_EQ(30.0, cause.stealPercent);
  // Busy is everything but idle: 30 user plus 30 steal out of 100 ticks.
  EXPECT_DOUBLE_EQ(60.0, load.averageBusyPercent);
  EXPECT_EQ(2, cause.cpusInScope);
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The seconds come from the whole counters, not the interval: 1030 user plus 230 steal on each
  // of two CPUs is 2520 ticks, or 25.2 s at 100 ticks per second.
  EXPECT_DOUBLE_EQ(2 * (1030 + 230) / ticks, cause.busySeconds);
  EXPECT_DOUBLE_EQ(2 * 230 / ticks, cause.stealSeconds);
  if (GetParam() == M::ContainerScope) {
    EXPECT_TRUE(container.hasSample);
    EXPECT_EQ(2, container.allowedCpus);
  }
}

INSTANTIATE_TEST_SUITE_P(BothScopes, StolenTest,
                         ::testing::Values(M::HostScope, M::ContainerScope),
                         [](const ::testing::TestParamInfo<M::Scope>& info) {
                           return std::string(info.param == M::HostScope
                                                  ? "Host"
                                                  : "Container");
                         });

// Host scope's other causes from a staged /proc/stat and pressure file.
struct HostCase {
  const char* name;
  unsigned long long user;
  unsigned long long steal;
  unsigned long long stalledMicros;  // over the one-second interval
  M::LoadCause expected;
};

// Names the case in ctest's listing.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

// Against the default thresholds, 90 % user passes the busy limit of 80, and 900000 stalled
// microseconds in about a second is a wait near 90 %, past its limit of 20. In the last case 40 %
// steal passes 10 and is judged before the wait.
const HostCase kHostCases[] = {
    {"Idle", 10, 0, 0, M::CauseIdle},
    {"Busy", 90, 0, 0, M::CauseBusy},
    {"Contended", 90, 0, 900000, M::CauseContended},
    {"StolenBeforeContended", 50, 40, 900000, M::CauseStolen},
};

class HostCauseTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostCauseTest, FromStagedFiles) {
  REQUIRE_PROC_STAT_STAGE();
  // A bind mount needs an existing target, so a kernel without this file cannot run the case.
  if (::access(kPressure, F_OK) != 0) GTEST_SKIP() << "no " << kPressure;
  const HostCase& c = GetParam();
  staged::Tree tree;
  tree.write("cpu", pressureText(1000000));
  // The mount pins the inode of the file written above. Later writes show through it only if they
  // change that file in place; a replacement under the same name would stay invisible.
  Mounted pressure(tree.root() + "/cpu", kPressure);
  ASSERT_TRUE(pressure.ok());
  ProcStat proc;
  M monitor(1, 0.5, 0.5);
  ASSERT_TRUE(startOn(proc, monitor, stage::statText(kStart)));
  // The new total goes in before the new stat text, so that the sample taken from that text finds
  // both.
  tree.write("cpu", pressureText(1000000 + c.stalledMicros));
  // Idle takes the rest of the 100 ticks. The arithmetic is unsigned, so user plus steal in a case
  // must not exceed 100.
  ASSERT_TRUE(proc.feed(stage::statText(
      advance(kStart, c.user, 100 - c.user - c.steal, c.steal))));
  const M::CauseFigures f = monitor.getCauseFigures();
  monitor.stop();
  EXPECT_EQ(c.expected, f.cause) << M::causeName(f.cause);
  EXPECT_TRUE(f.hasWaitShare);
  EXPECT_EQ(M::WaitSourcePressure, f.waitSource);
}

INSTANTIATE_TEST_SUITE_P(Table, HostCauseTest, ::testing::ValuesIn(kHostCases),
                         [](const ::testing::TestParamInfo<HostCase>& info) {
                           return std::string(info.param.name);
                         });

// Host scope without a pressure file: no wait share, so busy cannot be
// told from contended; the steal share still tells stolen.
TEST(HostCause, NoPressureFileLeavesContentionUnknown) {
  REQUIRE_PROC_STAT_STAGE();
  // The path still exists but reads as empty, so there is no total to parse.
  Mounted gone("/dev/null", kPressure);
  if (!gone.ok()) GTEST_SKIP() << "cannot hide " << kPressure;
  ProcStat proc;
  M monitor(1, 0.5, 0.5);
  ASSERT_TRUE(startOn(proc, monitor, stage::statText(kStart)));
  ASSERT_TRUE(proc.feed(stage::statText(advance(kStart, 90, 10, 0))));
  M::CauseFigures f = monitor.getCauseFigures();
  EXPECT_FALSE(f.hasWaitShare);
  EXPECT_EQ(M::WaitSourceNone, f.waitSource);
  // 90 % user would pass the busy threshold, but the contended rule comes first and cannot be
  // judged without a wait share.
  EXPECT_EQ(M::CauseUnknown, f.cause);
  // The counters continue from the previous reading, hence the nested call; this interval alone is
  // 50 user and 50 steal.
  ASSERT_TRUE(proc.feed(stage::statText(advance(advance(kStart, 90, 10, 0),
                                                50, 0, 50))));
  f = monitor.getCauseFigures();
  monitor.stop();
  EXPECT_EQ(M::CauseStolen, f.cause) << M::causeName(f.cause);
}

}  // namespace
