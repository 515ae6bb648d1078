// A child of fork() and the monitors it inherits, on the real /proc/stat:
// not running, a fresh worker on start(), and stop() and destruction that
// leave the parent's thread alone. Each child reports its failed checks,
// one bit each, through a pipe rather than its exit status: under valgrind
// a child's status is valgrind's own, counting what was in flight on the
// parent's worker, which no thread of the child can reach (the parent
// reports for valgrind). An alarm catches a child that hangs (as a join of
// the parent's thread would).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "utilization_monitor.hpp"

namespace {

#if defined(__SANITIZE_THREAD__)
const bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const bool kThreadSanitizer = true;
#else
const bool kThreadSanitizer = false;
#endif
#else
const bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
const bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool kAddressSanitizer = true;
#else
const bool kAddressSanitizer = false;
#endif
#else
const bool kAddressSanitizer = false;
#endif

const int kHangStatus = 100;

// What a child does with the inherited monitor; returns failed-check bits.
typedef int (*ChildBody)(UtilizationMonitor& inherited);

int takeOver(UtilizationMonitor& m) {
  int failed = 0;
  if (m.isRunning()) failed |= 1;
  // Nothing runs to publish: the wait ends at once, not at its timeout.
  const auto before = std::chrono::steady_clock::now();
  const unsigned long long count = m.getEwmaSampleCount();
  if (m.waitForNewSample(count, 5000)) failed |= 2;
  if (std::chrono::steady_clock::now() - before > std::chrono::seconds(2)) {
    failed |= 2;
  }
  // The figures the parent had published stay readable (no lock left held).
  if (count == 0 || !m.hasEwmaUtilization()) failed |= 4;
  m.start();
  if (!m.isRunning()) failed |= 8;
  if (!m.waitForNewSample(count, 60000)) failed |= 16;
  m.stop();
  if (m.isRunning()) failed |= 32;
  return failed;
}

int stopOnly(UtilizationMonitor& m) {
  m.stop();
  return m.isRunning() ? 1 : 0;
}

int leaveToDestructor(UtilizationMonitor&) { return 0; }

struct ForkCase {
  const char* name;
  UtilizationMonitor::Scope scope;
  unsigned int interval;
  ChildBody body;
  bool startsThreads;  // the child starts a worker of its own
};

// Runs `body` in a child of fork(), `seconds` at most; returns the bits it
// reported, kHangStatus for a child that hung, 200 + a signal for one that
// died of it, 300 for one that ended without a report.
int inChild(const std::function<int()>& body, unsigned int seconds = 120) {
  int report[2];
  if (pipe(report) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    alarm(seconds);
    const int failed = body();
    const ssize_t written = write(report[1], &failed, sizeof failed);
    _exit(written == sizeof failed ? 0 : 1);
  }
  close(report[1]);
  int failed = 300;
  if (pid > 0) {
    int got = 0;
    if (read(report[0], &got, sizeof got) == sizeof got) failed = got;
  }
  close(report[0]);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGALRM ? kHangStatus : 200 + WTERMSIG(status);
  }
  return failed;
}

// The child runs `body` on its copy of the running `parent`, then destroys
// the copy. The fork comes between two of the parent's cycles, 0.3 s after
// the last sample, unless `anyTime` (ForksInTheMiddleOfCycles).
int runChild(UtilizationMonitor* parent, ChildBody body, bool anyTime = false) {
  if (!anyTime) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return inChild([parent, body]() {
    const int failed = body(*parent);
    delete parent;  // must not wait for the parent's worker
    return failed;
  });
}

// ThreadSanitizer's runtime keeps the parent's threads in its registry
// after fork(), and glibc gives the child's first new thread the stack,
// and so the thread id, of a thread of the parent's: the runtime aborts
// with "dup thread with used id". Cases that start a worker in a child
// skip under it; the others run.
bool sanitizerForbids(bool startsThreads) {
  return kThreadSanitizer && startsThreads;
}
const char kSanitizerSkip[] =
    "a thread started in a child of a multi-threaded fork under "
    "ThreadSanitizer";

class ForkTest : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkTest, ChildTakesOverTheInheritedMonitor) {
  const ForkCase& c = GetParam();
  if (sanitizerForbids(c.startsThreads)) GTEST_SKIP() << kSanitizerSkip;
  UtilizationMonitor* m = new UtilizationMonitor(c.interval, 0.5, 0.8, c.scope);
  m->start();
  ASSERT_TRUE(m->waitForNewSample(0, 60000));
  EXPECT_EQ(0, runChild(m, c.body));
  // The parent's worker runs on, unharmed by the child.
  EXPECT_TRUE(m->isRunning());
  const unsigned long long seen = m->getEwmaSampleCount();
  EXPECT_TRUE(m->waitForNewSample(seen, 60000));
  delete m;
}

const ForkCase kCases[] = {
    {"HostTakeOver", UtilizationMonitor::HostScope, 1, &takeOver, true},
    {"ContainerTakeOver", UtilizationMonitor::ContainerScope, 1, &takeOver,
     true},
    {"HostStopOnly", UtilizationMonitor::HostScope, 1, &stopOnly, false},
    {"HostDestroyOnly", UtilizationMonitor::HostScope, 1, &leaveToDestructor,
     false},
    {"ContainerDestroyOnly", UtilizationMonitor::ContainerScope, 1,
     &leaveToDestructor, false},
};

INSTANTIATE_TEST_SUITE_P(Fork, ForkTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ForkCase>& info) {
                           return std::string(info.param.name);
                         });

// Interval 0 keeps the worker in the middle of a cycle (tables swapped,
// vectors grown) nearly all the time, so that many forks land there: the
// child must neither free nor reuse what the parent's worker held.
TEST(ForkCycles, ForksInTheMiddleOfCycles) {
  if (sanitizerForbids(true)) GTEST_SKIP() << kSanitizerSkip;
  if (kAddressSanitizer) {
    // GCC 12's ASan runtime does not hold its allocator's locks across
    // fork(): a child forked while the parent's worker allocates blocks in
    // its own first allocation. glibc's allocator does (the normal build
    // and valgrind run this).
    GTEST_SKIP() << "ASan's allocator is not fork-safe against a thread "
                    "that allocates";
  }
  for (UtilizationMonitor::Scope scope :
       {UtilizationMonitor::HostScope, UtilizationMonitor::ContainerScope}) {
    UtilizationMonitor* m = new UtilizationMonitor(0, 0.5, 0.8, scope);
    m->start();
    ASSERT_TRUE(m->waitForNewSample(0, 60000));
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(0, runChild(m, &takeOver, true))
          << "fork " << i << ", scope " << scope;
    }
    EXPECT_TRUE(m->isRunning());
    delete m;
  }
}

// A monitor stopped (its worker joined) before the fork owns its state
// itself: the child carries on with it, the tables and means included, and
// frees them once.
TEST(ForkCycles, StoppedMonitorCarriesOn) {
  if (sanitizerForbids(true)) GTEST_SKIP() << kSanitizerSkip;
  for (UtilizationMonitor::Scope scope :
       {UtilizationMonitor::HostScope, UtilizationMonitor::ContainerScope}) {
    UtilizationMonitor* m = new UtilizationMonitor(1, 0.5, 0.8, scope);
    m->start();
    ASSERT_TRUE(m->waitForNewSample(0, 60000));
    m->stop();
    EXPECT_EQ(0, runChild(m, &takeOver)) << "scope " << scope;
    delete m;
  }
}

// Monitors made and destroyed in the child, and a grandchild, use the same
// list the handlers walk.
TEST(ForkCycles, GrandchildTakesOverToo) {
  if (sanitizerForbids(true)) GTEST_SKIP() << kSanitizerSkip;
  UtilizationMonitor* m = new UtilizationMonitor(1, 0.5, 0.8);
  m->start();
  ASSERT_TRUE(m->waitForNewSample(0, 60000));
  const int failed = inChild(
      [m]() {
        UtilizationMonitor own(1, 0.5, 0.8);
        own.start();
        m->start();
        int bits = m->waitForNewSample(m->getEwmaSampleCount(), 10000) ? 0 : 1;
        bits |= runChild(m, &takeOver) == 0 ? 0 : 2;
        bits |= own.isRunning() ? 0 : 4;
        delete m;  // its worker now the child's own
        return bits;
      },
      60);
  EXPECT_EQ(0, failed);
  delete m;
}

}  // namespace
