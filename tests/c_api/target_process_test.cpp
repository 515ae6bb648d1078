// target_process_test.cpp: a monitor constructed for another process reads
// that process's affinity mask and cgroups, not the caller's; and once that
// process is gone (exited, never there, its pid handed to another) it has
// no figures at all.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "utilization_monitor.h"
#include "utilization_monitor.hpp"

namespace {

// A child pinned to CPU 0 that sleeps until killed; reaped on destruction.
class PinnedChild {
 public:
  PinnedChild() : pid_(::fork()) {
    if (pid_ == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(0, &one);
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
  // Ends the child; reaped too unless `keepZombie`.
  void kill(bool keepZombie) {
    ::kill(pid_, SIGKILL);
    if (keepZombie) {
      siginfo_t info;
      ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
      return;
    }
    ::waitpid(pid_, NULL, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

typedef std::chrono::steady_clock Clock;

// Polls until the monitor's worker has ended, up to a generous bound.
bool workerEnds(UtilizationMonitor& monitor) {
  const Clock::time_point bound = Clock::now() + std::chrono::seconds(30);
  while (monitor.isRunning()) {
    if (Clock::now() > bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Nothing of a process: no sample, no CPU, no limit, no source.
void expectNoFigures(UtilizationMonitor& monitor) {
  const UtilizationMonitor::ContainerFigures f = monitor.getContainerFigures();
  EXPECT_FALSE(f.hasSample);
  EXPECT_EQ(0, f.allowedCpus);
  EXPECT_FALSE(f.hasLimit);
  EXPECT_FALSE(f.hasCgroupUsage);
  EXPECT_FALSE(f.hasThrottled);
  EXPECT_EQ(0, f.limitSource.version);
  EXPECT_EQ(0, f.usageSource.version);
  EXPECT_EQ(0, f.cpusetSource.version);
  int cpus = -1;
  EXPECT_FALSE(monitor.getAllowedCpuCount(cpus));
  EXPECT_FALSE(monitor.getLoadFigures().hasSample);
  EXPECT_FALSE(monitor.getKernelCounters().hasCgroupUsage);
}

int allowedCpusOf(int pid) {
  UtilizationMonitor monitor(1, 0.5, 0.8, UtilizationMonitor::ContainerScope,
                             pid);
  EXPECT_EQ(monitor.getTargetPid(), pid);
  monitor.start();
  if (!monitor.waitForNewSample(0, 15000)) return -1;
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
  if (CPU_COUNT(&own) < 2 || !CPU_ISSET(0, &own)) {
    GTEST_SKIP() << "needs CPU 0 and one more in this process's mask";
  }
  PinnedChild child;
  ASSERT_GT(child.pid(), 0);
  // The child's mask is set once it runs; wait for it.
  for (int i = 0; i < 500; ++i) {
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

// The target exits, reaped or left a zombie: its figures are withdrawn and
// the worker ends, rather than an unreadable mask allowing every CPU.
TEST(TargetProcessTest, FiguresGoMissingOnceTheTargetExits) {
  for (int zombie = 0; zombie < 2; ++zombie) {
    SCOPED_TRACE(zombie ? "left a zombie" : "reaped");
    PinnedChild child;
    ASSERT_GT(child.pid(), 0);
    UtilizationMonitor monitor(1, 0.5, 0.8,
                               UtilizationMonitor::ContainerScope, child.pid());
    monitor.start();
    ASSERT_TRUE(monitor.waitForNewSample(0, 15000));
    ASSERT_TRUE(monitor.getContainerFigures().hasSample);
    child.kill(zombie != 0);
    ASSERT_TRUE(workerEnds(monitor));
    expectNoFigures(monitor);
    // A new run of a monitor whose target is gone ends at once.
    const unsigned long long count = monitor.getEwmaSampleCount();
    monitor.start();
    EXPECT_FALSE(monitor.waitForNewSample(count, 3000));
    ASSERT_TRUE(workerEnds(monitor));
    expectNoFigures(monitor);
  }
}

// A pid with no process behind it: no figures, ever, through either
// interface.
TEST(TargetProcessTest, NonexistentPidGetsNoFigures) {
  const int kNobody = 999999;
  if (::kill(kNobody, 0) == 0 || errno != ESRCH) {
    GTEST_SKIP() << "pid " << kNobody << " exists here";
  }
  UtilizationMonitor monitor(1, 0.5, 0.8, UtilizationMonitor::ContainerScope,
                             kNobody);
  monitor.start();
  EXPECT_FALSE(monitor.waitForNewSample(0, 3000));
  ASSERT_TRUE(workerEnds(monitor));
  expectNoFigures(monitor);
  EXPECT_FALSE(monitor.hasEwmaUtilization());

  um_monitor* m =
      um_monitor_new_for_process(1, 0.5, 0.8, UM_SCOPE_CONTAINER, kNobody);
  ASSERT_NE(nullptr, m);
  ASSERT_EQ(0, um_monitor_start(m));
  EXPECT_EQ(0, um_monitor_wait_for_new_sample(m, 0, 3000));
  struct um_container_figures f;
  EXPECT_EQ(0, um_monitor_container_figures(m, &f));
  EXPECT_EQ(0, f.has_sample);
  EXPECT_EQ(0, f.allowed_cpus);
  EXPECT_EQ(0, f.has_limit);
  um_monitor_free(m);
}

bool writeText(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) ==
                  static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A child that sleeps until killed, holding nothing of its parent's.
pid_t sleeper(int reportFd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(reportFd);
    for (;;) ::pause();
  }
  return pid;
}

// Runs in a pid namespace of its own, as its init: pids there start at 1,
// and ns_last_pid says which one the next fork gets.
std::string reusedPidScenario(int reportFd) {
  std::ostringstream s;
  if (::mount("proc", "/proc", "proc", 0, NULL) != 0) return "error mount proc\n";
  const pid_t first = sleeper(reportFd);
  if (first <= 0) return "error fork\n";
  UtilizationMonitor running(1, 0.5, 0.8, UtilizationMonitor::ContainerScope,
                             first);
  UtilizationMonitor later(1, 0.5, 0.8, UtilizationMonitor::ContainerScope,
                           first);
  running.start();
  s << "first_sample " << running.waitForNewSample(0, 15000) << "\n";
  s << "first_has_sample " << running.getContainerFigures().hasSample << "\n";
  ::kill(first, SIGKILL);
  ::waitpid(first, NULL, 0);
  if (!writeText("/proc/sys/kernel/ns_last_pid", std::to_string(first - 1))) {
    return s.str() + "error ns_last_pid\n";
  }
  const pid_t second = sleeper(reportFd);
  s << "same_pid " << (second == first) << "\n";
  // The successor is not measured by the monitor of its predecessor,
  // running or started only now.
  later.start();
  const Clock::time_point bound = Clock::now() + std::chrono::seconds(30);
  while ((running.isRunning() || later.isRunning()) && Clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  s << "running " << running.isRunning() << later.isRunning() << "\n";
  s << "has_sample " << running.getContainerFigures().hasSample
    << later.getContainerFigures().hasSample << "\n";
  s << "allowed " << running.getContainerFigures().allowedCpus << " "
    << later.getContainerFigures().allowedCpus << "\n";
  ::kill(second, SIGKILL);
  ::waitpid(second, NULL, 0);
  return s.str();
}

TEST(TargetProcessTest, ReusedPidIsNotTheTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::close(fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(120);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
        ::mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
      const std::string why = std::string("skip ") + std::strerror(errno) + "\n";
      const ssize_t n = ::write(fds[1], why.data(), why.size());
      (void)n;
      ::_exit(0);
    }
    const pid_t init = ::fork();
    if (init == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const std::string report = reusedPidScenario(fds[1]);
      const ssize_t n = ::write(fds[1], report.data(), report.size());
      (void)n;
      ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    if (init > 0) ::waitpid(init, &status, 0);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::kill(outer, SIGKILL);
  ::waitpid(outer, NULL, 0);
  if (text.compare(0, 5, "skip ") == 0) {
    GTEST_SKIP() << "no pid and mount namespace: " << text.substr(5);
  }
  ASSERT_EQ(std::string::npos, text.find("error")) << text;
  if (text.find("same_pid 1") == std::string::npos) {
    GTEST_SKIP() << "the pid was not handed on: " << text;
  }
  EXPECT_NE(std::string::npos, text.find("first_sample 1")) << text;
  EXPECT_NE(std::string::npos, text.find("first_has_sample 1")) << text;
  EXPECT_NE(std::string::npos, text.find("running 00")) << text;
  EXPECT_NE(std::string::npos, text.find("has_sample 00")) << text;
  EXPECT_NE(std::string::npos, text.find("allowed 0 0")) << text;
}

}  // namespace
