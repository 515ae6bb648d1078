// proc_stat_stage.hpp: puts snapshots of the test's choosing at "/proc/stat"
// for the real worker to read, inside the test process's own mount namespace.

#ifndef PROC_STAT_STAGE_HPP_
#define PROC_STAT_STAGE_HPP_

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "utilization_monitor.hpp"

namespace stage {

// Enters a private mount namespace and checks that a file can be mounted over
// "/proc/stat". Called by main() before any thread exists, so that every
// thread the tests start sees the mounts. Returns false with a reason.
bool enterPrivateMountNamespace(std::string* reason);

// True when enterPrivateMountNamespace() succeeded; otherwise the reason.
bool available();
const std::string& unavailableReason();

#define REQUIRE_PROC_STAT_STAGE()                   \
  do {                                              \
    if (!::stage::available())                      \
      GTEST_SKIP() << "cannot stage /proc/stat: "   \
                   << ::stage::unavailableReason(); \
  } while (0)

// True when a thread other than the caller is blocked in a sleep or a wait,
// as the worker is between two cycles (it blocks nowhere else for long).
bool otherThreadSleeps();
// True when the thread `tid` (its gettid()) is blocked so.
bool threadSleeps(long tid);

// Content of a /proc/stat file with one per-CPU line per row (ten counters
// each), an aggregate line before them and a few other lines after. Rows
// are cpu0, cpu1, ... or carry the numbers in `labels`, one per row.
std::string statText(const std::vector<std::vector<unsigned long long> >& rows);
std::string statText(const std::vector<std::vector<unsigned long long> >& rows,
                     const std::vector<int>& labels);

// The CPUs of this process's affinity mask, lowest first: under
// `taskset -c 13,14` they are 13 and 14, not 0 and 1.
std::vector<int> allowedCpus();

#define REQUIRE_ALLOWED_CPUS(n)                                          \
  do {                                                                   \
    if (::stage::allowedCpus().size() < static_cast<size_t>(n))          \
      GTEST_SKIP() << "needs " << (n) << " CPUs in the affinity mask, has " \
                   << ::stage::allowedCpus().size();                     \
  } while (0)

// Polls `done` every few milliseconds until it holds or a generous deadline
// passes; returns its last value.
template <typename Predicate>
bool eventually(Predicate done) {
  const std::chrono::steady_clock::time_point end =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each show() mounts a new file over "/proc/stat"; an open stream keeps the
// file it opened, so the worker never sees half of a change. inotify tells
// when the worker has opened and closed each file.
class ProcStat {
 public:
  ProcStat();
  ~ProcStat();  // unmounts every layer and removes the files

  // Mounts a file with `content` over "/proc/stat"; returns its handle.
  int show(const std::string& content);
  // Waits (up to a generous deadline) until the file behind `handle` has
  // been read to its close `times` times in all.
  bool waitRead(int handle, int times = 1);
  // The same with a deadline of the caller's, for checks that no read comes.
  bool waitRead(int handle, int times, std::chrono::milliseconds deadline);
  // Reads of the file behind `handle` completed so far.
  int readsOf(int handle);
  // Shows a file without per-CPU lines, on which every read fails, and waits
  // until the worker has tried it: the cycle before is then complete and the
  // figures stay put until the next show().
  bool hold();
  // show(content), wait for its read, then hold(): one computed cycle.
  bool feed(const std::string& content);

 private:
  void drainEvents(int timeoutMs);

  std::string dir_;
  int inotifyFd_;
  int layers_;
  // Reserved up front, so that showing a snapshot keeps no new heap block
  // alive and allocation counts stay comparable around it.
  std::vector<int> closes_;
  std::vector<int> handleOfWatch_;
};

// Per-CPU counters that advance in whole percents: each step gives every CPU
// 100 ticks, busy[i] of them user time and the rest idle.
class Counters {
 public:
  explicit Counters(const std::vector<std::vector<unsigned long long> >& rows);
  explicit Counters(int cpus);
  // `cpus` rows numbered as the first `cpus` CPUs of the affinity mask
  // (REQUIRE_ALLOWED_CPUS first): what container scope blends.
  static Counters ofAllowedCpus(int cpus);

  Counters& step(const std::vector<int>& busy);

  // All CPUs, the first `cpus` of them, or all but one.
  std::string text() const;
  std::string text(int cpus) const;
  std::string textWithout(int cpu) const;

 private:
  std::vector<std::vector<unsigned long long> > rows_;
  std::vector<int> labels_;  // the rows' CPU numbers
};

// The content of tests/fixtures/`name`.
std::string fixture(const char* name);

// Shows the first snapshot, starts the worker and waits until it has taken
// that snapshot and begun its cycles.
::testing::AssertionResult startOn(ProcStat& proc, UtilizationMonitor& monitor,
                                   const std::string& first);

}  // namespace stage

#define EXPECT_FIGURES(monitor, smoothed, raw)                     \
  do {                                                             \
    EXPECT_NEAR((monitor).getEwmaUtilization(), (smoothed), 1e-9); \
    EXPECT_NEAR((monitor).getEwmaRawUtilization(), (raw), 1e-9);   \
  } while (0)

#endif  // PROC_STAT_STAGE_HPP_
