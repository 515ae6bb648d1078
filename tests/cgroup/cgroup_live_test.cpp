// cgroup_live_test.cpp: container scope on real cgroups (as root, on a
// machine with writable cgroup hierarchies): a saturated half-CPU quota, an
// affinity mask of two saturated CPUs, v2 seen alone, a private cgroup
// namespace, a process moved out of a cgroup that is then removed, and the
// cycle a stop() cuts short in the process's own cgroups; and CPU pressure
// on the host and in a cgroup, the cgroup's raw counters and the
// kernel-triggered pressure wait.
//
// Each case that makes cgroups runs in a child process, which joins them, unshares what
// it needs and reports what the monitors saw as "key value" lines; the
// parent checks them, and kills the child and removes every cgroup it made,
// pass or fail.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_files.hpp"
#include "cgroup_discovery.hpp"
#include "stat_snapshot.hpp"
#include "utilization_monitor.h"
#include "utilization_monitor.hpp"

namespace ud = utilization_monitor_detail;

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


// Half a CPU every 100 ms for a v1 cpu cgroup, with the largest weight:
// tests side by side would otherwise take so much of the machine that the
// cgroup's fair share falls below its quota, and it is never throttled.
bool halfCpuQuota(const std::string& cpuCgroup) {
  return writeFile(cpuCgroup + "/cpu.cfs_period_us", "100000") &&
         writeFile(cpuCgroup + "/cpu.cfs_quota_us", "50000") &&
         writeFile(cpuCgroup + "/cpu.shares", "262144");
}

// Where this process's cgroup of one hierarchy is (v1 `controller`, or v2
// for null); empty when that hierarchy is not mounted here.
std::string ownCgroup(const char* controller, std::string* mountPoint = nullptr) {
  const std::string mountinfo = slurp("/proc/self/mountinfo");
  const std::string cgroup = slurp("/proc/self/cgroup");
  std::vector<ud::CgroupMount> mounts;
  std::vector<ud::CgroupMembership> memberships;
  ud::parseMountinfo(mountinfo.data(), mountinfo.data() + mountinfo.size(), mounts);
  ud::parseProcCgroup(cgroup.data(), cgroup.data() + cgroup.size(), memberships);
  for (const ud::CgroupMembership& m : memberships) {
    bool match = controller == nullptr && m.version == 2;
    for (const std::string& c : m.controllers) {
      match = match || (controller != nullptr && c == controller);
    }
    if (!match) continue;
    for (const ud::CgroupMount& mount : mounts) {
      bool has = controller == nullptr && mount.version == 2;
      for (const std::string& c : mount.controllers) {
        has = has || (controller != nullptr && c == controller);
      }
      std::string directory;
      if (has && ud::locateUnder(mount, m.path, directory)) {
        if (mountPoint != nullptr) *mountPoint = mount.mountPoint;
        return directory;
      }
    }
  }
  return "";
}

// A cgroup made for one test, removed at the end: its processes are gone by
// then (the child is reaped first), but the kernel may take a moment to
// let go of a cgroup whose last task just died.
class LiveCgroup {
 public:
  LiveCgroup(const char* controller, const std::string& name) {
    const std::string parent = ownCgroup(controller);
    if (parent.empty()) return;
    path_ = parent + "/" + name;
    if (::mkdir(path_.c_str(), 0755) != 0) path_.clear();
  }
  ~LiveCgroup() { remove(); }
  void remove() {
    if (path_.empty()) return;
    for (int i = 0; i < 500; ++i) {
      if (::rmdir(path_.c_str()) == 0 || errno == ENOENT) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    path_.clear();
  }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string uniqueName(const char* what) {
  return std::string("utilization-monitor-test-") + what + "-" +
         std::to_string(::getpid());
}

// Threads that spin until the process ends.
void spin(int threads) {
  for (int i = 0; i < threads; ++i) {
    std::thread([] {
      volatile unsigned long long n = 0;
      for (;;) n = n + 1;
    }).detach();
  }
}

// Threads that spin on `cpu` alone until the process ends.
void spinOn(int cpu, int threads) {
  for (int i = 0; i < threads; ++i) {
    std::thread([cpu] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ::sched_setaffinity(0, sizeof one, &one);
      volatile unsigned long long n = 0;
      for (;;) n = n + 1;
    }).detach();
  }
}

// The machine's aggregate busy and total ticks so far ("cpu " line).
std::pair<double, double> machineTicks() {
  std::istringstream in(slurp("/proc/stat"));
  std::string label;
  in >> label;
  double total = 0, idle = 0, v = 0;
  for (int i = 0; i < 8 && in >> v; ++i) {
    total += v;
    if (i == 3) idle = v;
  }
  return std::make_pair(total - idle, total);
}

// The host figure's least busy CPU cannot be busier than the machine's
// average, so with the machine mostly idle the host figure must be low; on
// a machine busy with other work there is nothing to show.
void expectHostLow(double host, std::pair<double, double> before,
                   std::pair<double, double> after) {
  const double total = after.second - before.second;
  const double busy = total > 0 ? 100.0 * (after.first - before.first) / total : 100.0;
  if (busy > 40.0) {
    std::printf("machine %.0f%% busy: host figure %.1f not checked\n", busy, host);
    return;
  }
  EXPECT_LT(host, 80.0) << "machine " << busy << "% busy";
}

typedef std::map<std::string, std::string> Report;

// Runs `body` in a child that reports on `out`; returns the report, or an
// "error" entry. The child is killed and reaped before this returns.
template <typename Body>
Report inChild(Body body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Report{{"error", "pipe"}};
  const pid_t pid = ::fork();
  if (pid < 0) return Report{{"error", "fork"}};
  if (pid == 0) {
    ::close(fds[0]);
    // Spinning threads must not outlive a parent that died.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(120);  // never outlive a stuck test
    std::string text;
    const bool ok = body(text);
    if (!ok && text.find("error ") == std::string::npos) text += "error child\n";
    const ssize_t n = ::write(fds[1], text.data(), text.size());
    (void)n;
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Report report;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string::size_type space = line.find(' ');
    report[line.substr(0, space)] =
        space == std::string::npos ? "" : line.substr(space + 1);
  }
  if (text.empty()) report["error"] = "no report from the child";
  return report;
}

double number(const Report& r, const std::string& key) {
  const Report::const_iterator at = r.find(key);
  if (at == r.end()) return -1.0;
  return std::atof(at->second.c_str());
}

std::string text(const Report& r, const std::string& key) {
  const Report::const_iterator at = r.find(key);
  return at == r.end() ? "<none>" : at->second;
}

double processCpuSeconds() {
  timespec t;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double steadySeconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Both scopes side by side for `samples` one-second samples, then the
// figures as report lines.
bool runBothScopes(std::string& out, int samples = 4) {
  UtilizationMonitor container(1, 0.5, 0.0, UtilizationMonitor::ContainerScope);
  UtilizationMonitor host(1, 0.5, 0.0);
  container.start();
  host.start();
  unsigned long long seen = 0;
  // This process's own CPU time over the last cycle, as the cgroup of a
  // process alone in it should count it.
  double lastCpu = processCpuSeconds(), lastAt = steadySeconds();
  double ownRate = -1.0;
  // The first container cycle has no usage yet (one reading only after it).
  while (seen < static_cast<unsigned long long>(samples) &&
         container.waitForNewSample(seen, 30000)) {
    seen = container.getEwmaSampleCount();
    const double cpu = processCpuSeconds(), at = steadySeconds();
    if (at > lastAt) ownRate = (cpu - lastCpu) / (at - lastAt);
    lastCpu = cpu;
    lastAt = at;
  }
  host.waitForNewSample(static_cast<unsigned long long>(samples) - 1, 30000);
  const UtilizationMonitor::ContainerFigures f = container.getContainerFigures();
  std::ostringstream s;
  s << "samples " << seen << "\n";
  s << "container " << container.getEwmaRawUtilization() << "\n";
  s << "host " << host.getEwmaRawUtilization() << "\n";
  s << "own_cpus " << ownRate << "\n";
  s << "has_sample " << f.hasSample << "\n";
  s << "allowed " << f.allowedCpus << "\n";
  if (f.hasLimit) s << "limit " << f.limitCpus << "\n";
  if (f.hasCgroupUsage) s << "usage " << f.cgroupUsagePercent << "\n";
  if (f.hasThrottled) s << "throttled " << f.throttledPercent << "\n";
  s << "limit_source " << f.limitSource.version << " " << f.limitSource.path << "\n";
  s << "usage_source " << f.usageSource.version << " " << f.usageSource.path << "\n";
  s << "cpuset_source " << f.cpusetSource.version << " " << f.cpusetSource.path << "\n";
  UtilizationMonitor::ContainerFigures hostFigures = host.getContainerFigures();
  s << "host_has_sample " << hostFigures.hasSample << "\n";
  out = s.str();
  container.stop();
  host.stop();
  return seen >= static_cast<unsigned long long>(samples);
}

// In a child body: fails the child, naming the step and errno.
#define STEP(condition)                                                   \
  do {                                                                    \
    if (!(condition)) {                                                   \
      out = std::string("error ") + #condition + ": " + std::strerror(errno) + "\n"; \
      return false;                                                       \
    }                                                                     \
  } while (0)

bool join(const std::string& cgroup) {
  return writeFile(cgroup + "/cgroup.procs", std::to_string(::getpid()));
}

#define REQUIRE_ROOT_AND(condition, what)                              \
  do {                                                                 \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";                \
    if (!(condition)) GTEST_SKIP() << "not on this machine: " << what; \
  } while (0)

// Why a child cannot have a mount namespace of its own whose mounts stay
// private (as in a chroot whose root is no mount point); empty when it can.
std::string privateMountsUnavailable() {
  const Report r = inChild([](std::string& out) {
    STEP(::unshare(CLONE_NEWNS) == 0);
    STEP(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    out = "private yes\n";
    return true;
  });
  const std::string error = text(r, "error");
  return error == "<none>" ? "" : error;
}

#define REQUIRE_PRIVATE_MOUNTS()                                            \
  do {                                                                      \
    const std::string why = privateMountsUnavailable();                     \
    if (!why.empty()) GTEST_SKIP() << "no private mount namespace: " << why; \
  } while (0)

// A quota of half a CPU, saturated by two spinning threads: the cgroup's
// time is its whole limit, while the host as a whole is mostly idle.
TEST(LiveCgroups, SaturatedHalfCpuQuotaReadsNearFullInContainerScope) {
  REQUIRE_ROOT_AND(!ownCgroup("cpu").empty() && !ownCgroup("cpuacct").empty(),
                   "v1 cpu and cpuacct hierarchies");
  LiveCgroup cpu("cpu", uniqueName("quota"));
  LiveCgroup cpuacct("cpuacct", uniqueName("quota"));
  ASSERT_TRUE(cpu.ok() && cpuacct.ok());
  ASSERT_TRUE(halfCpuQuota(cpu.path()));

  const std::pair<double, double> before = machineTicks();
  const Report r = inChild([&](std::string& out) {
    STEP(join(cpu.path()) && join(cpuacct.path()));
    spin(2);
    return runBothScopes(out);
  });
  const std::pair<double, double> after = machineTicks();
  ASSERT_EQ("<none>", text(r, "error")) << text(r, "error");
  EXPECT_DOUBLE_EQ(0.5, number(r, "limit"));
  EXPECT_GE(number(r, "usage"), 85.0);
  EXPECT_GE(number(r, "container"), 85.0);
  expectHostLow(number(r, "host"), before, after);
  EXPECT_GE(number(r, "throttled"), 50.0);
  EXPECT_EQ("1 " + cpu.path(), text(r, "limit_source"));
  EXPECT_EQ("1 " + cpuacct.path(), text(r, "usage_source"));
  EXPECT_EQ("0", text(r, "host_has_sample"));
}

// Two CPUs of the mask, both saturated: the least busy CPU of the blend is
// one we may run on, not an idle one elsewhere.
TEST(LiveCgroups, AffinityMaskOfTwoSaturatedCpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof mask, &mask));
  std::vector<int> cpus;
  for (int i = CPU_SETSIZE - 1; i >= 0 && cpus.size() < 2; --i) {
    if (CPU_ISSET(i, &mask)) cpus.push_back(i);
  }
  if (CPU_COUNT(&mask) < 4) GTEST_SKIP() << "needs four CPUs";

  const std::pair<double, double> before = machineTicks();
  const Report r = inChild([&](std::string& out) {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(cpus[0], &two);
    CPU_SET(cpus[1], &two);
    STEP(::sched_setaffinity(0, sizeof two, &two) == 0);
    spin(2);
    return runBothScopes(out);
  });
  ASSERT_EQ("<none>", text(r, "error")) << text(r, "error");
  const std::pair<double, double> after = machineTicks();
  EXPECT_EQ(2, number(r, "allowed"));
  EXPECT_GE(number(r, "container"), 85.0);
  // Host scope blends in the least busy CPU of the machine: about 50 here.
  expectHostLow(number(r, "host"), before, after);
}

// With the v1 hierarchies unmounted in a private mount namespace, v2 is all
// there is: usage from its cpu.stat, no quota (the cpu controller is bound
// to v1 here), the limit the CPUs the kernel lists.
TEST(LiveCgroups, V2SeenAloneInAPrivateMountNamespace) {
  REQUIRE_ROOT_AND(!ownCgroup(nullptr).empty(), "a cgroup2 mount");
  REQUIRE_PRIVATE_MOUNTS();
  LiveCgroup unified(nullptr, uniqueName("v2"));
  ASSERT_TRUE(unified.ok());

  const Report r = inChild([&](std::string& out) {
    STEP(::unshare(CLONE_NEWNS) == 0);
    STEP(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    const std::string mountinfo = slurp("/proc/self/mountinfo");
    std::vector<ud::CgroupMount> mounts;
    ud::parseMountinfo(mountinfo.data(), mountinfo.data() + mountinfo.size(), mounts);
    for (const ud::CgroupMount& m : mounts) {
      if (m.version == 1) STEP(::umount2(m.mountPoint.c_str(), MNT_DETACH) == 0);
    }
    STEP(join(unified.path()));
    spin(1);
    return runBothScopes(out);
  });
  ASSERT_EQ("<none>", text(r, "error")) << text(r, "error");
  EXPECT_EQ("2 " + unified.path(), text(r, "usage_source"));
  EXPECT_EQ("2 " + unified.path(), text(r, "limit_source"));
  const double limit = number(r, "limit");
  EXPECT_EQ(static_cast<double>(std::thread::hardware_concurrency()), limit);
  // One spinning thread: at most about one CPU's worth of the limit, far
  // from the host's total; on a machine busy with other work it gets less,
  // and the cgroup counts what the process itself measured it got.
  const double cpusUsed = number(r, "usage") * limit / 100.0;
  const double own = number(r, "own_cpus");
  std::printf("v2 usage %.3f CPUs, the process measured %.3f\n", cpusUsed, own);
  ASSERT_GT(own, 0.05) << "the spinning thread got no CPU to count";
  EXPECT_NEAR(cpusUsed, own, 0.1 + 0.2 * own);
  EXPECT_GT(cpusUsed, 0.0);
  EXPECT_LT(cpusUsed, 1.5);
  EXPECT_EQ("<none>", text(r, "throttled"));
}

// Empty directories for mount points, removed at the end.
class MountPoints {
 public:
  MountPoints() {
    char name[] = "/tmp/utilization-monitor-mounts.XXXXXX";
    if (::mkdtemp(name) != nullptr) root_ = name;
  }
  ~MountPoints() {
    for (const std::string& p : made_) ::rmdir(p.c_str());
    if (!root_.empty()) ::rmdir(root_.c_str());
  }
  std::string make(const char* name) {
    const std::string path = root_ + "/" + name;
    if (root_.empty() || ::mkdir(path.c_str(), 0755) != 0) return "";
    made_.push_back(path);
    return path;
  }

 private:
  std::string root_;
  std::vector<std::string> made_;
};

// In a private cgroup namespace the process's cgroup is the root of a
// fresh mount, and /proc/self/cgroup says "/": the quota set on it is
// still found, through the new mount, not through the old one (which now
// shows a root outside the namespace).
TEST(LiveCgroups, PrivateCgroupNamespaceWithAFreshMount) {
  REQUIRE_ROOT_AND(!ownCgroup("cpu").empty() && !ownCgroup("cpuacct").empty(),
                   "v1 cpu and cpuacct hierarchies");
  REQUIRE_PRIVATE_MOUNTS();
  LiveCgroup cpu("cpu", uniqueName("ns"));
  LiveCgroup cpuacct("cpuacct", uniqueName("ns"));
  ASSERT_TRUE(cpu.ok() && cpuacct.ok());
  ASSERT_TRUE(halfCpuQuota(cpu.path()));
  MountPoints points;
  const std::string cpuMount = points.make("cpu");
  const std::string cpuacctMount = points.make("cpuacct");
  ASSERT_FALSE(cpuMount.empty() || cpuacctMount.empty());

  const Report r = inChild([&](std::string& out) {
    STEP(join(cpu.path()) && join(cpuacct.path()));
    STEP(::unshare(CLONE_NEWCGROUP | CLONE_NEWNS) == 0);
    STEP(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    STEP(::mount("cgroup", cpuMount.c_str(), "cgroup", 0, "cpu") == 0);
    STEP(::mount("cgroup", cpuacctMount.c_str(), "cgroup", 0, "cpuacct") == 0);
    STEP(slurp("/proc/self/cgroup").find(":cpu:/\n") != std::string::npos);
    spin(2);
    return runBothScopes(out);
  });
  ASSERT_EQ("<none>", text(r, "error")) << text(r, "error");
  EXPECT_EQ("1 " + cpuMount, text(r, "limit_source"));
  EXPECT_EQ("1 " + cpuacctMount, text(r, "usage_source"));
  EXPECT_DOUBLE_EQ(0.5, number(r, "limit"));
  EXPECT_GE(number(r, "container"), 85.0);
}

// Moved to another cgroup and the old one removed: the reads of the old
// cgroup's files fail, and the monitor finds the new one.
TEST(LiveCgroups, FollowsAProcessMovedOutOfARemovedCgroup) {
  REQUIRE_ROOT_AND(!ownCgroup("cpu").empty() && !ownCgroup("cpuacct").empty(),
                   "v1 cpu and cpuacct hierarchies");
  LiveCgroup cpuOld("cpu", uniqueName("old"));
  LiveCgroup cpuNew("cpu", uniqueName("new"));
  LiveCgroup acctOld("cpuacct", uniqueName("old"));
  LiveCgroup acctNew("cpuacct", uniqueName("new"));
  ASSERT_TRUE(cpuOld.ok() && cpuNew.ok() && acctOld.ok() && acctNew.ok());
  ASSERT_TRUE(writeFile(cpuOld.path() + "/cpu.cfs_quota_us", "50000"));
  ASSERT_TRUE(writeFile(cpuNew.path() + "/cpu.cfs_quota_us", "150000"));

  const Report r = inChild([&](std::string& out) {
    STEP(join(cpuOld.path()) && join(acctOld.path()));
    UtilizationMonitor monitor(1, 0.5, 0.0, UtilizationMonitor::ContainerScope);
    monitor.start();
    STEP(monitor.waitForNewSample(0, 30000));
    double before = 0;
    STEP(monitor.getLimitCpus(before));
    STEP(join(cpuNew.path()) && join(acctNew.path()));
    STEP(::rmdir(cpuOld.path().c_str()) == 0 && ::rmdir(acctOld.path().c_str()) == 0);
    const unsigned long long seen = monitor.getEwmaSampleCount();
    STEP(monitor.waitForNewSample(seen + 1, 30000));
    UtilizationMonitor::CgroupSource limit, usage, cpuset;
    monitor.getCgroupSources(limit, usage, cpuset);
    double after = 0;
    monitor.getLimitCpus(after);
    std::ostringstream s;
    s << "before " << before << "\nafter " << after << "\nlimit_source "
      << limit.path << "\nusage_source " << usage.path << "\n";
    out = s.str();
    return true;
  });
  ASSERT_EQ("<none>", text(r, "error")) << text(r, "error");
  EXPECT_DOUBLE_EQ(0.5, number(r, "before"));
  EXPECT_DOUBLE_EQ(1.5, number(r, "after"));
  EXPECT_EQ(cpuNew.path(), text(r, "limit_source"));
  EXPECT_EQ(acctNew.path(), text(r, "usage_source"));
}

// A stop() in the last step of a wait still publishes that cycle, a few
// milliseconds long; the kernel charges cgroup CPU time a tick at a time,
// so the process's own cgroup over such a window read 0 % or several
// hundred, and raw and smoothed with it.
TEST(LiveCgroups, CycleCutShortByStopHasNoCgroupUsage) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    UtilizationMonitor monitor(1, 0.5, 0.8, UtilizationMonitor::ContainerScope);
    monitor.start();
    ASSERT_TRUE(monitor.waitForNewSample(0, 10000));
    if (!monitor.getContainerFigures().hasCgroupUsage) {
      GTEST_SKIP() << "no cgroup CPU time readable here";
    }
    const unsigned long long first = monitor.getEwmaSampleCount();
    // Time for the worker to reach its next wait, which stop() cuts short.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    monitor.stop();
    // Stopped before it waited: no short cycle this time.
    if (monitor.getEwmaSampleCount() == first) continue;
    const UtilizationMonitor::ContainerFigures f = monitor.getContainerFigures();
    double smoothed = 0.0, raw = 0.0;
    monitor.getEwmaFigures(smoothed, raw);
    EXPECT_FALSE(f.hasCgroupUsage) << f.cgroupUsagePercent << " %";
    EXPECT_GE(raw, 0.0);
    EXPECT_LE(raw, 100.0);
    return;
  }
  FAIL() << "no stop() reached the worker in its wait";
}

// --- CPU pressure -------------------------------------------------------

bool hasFile(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// The host's "some" share over `samples` one-second samples, averaged.
double hostPressureSome(int samples) {
  UtilizationMonitor host(1, 0.5, 0.0);
  host.start();
  double sum = 0;
  int n = 0;
  unsigned long long seen = 0;
  while (n < samples && host.waitForNewSample(seen, 30000)) {
    seen = host.getEwmaSampleCount();
    const UtilizationMonitor::LoadFigures f = host.getLoadFigures();
    if (f.hasPressureSome) {
      sum += f.pressureSomePercent;
      ++n;
    }
  }
  host.stop();
  return n == samples ? sum / n : -1.0;
}

// The CPUs of this process's affinity mask.
std::vector<int> maskCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &mask)) cpus.push_back(i);
  }
  return cpus;
}

// Ticks each CPU of /proc/stat has spent not idle so far, by CPU number
// (iowait counts: the kernel's pressure counts a CPU with a task waiting
// for I/O as non-idle too).
std::map<int, double> busyTicksPerCpu() {
  std::istringstream in(slurp("/proc/stat"));
  std::map<int, double> busy;
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' ||
        line[3] > '9') {
      continue;
    }
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    fields >> cpu;
    double total = 0, idle = 0, v = 0;
    for (int i = 0; i < 8 && fields >> v; ++i) {
      total += v;
      if (i == 3) idle = v;
    }
    busy[cpu] = total - idle;
  }
  return busy;
}

// The share of the machine's non-idle time that `cpus` had between two
// busyTicksPerCpu() readings.
double shareOf(const std::vector<int>& cpus, const std::map<int, double>& before,
               const std::map<int, double>& after) {
  double all = 0, ours = 0;
  for (const auto& a : after) {
    const auto b = before.find(a.first);
    if (b == before.end()) continue;
    const double d = a.second - b->second;
    all += d;
    for (int cpu : cpus) {
      if (cpu == a.first) ours += d;
    }
  }
  return all > 0 ? ours / all : 0.0;
}

// Twice as many busy loops as the CPUs of the mask, two pinned to each (the
// scheduler may otherwise leave three on one CPU and one on the other):
// runnable tasks wait on each of them all the time. The host's figure
// weighs each CPU's share by its non-idle time (as the kernel does), so the
// loops alone give at least the mask's share of the machine's busy time,
// whatever else runs on the other CPUs. The kernel's sum loses the time of
// its CPUs' non-idle jiffies rounded away when something else reads the
// file every few milliseconds (a monitor with no pause between samples):
// the cycles are watched until one shows the loops, for at most 20.
TEST(LivePressure, HostPressureRisesUnderTwiceAsManyBusyLoopsAsCpus) {
  if (!hasFile("/proc/pressure/cpu")) GTEST_SKIP() << "no /proc/pressure/cpu";
  const std::vector<int> cpus = maskCpus();
  ASSERT_FALSE(cpus.empty());
  const double idle = hostPressureSome(2);
  ASSERT_GE(idle, 0.0) << "no pressure figure on an idle host";
  const int loops = 2 * static_cast<int>(cpus.size());
  const Report r = inChild([&](std::string& out) {
    for (int cpu : cpus) spinOn(cpu, 2);
    UtilizationMonitor host(1, 0.5, 0.0);
    host.start();
    unsigned long long seen = 0;
    // The first cycle began before the loops had all started.
    STEP(host.waitForNewSample(seen, 30000));
    seen = host.getEwmaSampleCount();
    std::map<int, double> before = busyTicksPerCpu();
    double busy = -1.0, share = 0.0;
    int cycles = 0;
    while (cycles < 20 && host.waitForNewSample(seen, 30000)) {
      seen = host.getEwmaSampleCount();
      const std::map<int, double> after = busyTicksPerCpu();
      const UtilizationMonitor::LoadFigures f = host.getLoadFigures();
      const double s = shareOf(cpus, before, after);
      before = after;
      if (!f.hasPressureSome) continue;
      ++cycles;
      busy = f.pressureSomePercent;
      share = s;
      if (share > 0.0 && busy >= 0.75 * 100.0 * share) break;
    }
    host.stop();
    std::ostringstream o;
    o << "busy " << busy << "\nshare " << share << "\ncycles " << cycles
      << "\n";
    out = o.str();
    return busy >= 0.0;
  });
  ASSERT_EQ("<none>", text(r, "error")) << text(r, "error");
  const double busy = number(r, "busy");
  const double share = number(r, "share");
  std::printf(
      "host pressure some: idle %.1f%%, %d busy loops %.1f%% in cycle %d "
      "(their %zu CPUs had %.0f%% of the machine's busy time)\n",
      idle, loops, busy, static_cast<int>(number(r, "cycles")), cpus.size(),
      100.0 * share);
  ASSERT_GT(share, 0.0) << "the loops' CPUs were never busy";
  EXPECT_GE(busy, 0.75 * 100.0 * share);
  EXPECT_LE(busy, 100.0);
  // Where the loops are nearly all the machine does (a two-CPU machine,
  // or an idle one), the figure rises with them; other work elsewhere may
  // already hold it high, and it then leaves no headroom to show.
  if (share < 0.8 || idle > 60.0) {
    std::printf("rise above the idle figure not checked\n");
    return;
  }
  EXPECT_GT(busy, idle + 20.0);
}

// A v2 cgroup for the pressure and, on a hybrid host, v1 cpu and cpuacct
// cgroups beside it for the quota; on a v2-only host the quota is the v2
// cgroup's cpu.max, with the largest cpu.weight. Removed with the test,
// pass or fail.
class QuotaCgroups {
 public:
  explicit QuotaCgroups(const char* what)
      : v2_(nullptr, uniqueName(what)),
        cpu_("cpu", uniqueName(what)),
        cpuacct_("cpuacct", uniqueName(what)) {}
  // Empty when ready, else why not.
  std::string setUp() {
    if (!v2_.ok()) return "no writable cgroup v2";
    if (!hasFile(v2_.path() + "/cpu.pressure"))
      return "no cpu.pressure (psi off?)";
    if (!ownCgroup("cpu").empty()) {
      if (!cpu_.ok() || !cpuacct_.ok()) return "v1 cpu and cpuacct cgroups";
      if (!halfCpuQuota(cpu_.path())) return "v1 quota";
      return "";
    }
    if (!writeFile(v2_.path() + "/cpu.max", "50000 100000") ||
        !writeFile(v2_.path() + "/cpu.weight", "10000")) {
      return "v2 cpu.max";
    }
    return "";
  }
  bool join() {
    if (!::join(v2_.path())) return false;
    if (cpu_.ok() && !::join(cpu_.path())) return false;
    if (cpuacct_.ok() && !::join(cpuacct_.path())) return false;
    return true;
  }

 private:
  LiveCgroup v2_;
  LiveCgroup cpu_;
  LiveCgroup cpuacct_;
};

// Four busy loops in half a CPU: runnable tasks wait most of the time, the
// quota throttles, and the cgroup gets its half CPU-second a second.
TEST(LivePressure, ContainerPressureAndCountersUnderHalfCpuQuota) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  QuotaCgroups cgroups("pressure");
  const std::string missing = cgroups.setUp();
  if (!missing.empty()) GTEST_SKIP() << "not on this machine: " << missing;
  const Report r = inChild([&](std::string& out) {
    STEP(cgroups.join());
    spin(4);
    UtilizationMonitor monitor(1, 0.5, 0.0, UtilizationMonitor::ContainerScope);
    monitor.start();
    unsigned long long seen = 0;
    while (seen < 2 && monitor.waitForNewSample(seen, 30000)) {
      seen = monitor.getEwmaSampleCount();
    }
    const UtilizationMonitor::KernelCounters first =
        monitor.getKernelCounters();
    const std::chrono::steady_clock::time_point t1 =
        std::chrono::steady_clock::now();
    while (seen < 5 && monitor.waitForNewSample(seen, 30000)) {
      seen = monitor.getEwmaSampleCount();
    }
    const UtilizationMonitor::KernelCounters last = monitor.getKernelCounters();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t1)
            .count();
    const UtilizationMonitor::LoadFigures f = monitor.getLoadFigures();
    monitor.stop();
    std::ostringstream s;
    if (f.hasPressureSome) s << "some " << f.pressureSomePercent << "\n";
    if (f.hasPressureFull) s << "full " << f.pressureFullPercent << "\n";
    s << "has_counters " << first.hasPressureSome << last.hasPressureSome
      << first.hasCgroupUsage << last.hasCgroupUsage << first.hasThrottled
      << last.hasThrottled << "\n";
    s << "usage_rate "
      << (last.cgroupUsageSeconds - first.cgroupUsageSeconds) / elapsed << "\n";
    s << "throttled_rise " << last.throttledSeconds - first.throttledSeconds
      << "\n";
    s << "periods_rise " << static_cast<double>(last.periods - first.periods)
      << "\n";
    s << "throttled_periods_rise "
      << static_cast<double>(last.throttledPeriods - first.throttledPeriods)
      << "\n";
    s << "some_seconds_rise "
      << last.pressureSomeSeconds - first.pressureSomeSeconds << "\n";
    out = s.str();
    return seen >= 5;
  });
  ASSERT_EQ("<none>", text(r, "error")) << text(r, "error");
  std::printf("cgroup: some %.1f%%, full %.1f%%, usage %.3f CPU-s/s\n",
              number(r, "some"), number(r, "full"), number(r, "usage_rate"));
  EXPECT_EQ("111111", text(r, "has_counters"));
  EXPECT_GE(number(r, "some"), 50.0);
  EXPECT_GE(number(r, "full"), 0.0) << "cgroup pressure has a full line";
  EXPECT_GT(number(r, "throttled_rise"), 0.0);
  EXPECT_GT(number(r, "periods_rise"), 10.0);
  EXPECT_GT(number(r, "throttled_periods_rise"), 10.0);
  EXPECT_GT(number(r, "some_seconds_rise"), 1.0);
  EXPECT_NEAR(0.5, number(r, "usage_rate"), 0.1);
}

// The kernel-triggered wait in a cgroup of its own: refused for a window
// the kernel does not take, timed out while the cgroup idles, woken by
// stop(), and reached soon after contention starts.
TEST(LivePressure, WaitForCpuPressureInACgroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  QuotaCgroups cgroups("wait");
  const std::string missing = cgroups.setUp();
  if (!missing.empty()) GTEST_SKIP() << "not on this machine: " << missing;
  const Report r = inChild([&](std::string& out) {
    typedef std::chrono::steady_clock Clock;
    STEP(cgroups.join());
    UtilizationMonitor monitor(1, 0.5, 0.0, UtilizationMonitor::ContainerScope);
    monitor.start();
    std::ostringstream s;
    s << "short_window " << monitor.waitForCpuPressure(50, 100, 5000) << "\n";
    s << "idle " << monitor.waitForCpuPressure(500, 2000, 3000) << "\n";

    std::atomic<int> woken(-1);
    Clock::time_point stopAt;
    std::thread waiter(
        [&] { woken = monitor.waitForCpuPressure(1000, 2000, 120000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopAt = Clock::now();
    monitor.stop();
    waiter.join();
    s << "stopped " << woken.load() << "\n";
    s << "stop_seconds "
      << std::chrono::duration<double>(Clock::now() - stopAt).count() << "\n";

    monitor.start();
    std::thread contention([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      spin(4);
    });
    const Clock::time_point armed = Clock::now();
    const int reached = monitor.waitForCpuPressure(200, 2000, 30000);
    s << "contended " << reached << "\n";
    s << "contended_seconds "
      << std::chrono::duration<double>(Clock::now() - armed).count() << "\n";
    contention.join();
    monitor.stop();
    out = s.str();
    return true;
  });
  ASSERT_EQ("<none>", text(r, "error")) << text(r, "error");
  EXPECT_EQ(std::to_string(UtilizationMonitor::PressureUnavailable),
            text(r, "short_window"));
  EXPECT_EQ(std::to_string(UtilizationMonitor::PressureTimedOut),
            text(r, "idle"));
  EXPECT_EQ(std::to_string(UtilizationMonitor::PressureTimedOut),
            text(r, "stopped"));
  EXPECT_LT(number(r, "stop_seconds"), 2.0);
  EXPECT_EQ(std::to_string(UtilizationMonitor::PressureReached),
            text(r, "contended"));
  // Contention from 0.5 s on; the kernel reports within the 2 s window,
  // here with a generous margin for a busy machine.
  EXPECT_LT(number(r, "contended_seconds"), 0.5 + 2.0 + 5.0);
}

// Arguments outside the kernel's trigger rules are refused before anything
// is written: the kernel keeps both figures as 32-bit microseconds, so a
// stall of 4,294,968 ms would arm as one of 704 us, and a window of
// 4,295,468 ms as one of 500.7 ms. Good arguments arm (the wait then ends
// by its timeout, or by pressure on a busy host).
struct TriggerCase {
  const char* name;
  unsigned stallMillis;
  unsigned windowMillis;
  bool armed;
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }

class TriggerArguments : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(TriggerArguments, RefusedBeforeArmingOrArmed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!hasFile("/proc/pressure/cpu")) GTEST_SKIP() << "no /proc/pressure/cpu";
  const TriggerCase& c = GetParam();
  UtilizationMonitor monitor(1, 0.5, 0.5);
  monitor.start();
  const UtilizationMonitor::PressureWait seen =
      monitor.waitForCpuPressure(c.stallMillis, c.windowMillis, 300);
  if (c.armed) {
    EXPECT_TRUE(seen == UtilizationMonitor::PressureTimedOut ||
                seen == UtilizationMonitor::PressureReached)
        << seen;
  } else {
    EXPECT_EQ(UtilizationMonitor::PressureUnavailable, seen);
  }
  // The C interface checks the same and says why.
  um_monitor* m = um_monitor_new(1, 0.5, 0.5, UM_SCOPE_HOST);
  ASSERT_NE(nullptr, m);
  ASSERT_EQ(0, um_monitor_start(m));
  errno = 0;
  const um_pressure_wait cSeen =
      um_monitor_wait_for_cpu_pressure(m, c.stallMillis, c.windowMillis, 300);
  if (c.armed) {
    EXPECT_NE(UM_PRESSURE_UNAVAILABLE, cSeen);
  } else {
    EXPECT_EQ(UM_PRESSURE_UNAVAILABLE, cSeen);
    EXPECT_EQ(EINVAL, errno);
  }
  um_monitor_free(m);
}

INSTANTIATE_TEST_SUITE_P(
    LivePressure, TriggerArguments,
    ::testing::Values(
        TriggerCase{"good", 500, 2000, true},
        TriggerCase{"stall_equal_to_window", 2000, 2000, true},
        TriggerCase{"widest_window", 1000, 10000, true},
        TriggerCase{"stall_wrapping_32_bits", 4294968, 2000, false},
        TriggerCase{"window_wrapping_32_bits", 500, 4295468, false},
        TriggerCase{"stall_longer_than_window", 2001, 2000, false},
        TriggerCase{"no_stall", 0, 2000, false},
        TriggerCase{"window_past_10_s", 1000, 10001, false},
        TriggerCase{"window_below_500_ms", 100, 499, false}),
    [](const ::testing::TestParamInfo<TriggerCase>& info) {
      return std::string(info.param.name);
    });

// No descriptor left to arm with reads as a shortage, not as "no trigger
// can be armed": a waiter may retry the one, never the other.
TEST(LivePressure, DescriptorShortageWhenArmingIsToldApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!hasFile("/proc/pressure/cpu")) GTEST_SKIP() << "no /proc/pressure/cpu";
  const Report r = inChild([](std::string& out) {
    UtilizationMonitor monitor(1, 0.5, 0.5);
    monitor.start();
    um_monitor* m = um_monitor_new(1, 0.5, 0.5, UM_SCOPE_HOST);
    STEP(m != nullptr && um_monitor_start(m) == 0);
    STEP(monitor.waitForNewSample(0, 30000));
    // Every descriptor taken, under a limit low enough to take them all.
    struct rlimit limit = {256, 256};
    STEP(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
    std::vector<int> taken;
    for (;;) {
      const int fd = ::dup(0);
      if (fd < 0) break;
      taken.push_back(fd);
    }
    const int dupError = errno;
    // Only plain values until the descriptors are back: a sanitizer's
    // checks may need one.
    const int cppSeen = monitor.waitForCpuPressure(500, 2000, 1000);
    errno = 0;
    const int cSeen = um_monitor_wait_for_cpu_pressure(m, 500, 2000, 1000);
    const int cError = errno;
    for (int fd : taken) ::close(fd);
    errno = dupError;
    STEP(dupError == EMFILE);
    std::ostringstream s;
    s << "cpp " << cppSeen << "\n";
    s << "c " << cSeen << " " << (cError == EMFILE ? "EMFILE" : "other") << "\n";
    s << "after " << monitor.waitForCpuPressure(500, 2000, 100) << "\n";
    um_monitor_free(m);
    monitor.stop();
    out = s.str();
    return true;
  });
  ASSERT_EQ("<none>", text(r, "error")) << text(r, "error");
  EXPECT_EQ(std::to_string(UtilizationMonitor::PressureNoDescriptors),
            text(r, "cpp"));
  EXPECT_EQ(std::to_string(UM_PRESSURE_UNAVAILABLE) + " EMFILE", text(r, "c"));
  EXPECT_NE(std::to_string(UtilizationMonitor::PressureNoDescriptors),
            text(r, "after"));
}

// Waits that time out at once, from a few threads in a loop: each leaves a
// trigger for the closer, whose closes take a grace period each. The
// descriptors queued there must stay few, not take every one the host has.
TEST(LivePressure, WaitsInALoopLeaveTheHostItsDescriptors) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!hasFile("/proc/pressure/cpu")) GTEST_SKIP() << "no /proc/pressure/cpu";
  const Report r = inChild([](std::string& out) {
    struct rlimit limit = {1024, 1024};
    STEP(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
    UtilizationMonitor monitor(1, 0.5, 0.5);
    monitor.start();
    STEP(monitor.waitForNewSample(0, 30000));
    std::atomic<bool> done(false);
    std::atomic<long> waits(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!done.load()) {
          monitor.waitForCpuPressure(500, 2000, 1);
          ++waits;
        }
      });
    }
    // While they wait: can this process still open a file?
    int refused = 0;
    for (int i = 0; i < 200 || waits.load() < 20000; ++i) {
      const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ++refused;
      } else {
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (i > 6000) break;
    }
    done.store(true);
    for (std::thread& t : threads) t.join();
    monitor.stop();
    std::ostringstream s;
    s << "refused " << refused << "\n";
    out = s.str();
    return true;
  });
  ASSERT_EQ("<none>", text(r, "error")) << text(r, "error");
  EXPECT_EQ("0", text(r, "refused"));
}

// The descriptors of this process open on `file`.
int descriptorsOn(const std::string& file) {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == file) {
      ++n;
    }
  }
  return n;
}

// The kernel closes a cgroup's triggers one at a time, each after an RCU
// grace period: 500 waiters that stop() wakes must not return one after
// another as their closes complete.
TEST(LivePressure, FiveHundredWaitersWokenByStopReturnTogether) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  LiveCgroup cgroup(nullptr, "target-gone-waiters-" + std::to_string(::getpid()));
  if (!cgroup.ok()) GTEST_SKIP() << "no writable cgroup v2";
  const std::string pressure = cgroup.path() + "/cpu.pressure";
  if (!hasFile(pressure)) GTEST_SKIP() << "no cpu.pressure (psi off?)";
  const Report r = inChild([&](std::string& out) {
    typedef std::chrono::steady_clock Clock;
    const int kWaiters = 500;
    STEP(join(cgroup.path()));
    std::unique_ptr<UtilizationMonitor> owned(
        new UtilizationMonitor(1, 0.5, 0.0, UtilizationMonitor::ContainerScope));
    UtilizationMonitor& monitor = *owned;
    monitor.start();
    std::vector<Clock::time_point> returned(kWaiters);
    std::vector<int> seen(kWaiters, -1);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        seen[i] = monitor.waitForCpuPressure(1000, 2000, 100000);
        returned[i] = Clock::now();
      });
    }
    // Armed when each holds its descriptor on the file (the worker holds
    // one more for its readings).
    const Clock::time_point bound = Clock::now() + std::chrono::seconds(60);
    while (descriptorsOn(pressure) < kWaiters + 1 && Clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    STEP(descriptorsOn(pressure) >= kWaiters + 1);
    const Clock::time_point stopAt = Clock::now();
    monitor.stop();
    for (std::thread& t : waiters) t.join();
    double latest = 0.0;
    int timedOut = 0;
    for (int i = 0; i < kWaiters; ++i) {
      latest = std::max(
          latest, std::chrono::duration<double>(returned[i] - stopAt).count());
      if (seen[i] == UtilizationMonitor::PressureTimedOut) ++timedOut;
    }
    std::ostringstream s;
    s << "latest_return_seconds " << latest << "\n";
    s << "timed_out " << timedOut << "\n";
    // A fork while the closes go on: the child has no closer thread, runs
    // the inherited monitor and destroys it without waiting for one.
    if (!kThreadSanitizer) {
      const Clock::time_point forkAt = Clock::now();
      const pid_t child = ::fork();
      if (child == 0) {
        owned->start();
        const bool sampled =
            owned->waitForNewSample(owned->getEwmaSampleCount(), 10000);
        owned.reset();
        ::_exit(sampled ? 0 : 1);
      }
      STEP(child > 0);
      int status = -1;
      while (::waitpid(child, &status, WNOHANG) == 0 &&
             Clock::now() - forkAt < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      s << "child_status " << status << "\n";
      s << "child_seconds "
        << std::chrono::duration<double>(Clock::now() - forkAt).count() << "\n";
    }
    out = s.str();
    return true;
  });
  ASSERT_EQ("<none>", text(r, "error")) << text(r, "error");
  EXPECT_EQ("500", text(r, "timed_out"));
  std::printf("500 waiters: the last returned %.3f s after stop(); a child "
              "forked then ended after %.3f s\n",
              number(r, "latest_return_seconds"), number(r, "child_seconds"));
  // Far below the seconds that 500 closes one after another take.
  EXPECT_LT(number(r, "latest_return_seconds"), 2.0);
  if (!kThreadSanitizer) {
    EXPECT_EQ("0", text(r, "child_status"));
    EXPECT_LT(number(r, "child_seconds"), 20.0);
  }
}

}  // namespace
