// pressure_file_test.cpp: the pressure-file parser and share on the kernel's
// text and on damaged copies, and the reader and trigger on staged files.

#include "pressure_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "idle_cgroup.hpp"
#include "pressure_trigger.hpp"
#include "staged_tree.hpp"

namespace ud = utilization_monitor_detail;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path.c_str());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One row gives the input text and the four values the parser must produce from it. Rows that
// expect no figure also expect 0 for its total, because the test compares the totals even when the
// matching flag is false.
struct ParseCase {
  const char* name;
  const char* text;
  bool hasSome;
  unsigned long long some;
  bool hasFull;
  unsigned long long full;
};

// Damage is judged line by line: a bad "some" line is dropped while a good "full" line beside it
// still counts. A repeated line cancels its figure instead of the first or last winning, so totals
// 1 and 2 give no "some" at all. Unknown fields and lines are passed over, and the averages may be
// absent, as "full total=2" shows, but a field with no "=" spoils its line.
const ParseCase kParseCases[] = {
    {"cgroup, some and full",
     "some avg10=1.50 avg60=0.20 avg300=0.04 total=1234567\n"
     "full avg10=0.00 avg60=0.00 avg300=0.00 total=89\n",
     true, 1234567, true, 89},
    {"kernel without the full line",
     "some avg10=0.00 avg60=5.22 avg300=5.69 total=28257639\n", true, 28257639,
     false, 0},
    {"totals near 2^64",
     "some avg10=0.00 avg60=0.00 avg300=0.00 total=18446744073709551615\n"
     "full avg10=0.00 avg60=0.00 avg300=0.00 total=18446744073709551614\n",
     true, 18446744073709551615ULL, true, 18446744073709551614ULL},
    {"total past 2^64 costs its line only",
     "some avg10=0.00 avg60=0.00 avg300=0.00 total=18446744073709551616\n"
     "full avg10=0.00 avg60=0.00 avg300=0.00 total=7\n",
     false, 0, true, 7},
    {"no newline at the end", "some avg10=0.00 avg60=0.00 avg300=0.00 total=5",
     true, 5, false, 0},
    {"later kernel's extra field and line",
     "some avg10=0.00 avg60=0.00 avg300=0.00 total=10 avg600=0.00\n"
     "burst avg10=0.00 total=3\n"
     "full avg10=0.00 avg60=0.00 avg300=0.00 total=4\n",
     true, 10, true, 4},
    {"empty file", "", false, 0, false, 0},
    {"garbage",
     "\x7f"
     "ELF\x02\x01\x01\n\n",
     false, 0, false, 0},
    {"total not a number",
     "some avg10=0.00 avg60=0.00 avg300=0.00 total=12x4\n"
     "full avg10=0.00 avg60=0.00 avg300=0.00 total=-3\n",
     false, 0, false, 0},
    {"no total", "some avg10=0.00 avg60=0.00 avg300=0.00\n", false, 0, false,
     0},
    {"empty total", "some avg10=0.00 avg60=0.00 avg300=0.00 total=\n", false, 0,
     false, 0},
    {"field without a value", "some avg10 avg60=0.00 avg300=0.00 total=9\n",
     false, 0, false, 0},
    {"two totals on a line",
     "some avg10=0.00 total=1 avg60=0.00 avg300=0.00 total=2\n", false, 0,
     false, 0},
    {"two some lines",
     "some avg10=0.00 avg60=0.00 avg300=0.00 total=1\n"
     "some avg10=0.00 avg60=0.00 avg300=0.00 total=2\n"
     "full avg10=0.00 avg60=0.00 avg300=0.00 total=3\n",
     false, 0, true, 3},
    {"a word that only begins with some",
     "something avg10=0.00 total=1\nfull total=2\n", false, 0, true, 2},
};

TEST(PressureParse, KernelTextAndDamagedCopies) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    // The parser takes a begin and end pointer, so the string supplies the length. The row without
    // a final newline checks that the end of the range also ends a line.
    const std::string text(c.text);
    // Fresh for each row, so a total from an earlier row can't pass for a parsed one.
    ud::PressureTotals t;
    ud::parsePressure(text.data(), text.data() + text.size(), t);
    EXPECT_EQ(c.hasSome, t.hasSome);
    EXPECT_EQ(c.some, t.someMicros);
    EXPECT_EQ(c.hasFull, t.hasFull);
    EXPECT_EQ(c.full, t.fullMicros);
  }
}

// Totals are in microseconds and times in nanoseconds, so the share needs a conversion between
// them. The percent field counts only when has is true.
struct ShareCase {
  const char* name;
  bool hasPrev;
  unsigned long long prev;
  bool hasCurr;
  unsigned long long curr;
  unsigned long long prevNs;
  unsigned long long currNs;
  bool has;
  double percent;
};

// The first row works out as 1250000 - 1000000 = 250000 us, or 250000000 ns, over 1000000000 ns:
// 25 percent. The second needs the totals subtracted as integers: doubles just below 2^64 lie 2048
// apart, so converting first would blur the difference of 1500000 and miss 75.
const ShareCase kShareCases[] = {
    // 250 ms stalled of 1 s.
    {"a quarter", true, 1000000, true, 1250000, 5000000000ULL, 6000000000ULL,
     true, 25.0},
    // 1.5 s of a 2 s interval, at the top of the counter's range.
    {"near 2^64", true, 18446744073708051615ULL, true, 18446744073709551615ULL,
     1, 2000000001ULL, true, 75.0},
    {"nothing stalled", true, 42, true, 42, 0, 1000000000ULL, true, 0.0},
    {"total went backwards", true, 2000, true, 1000, 0, 1000000000ULL, false,
     0.0},
    {"no time passed", true, 1000, true, 2000, 7, 7, false, 0.0},
    {"no earlier reading", false, 0, true, 2000, 0, 1000000000ULL, false, 0.0},
    {"no reading now", true, 1000, false, 0, 0, 1000000000ULL, false, 0.0},
};

TEST(PressureShare, HandWorkedIntervals) {
  for (const ShareCase& c : kShareCases) {
    SCOPED_TRACE(c.name);
    // Starts outside the range of a share, so returning true without storing a result fails the
    // comparison below.
    double percent = -1.0;
    EXPECT_EQ(c.has, ud::pressurePercent(c.hasPrev, c.prev, c.hasCurr, c.curr,
                                         c.prevNs, c.currNs, percent));
    if (c.has) {
      EXPECT_DOUBLE_EQ(c.percent, percent);
    }
  }
}

class PressureFileTest : public ::testing::Test {
 protected:
  staged::Tree tree;
  // Only joins the names and creates nothing, so it also serves for files that must not exist yet.
  std::string path(const char* name) { return tree.root() + "/" + name; }
};

// One open() serves both reads, so the second must go back to offset 0 and must not keep bytes or
// flags from the first.
TEST_F(PressureFileTest, RereadsTheOpenFileFromTheStart) {
  tree.write("cpu.pressure",
             "some avg10=0.00 avg60=0.00 avg300=0.00 total=100\n"
             "full avg10=0.00 avg60=0.00 avg300=0.00 total=50\n");
  ud::PressureFile file;
  file.open(path("cpu.pressure"));
  ud::PressureReading first;
  file.read(first);
  EXPECT_TRUE(first.totals.hasSome && first.totals.hasFull);
  EXPECT_EQ(100u, first.totals.someMicros);
  EXPECT_EQ(50u, first.totals.fullMicros);
  EXPECT_GT(first.monotonicNanoseconds, 0u);

  // Written in place, as the kernel regenerates it: the same descriptor
  // sees the new text, shorter than the old.
  tree.write("cpu.pressure",
             "some avg10=0.00 avg60=0.00 avg300=0.00 total=9\n");
  ud::PressureReading second;
  file.read(second);
  EXPECT_TRUE(second.totals.hasSome);
  EXPECT_EQ(9u, second.totals.someMicros);
  // The old text had a "full" line with total 50. Seeing it here would mean leftovers of the
  // longer text were parsed.
  EXPECT_FALSE(second.totals.hasFull);
  // Equality is allowed because two quick reads may get the same clock value.
  EXPECT_GE(second.monotonicNanoseconds, first.monotonicNanoseconds);
}

TEST_F(PressureFileTest, UnreadableOrMissingReadsAsNoFigures) {
  // A directory opens but every read fails, as a psi=0 kernel's file does
  // (EOPNOTSUPP there, EISDIR here).
  tree.mkdirs("cpu.pressure");
  const std::string missing = path("gone");
  const std::string unreadable = path("cpu.pressure");
  const std::string none;
  for (const std::string* p : {&missing, &unreadable, &none}) {
    SCOPED_TRACE(*p);
    ud::PressureFile file;
    file.open(*p);
    ud::PressureReading r;
    // Set beforehand so that read() has to clear the flags itself; returning early on failure
    // would leave stale figures looking valid.
    r.totals.hasSome = r.totals.hasFull = true;
    file.read(r);
    EXPECT_FALSE(r.totals.hasSome);
    EXPECT_FALSE(r.totals.hasFull);
  }
}

// open() on a missing path is not final: the same object, with no second open(), must find the
// file at a later read().
TEST_F(PressureFileTest, FileThatAppearsLaterIsRead) {
  ud::PressureFile file;
  file.open(path("cpu.pressure"));
  ud::PressureReading r;
  file.read(r);
  EXPECT_FALSE(r.totals.hasSome);
  tree.write("cpu.pressure",
             "some avg10=0.00 avg60=0.00 avg300=0.00 total=3\n");
  file.read(r);
  EXPECT_TRUE(r.totals.hasSome);
  EXPECT_EQ(3u, r.totals.someMicros);
}

// The result must differ from a timeout, so that a caller can tell a trigger that can't work from
// a quiet period.
TEST_F(PressureFileTest, TriggerThatCannotBeArmedIsUnavailable) {
  tree.mkdirs("directory");
  ud::WakeSignal wake;
  for (const std::string& p :
       {std::string(), path("gone"), path("directory")}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(ud::TriggerUnavailable,
              ud::waitForPressureTrigger(p, 100000, 2000000, 10000, wake.fd(),
                                         NULL, NULL));
  }
}

// Nothing but a kernel pressure file takes the trigger's text: not a
// regular file elsewhere (a root-owned file put over cpu.pressure), not
// another procfs file, not a FIFO (which must not block either), not a
// symlink to a real one. Each is left as it was.
TEST_F(PressureFileTest, TriggerIsWrittenOnlyToAKernelPressureFile) {
  staged::IdleCgroup idle;
  tree.write("root-owned", "secret 271828\n");
  ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0600));
  if (idle.ok()) {
    ASSERT_EQ(0, ::symlink(idle.pressure().c_str(), path("link").c_str()));
  }
  const std::string comm = "/proc/self/task/" + std::to_string(::gettid()) + "/comm";
  const std::string commBefore = slurp(comm);
  ud::WakeSignal wake;
  for (const std::string& p : {path("root-owned"), path("fifo"), path("link"), comm}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(ud::TriggerUnavailable,
              ud::waitForPressureTrigger(p, 100000, 2000000, 10000, wake.fd(),
                                         NULL, NULL));
  }
  EXPECT_EQ("secret 271828\n", slurp(path("root-owned")));
  EXPECT_EQ(commBefore, slurp(comm));
}

// An idle cgroup's cpu.pressure takes the trigger and never signals
// POLLPRI, so the wait ends by its timeout or by the wake signal,
// whichever is first.
TEST_F(PressureFileTest, WaitEndsByTimeoutOrWakeSignal) {
  staged::IdleCgroup idle;
  if (!idle.ok()) GTEST_SKIP() << "no writable cgroup v2 with cpu.pressure";
  const std::string pressure = idle.pressure();
  ud::WakeSignal wake;
  ASSERT_GE(wake.fd(), 0);
  EXPECT_EQ(ud::TriggerTimedOut,
            ud::waitForPressureTrigger(pressure, 100000, 2000000,
                                       50, wake.fd(), NULL, NULL));
  wake.signal();
  EXPECT_EQ(ud::TriggerWoken,
            ud::waitForPressureTrigger(pressure, 100000, 2000000,
                                       60000, wake.fd(), NULL, NULL));
  wake.clear();
  EXPECT_EQ(ud::TriggerTimedOut,
            ud::waitForPressureTrigger(pressure, 100000, 2000000,
                                       50, wake.fd(), NULL, NULL));
  // Without a wake descriptor the stop is asked for between slices: one
  // that comes while the wait is under way, not only one there before it.
  std::atomic<bool> stop(false);
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  EXPECT_EQ(
      ud::TriggerWoken,
      ud::waitForPressureTrigger(
          pressure, 100000, 2000000, 60000, -1,
          [](void* c) { return static_cast<std::atomic<bool>*>(c)->load(); },
          &stop));
  stopper.join();
}

}  // namespace
