// target_process_test.cpp: a monitor constructed for another process reads
// that process's affinity mask and cgroups, not the caller's.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "utilization_monitor.hpp"

namespace {

// A child pinned to one CPU that sleeps until killed; reaped on destruction.
class PinnedChild {
 public:
  explicit PinnedChild(int cpu) : pid_(::fork()) {
    if (pid_ == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(1);
      for (;;) ::pause();
    }
  }
  ~PinnedChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, NULL, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

int allowedCpusOf(int pid) {
  UtilizationMonitor monitor(1, 0.5, 0.8, UtilizationMonitor::ContainerScope,
                             pid);
  EXPECT_EQ(monitor.getTargetPid(), pid);
  monitor.start();
  if (!monitor.waitForNewSample(0, 60000)) return -1;
  return monitor.getContainerFigures().allowedCpus;
}

TEST(TargetProcessTest, NegativePidIsRefused) {
  EXPECT_THROW(
      UtilizationMonitor(1, 0.5, 0.8, UtilizationMonitor::ContainerScope, -1),
      std::invalid_argument);
}

TEST(TargetProcessTest, DefaultIsTheCallingProcess) {
  UtilizationMonitor monitor(1, 0.5, 0.8, UtilizationMonitor::ContainerScope);
  EXPECT_EQ(monitor.getTargetPid(), 0);
}

TEST(TargetProcessTest, AffinityMaskIsTheTargets) {
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  if (CPU_COUNT(&own) < 2) {
    GTEST_SKIP() << "needs two CPUs in this process's mask, has "
                 << CPU_COUNT(&own);
  }
  // The first CPU of the mask: under taskset -c 13,14 that is 13.
  int first = 0;
  while (!CPU_ISSET(first, &own)) ++first;
  PinnedChild child(first);
  ASSERT_GT(child.pid(), 0);
  // The child's mask is set once it runs; wait for it.
  for (int i = 0; i < 6000; ++i) {
    cpu_set_t theirs;
    if (::sched_getaffinity(child.pid(), sizeof theirs, &theirs) == 0 &&
        CPU_COUNT(&theirs) == 1) {
      break;
    }
    ::usleep(10000);
  }
  EXPECT_EQ(allowedCpusOf(child.pid()), 1);
  EXPECT_EQ(allowedCpusOf(0), CPU_COUNT(&own));
}

}  // namespace
