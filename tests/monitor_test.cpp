// The real worker on a /proc/stat the test controls: start, stop, the cycle's
// figures, CPUs coming and going, failed reads and the stop latency rules.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "proc_stat_stage.hpp"
#include "utilization_monitor.hpp"

namespace {

using stage::Counters;
using stage::eventually;
using stage::fixture;
using stage::ProcStat;
using stage::startOn;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PROC_STAT_STAGE(); }
};

TEST_F(MonitorTest, BlendsLeastBusyCpuWithHighestMeanAndSmooths) {
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Counters cpus(2);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text()));

  // means 20, 60: blend 0.5 * 20 + 0.5 * 60; the first value is taken as is.
  ASSERT_TRUE(proc.feed(cpus.step({20, 60}).text()));
  EXPECT_FIGURES(monitor, 40.0, 40.0);

  // means 30, 70, least busy now 40: blend 55, smoothed with 40.
  ASSERT_TRUE(proc.feed(cpus.step({40, 80}).text()));
  EXPECT_FIGURES(monitor, 47.5, 55.0);

  // No tick passed: every share is 0, and it still counts as a sample, so
  // the means become 20 and 140 / 3.
  ASSERT_TRUE(proc.feed(cpus.text()));
  const double raw = 0.5 * 0.0 + 0.5 * (140.0 / 3.0);
  EXPECT_FIGURES(monitor, 0.5 * raw + 0.5 * 47.5, raw);
  EXPECT_TRUE(monitor.isRunning());
}

TEST_F(MonitorTest, FailedFirstReadEndsWorkerAndLaterStartRetries) {
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.5);
  proc.show("intr 0\nctxt 0\n");
  monitor.start();
  EXPECT_TRUE(eventually([&] { return !monitor.isRunning(); }));
  EXPECT_FIGURES(monitor, 0.0, 0.0);

  // The ended worker is left behind; a new one starts at once.
  Counters cpus(1);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
  ASSERT_TRUE(proc.feed(cpus.step({30}).text()));
  EXPECT_FIGURES(monitor, 30.0, 30.0);

  // A failed first read of a later run keeps the figures of the last one.
  monitor.stop();
  proc.show("cpu  1 2 3\ncpu0 1 2 3\n");
  monitor.start();
  EXPECT_TRUE(eventually([&] { return !monitor.isRunning(); }));
  EXPECT_FIGURES(monitor, 30.0, 30.0);
}

TEST_F(MonitorTest, SecondStartWhileRunningCreatesNoWorker) {
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.5);
  const int first = proc.show(Counters(1).text());
  monitor.start();
  monitor.start();
  ASSERT_TRUE(proc.waitRead(first));
  ASSERT_TRUE(proc.hold());
  // A second worker would have taken a first snapshot of its own.
  EXPECT_EQ(proc.readsOf(first), 1);
  EXPECT_TRUE(monitor.isRunning());
}

TEST_F(MonitorTest, StopBeforeStartIsHarmless) {
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.5);
  monitor.stop();
  EXPECT_FALSE(monitor.isRunning());

  Counters cpus(1);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
  ASSERT_TRUE(proc.feed(cpus.step({70}).text()));
  EXPECT_FIGURES(monitor, 70.0, 70.0);
}

TEST_F(MonitorTest, MalformedSnapshotMidRunIsSkipped) {
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Counters cpus(2);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
  ASSERT_TRUE(proc.feed(cpus.step({20, 60}).text()));
  EXPECT_FIGURES(monitor, 40.0, 40.0);

  // Nine numbers on a per-CPU line fail the read: nothing is computed and
  // the previous snapshot stays the base of the next cycle.
  ASSERT_TRUE(
      proc.feed("cpu  2 0 0 0 0 0 0 0 0 0\n"
                "cpu0 1 0 0 0 0 0 0 0 0 0\n"
                "cpu1 1 0 0 0 0 0 0 0 0\n"));
  EXPECT_TRUE(monitor.isRunning());
  EXPECT_FIGURES(monitor, 40.0, 40.0);

  ASSERT_TRUE(proc.feed(cpus.step({40, 80}).text()));
  EXPECT_FIGURES(monitor, 47.5, 55.0);
}

TEST_F(MonitorTest, GrowingCpuCountPairsKnownRowsThenRestartsMeans) {
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Counters cpus(3);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text(2)));
  ASSERT_TRUE(proc.feed(cpus.step({10, 30, 50}).text(2)));
  EXPECT_FIGURES(monitor, 20.0, 20.0);

  // A third CPU appears: only the two known rows are paired, and their means
  // go on (sample 2: 15 and 35).
  ASSERT_TRUE(proc.feed(cpus.step({20, 40, 90}).text()));
  EXPECT_FIGURES(monitor, 23.75, 27.5);

  // Now three rows are paired: the means start afresh from this sample
  // (30, 50, 70) rather than being divided by samples they never saw.
  ASSERT_TRUE(proc.feed(cpus.step({30, 50, 70}).text()));
  EXPECT_FIGURES(monitor, 0.5 * 50.0 + 0.5 * 23.75, 50.0);

  // ...and count on from there: means 35, 55, 75.
  ASSERT_TRUE(proc.feed(cpus.step({40, 60, 80}).text()));
  EXPECT_FIGURES(monitor, 0.5 * 57.5 + 0.5 * 36.875, 57.5);
}

TEST_F(MonitorTest, VanishedCpuShiftsPairingAndBackwardCountersCountZero) {
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.5);
  // cpu2 has more user time but far less idle time than cpu1.
  std::vector<std::vector<unsigned long long> > rows(
      3, std::vector<unsigned long long>(10, 0));
  rows[0][0] = 1000, rows[0][3] = 5000;
  rows[1][0] = 3000, rows[1][3] = 9000;
  rows[2][0] = 5000, rows[2][3] = 1000;
  Counters cpus(rows);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
  ASSERT_TRUE(proc.feed(cpus.step({10, 20, 30}).text()));
  EXPECT_FIGURES(monitor, 20.0, 20.0);

  // cpu1 goes offline: row 1 is now cpu2, paired with cpu1's row. Its user
  // time advanced by 2070 and its idle time "fell", which counts as no idle
  // time: 100% busy. The means restart with the new row count: 40 and 100.
  ASSERT_TRUE(proc.feed(cpus.step({40, 50, 60}).textWithout(1)));
  EXPECT_FIGURES(monitor, 0.5 * 70.0 + 0.5 * 20.0, 70.0);

  // Same CPUs on both sides again: the means go on (30 and 90).
  ASSERT_TRUE(proc.feed(cpus.step({20, 0, 80}).textWithout(1)));
  EXPECT_FIGURES(monitor, 0.5 * 55.0 + 0.5 * 45.0, 55.0);
}

TEST_F(MonitorTest, RealOfflineOnlineSequenceKeepsFiguresInRange) {
  // A 9-CPU machine losing cpu8 and cpu6, cpu8 returning with restarted
  // counters, then cpu3's idle and iowait falling: paired by position, many
  // counters go backwards.
  const char* const sequence[] = {
      "sysstat-root1-t0.stat", "sysstat-root2-t1.stat",
      "sysstat-root3-t2.stat", "sysstat-root4-t3.stat",
      "sysstat-root5-t4.stat", "sysstat-root6b-t5.stat"};
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.5);
  ASSERT_TRUE(startOn(proc, monitor, fixture(sequence[0])));
  for (size_t i = 1; i < sizeof sequence / sizeof sequence[0]; ++i) {
    SCOPED_TRACE(sequence[i]);
    ASSERT_TRUE(proc.feed(fixture(sequence[i])));
    ASSERT_TRUE(monitor.isRunning());
    EXPECT_GE(monitor.getEwmaRawUtilization(), 0.0);
    EXPECT_LE(monitor.getEwmaRawUtilization(), 100.0);
    EXPECT_GE(monitor.getEwmaUtilization(), 0.0);
    EXPECT_LE(monitor.getEwmaUtilization(), 100.0);
  }
}

TEST_F(MonitorTest, StopDuringEarlierSleepReturnsWithoutReading) {
  ProcStat proc;
  // Many sleeps, so that a slow test thread still stops it in an early one.
  UtilizationMonitor monitor(30, 0.5, 0.5);
  Counters cpus(1);
  const int first = proc.show(cpus.text());
  monitor.start();
  ASSERT_TRUE(proc.waitRead(first));
  const int next = proc.show(cpus.step({50}).text());
  ASSERT_TRUE(eventually(stage::otherThreadSleeps));
  // The worker has just begun a one-second step: stop() wakes it rather
  // than waiting that second out.
  const std::chrono::steady_clock::time_point begin =
      std::chrono::steady_clock::now();
  monitor.stop();
  const long long stopMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - begin)
          .count();
  EXPECT_LT(stopMillis, 500);
  EXPECT_FALSE(monitor.isRunning());
  EXPECT_EQ(proc.readsOf(next), 0);
  EXPECT_FIGURES(monitor, 0.0, 0.0);
}

TEST_F(MonitorTest, StopDuringLastSleepStillPublishesThatCycle) {
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Counters cpus(1);
  const int first = proc.show(cpus.text());
  monitor.start();
  ASSERT_TRUE(proc.waitRead(first));
  const int next = proc.show(cpus.step({50}).text());
  // The worker is in its only, and so last, sleep: it reads and computes
  // once more, then sees the request at the top of the next cycle.
  ASSERT_TRUE(eventually(stage::otherThreadSleeps));
  monitor.stop();
  EXPECT_FALSE(monitor.isRunning());
  EXPECT_EQ(proc.readsOf(next), 1);
  EXPECT_FIGURES(monitor, 50.0, 50.0);
}

TEST_F(MonitorTest, RestartContinuesTheSmoothedValue) {
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Counters cpus(1);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
  ASSERT_TRUE(proc.feed(cpus.step({40}).text()));
  EXPECT_FIGURES(monitor, 40.0, 40.0);
  monitor.stop();

  // The new run takes a first snapshot of its own (the 10% step is never
  // computed), restarts the means, and smooths against the old value.
  ASSERT_TRUE(startOn(proc, monitor, cpus.step({10}).text()));
  ASSERT_TRUE(proc.feed(cpus.step({80}).text()));
  EXPECT_FIGURES(monitor, 60.0, 80.0);
}

TEST_F(MonitorTest, IntervalZeroRunsBackToBackAndStops) {
  ProcStat proc;
  UtilizationMonitor monitor(0, 0.5, 0.5);
  const int only = proc.show(Counters(2).text());
  monitor.start();
  ASSERT_TRUE(proc.waitRead(only, 20));
  EXPECT_TRUE(monitor.isRunning());
  monitor.stop();
  EXPECT_FALSE(monitor.isRunning());
  // Identical snapshots: every share is 0.
  EXPECT_FIGURES(monitor, 0.0, 0.0);
}

// Far below the timeouts the waits below are given: a wait that returns
// before it tells an answer from a timeout.
const std::chrono::seconds kWellBeforeTimeout(60);
const unsigned int kTimeoutMillis = 120000;

TEST_F(MonitorTest, WaitForNewSampleWakesOnPublicationAndTimesOut) {
  ProcStat proc;
  UtilizationMonitor monitor(1, 0.5, 0.5);
  Counters cpus(1);
  ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
  const int next = proc.show(cpus.step({30}).text());
  ASSERT_TRUE(monitor.waitForNewSample(0, kTimeoutMillis));
  EXPECT_EQ(monitor.getEwmaSampleCount(), 1u);
  EXPECT_FIGURES(monitor, 30.0, 30.0);
  EXPECT_EQ(proc.readsOf(next), 1);

  // Every read fails from now on: no sample comes, the wait times out.
  ASSERT_TRUE(proc.hold());
  const unsigned long long seen = monitor.getEwmaSampleCount();
  const std::chrono::steady_clock::time_point begin =
      std::chrono::steady_clock::now();
  EXPECT_FALSE(monitor.waitForNewSample(seen, 1500));
  // A lower bound only: a wait may end late on a busy machine, never early.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - begin)
                .count(),
            1500);
  EXPECT_TRUE(monitor.isRunning());
  // A count already past returns at once, timeout or not.
  EXPECT_TRUE(monitor.waitForNewSample(seen - 1, 0));
}

TEST_F(MonitorTest, WaitForNewSampleEndsWhenNoWorkerRuns) {
  ProcStat proc;
  Counters cpus(1);
  typedef std::chrono::steady_clock Clock;
  {
    UtilizationMonitor neverStarted(1, 0.5, 0.5);
    const Clock::time_point begin = Clock::now();
    EXPECT_FALSE(neverStarted.waitForNewSample(0, kTimeoutMillis));
    EXPECT_LT(Clock::now() - begin, kWellBeforeTimeout);
  }
  {
    // The worker ends by itself on a file it cannot read.
    UtilizationMonitor ending(1, 0.5, 0.5);
    proc.show("intr 0\n");
    const Clock::time_point begin = Clock::now();
    ending.start();
    EXPECT_FALSE(ending.waitForNewSample(0, kTimeoutMillis));
    EXPECT_LT(Clock::now() - begin, kWellBeforeTimeout);
    EXPECT_FALSE(ending.isRunning());
  }
  {
    // stop() from another thread wakes a waiter in the middle of a long
    // interval, and the worker from its wait.
    UtilizationMonitor stopped(30, 0.5, 0.5);
    const int first = proc.show(cpus.text());
    stopped.start();
    ASSERT_TRUE(proc.waitRead(first));
    bool woke = true;
    Clock::duration waited = Clock::duration::zero();
    std::atomic<long> waiterTid(0);
    std::thread waiter([&] {
      waiterTid = ::syscall(SYS_gettid);
      const Clock::time_point begin = Clock::now();
      woke = stopped.waitForNewSample(0, kTimeoutMillis);
      waited = Clock::now() - begin;
    });
    // Stopped only once the waiter itself is blocked, so that it is woken
    // rather than finding no worker when it arrives.
    ASSERT_TRUE(eventually(
        [&] { return waiterTid != 0 && stage::threadSleeps(waiterTid); }));
    stopped.stop();
    waiter.join();
    EXPECT_FALSE(woke);
    EXPECT_LT(waited, kWellBeforeTimeout);
    EXPECT_EQ(stopped.getEwmaSampleCount(), 0u);
  }
}

TEST_F(MonitorTest, ConfigurationGettersReturnTheConstructorArguments) {
  UtilizationMonitor monitor(7, 0.25, -0.5);
  EXPECT_EQ(monitor.getIntervalSeconds(), 7u);
  EXPECT_EQ(monitor.getMaxMeanWeight(), 0.25);
  EXPECT_EQ(monitor.getHistoryWeight(), -0.5);
}

TEST_F(MonitorTest, DestroyingJoinsTheWorkerInEveryState) {
  ProcStat proc;
  Counters cpus(1);
  // Destroyed in its last sleep, with snapshots and means held: the worker
  // still reads and computes once inside the destructor, which must not
  // have released anything yet (the sanitizer builds see to that). The
  // storage outlives the object, so that a worker left running would go on
  // reading instead of tripping over reused memory.
  alignas(UtilizationMonitor) unsigned char storage[sizeof(UtilizationMonitor)];
  UtilizationMonitor* waiting = new (storage) UtilizationMonitor(1, 0.5, 0.5);
  EXPECT_TRUE(startOn(proc, *waiting, cpus.text()));
  EXPECT_TRUE(proc.feed(cpus.step({10}).text()));
  const int last = proc.show(cpus.step({20}).text());
  EXPECT_TRUE(eventually(stage::otherThreadSleeps));
  waiting->~UtilizationMonitor();
  EXPECT_EQ(proc.readsOf(last), 1);
  {
    // Destroyed in the first of many sleeps.
    UtilizationMonitor monitor(30, 0.5, 0.5);
    const int first = proc.show(cpus.text());
    monitor.start();
    ASSERT_TRUE(proc.waitRead(first));
    ASSERT_TRUE(eventually(stage::otherThreadSleeps));
  }
  {
    // Destroyed after its worker ended on its own.
    UtilizationMonitor monitor(1, 0.5, 0.5);
    proc.show("intr 0\n");
    monitor.start();
    ASSERT_TRUE(eventually([&] { return !monitor.isRunning(); }));
  }
  // No worker outlived its monitor: nothing reads any more.
  const int after = proc.show(cpus.step({10}).text());
  EXPECT_FALSE(proc.waitRead(after, 1, std::chrono::milliseconds(2500)));
}

TEST_F(MonitorTest, OwnerWithPendingInterruptionStillJoinsTheWorker) {
  // A Boost thread interrupted by its own owner stops or destroys its
  // monitor: join() must not end early with thread_interrupted, which would
  // leave the worker reading freed tables (the ASan build sees that), and
  // the interruption must still be pending afterwards.
  ProcStat proc;
  Counters cpus(2);
  proc.show(cpus.text());
  for (int round = 0; round < 40; ++round) {
    for (const bool destroy : {false, true}) {
      std::atomic<bool> started(false), interrupted(false);
      bool threw = false, runningAfterStop = true, stillPending = false;
      boost::thread owner([&] {
        UtilizationMonitor* monitor = new UtilizationMonitor(0, 0.5, 0.5);
        monitor->start();
        started = true;
        // yield() is no interruption point: the request stays pending.
        while (!interrupted) std::this_thread::yield();
        try {
          if (destroy) {
            delete monitor;
            monitor = NULL;
          } else {
            monitor->stop();
            runningAfterStop = monitor->isRunning();
          }
        } catch (...) {
          threw = true;
        }
        stillPending = boost::this_thread::interruption_requested();
        delete monitor;
      });
      while (!started) std::this_thread::yield();
      owner.interrupt();
      interrupted = true;
      owner.join();
      EXPECT_FALSE(threw) << "round " << round
                          << (destroy ? " delete" : " stop");
      EXPECT_TRUE(stillPending);
      if (!destroy) {
        EXPECT_FALSE(runningAfterStop);
      }
    }
  }
  // Every worker was joined: none reads any more.
  const int after = proc.show(cpus.step({10, 10}).text());
  EXPECT_FALSE(proc.waitRead(after, 1, std::chrono::milliseconds(2500)));
}

}  // namespace
