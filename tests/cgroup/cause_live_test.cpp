// cause_live_test.cpp: the cause on real cgroups (as root, on a hybrid
// host: v1 cpu, cpuacct and cpuset beside a v2 mount with cpu.pressure).
// A process with its own cgroups, in a v2 cgroup of its own (the wait
// share from its cpu.pressure) or left at the v2 root (from its threads'
// run delay): a half-CPU quota with two busy threads reads throttled, two
// CPUs shared by its two busy threads and four loops of another cgroup
// read contended, the same two CPUs to itself read busy, idle reads idle.
//
// These load two CPUs for seconds: ctest runs them alone. Each case runs
// in a child that reports "key value" lines; every cgroup made is removed,
// pass or fail, after the processes in it are killed.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "live_files.hpp"
#include "cgroup_discovery.hpp"
#include "utilization_monitor.hpp"

namespace ud = utilization_monitor_detail;
typedef UtilizationMonitor M;

namespace {


std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The mount point of one hierarchy (v1 `controller`, or v2 for null) whose
// root is the hierarchy's root; empty when there is none here.
std::string hierarchyRoot(const char* controller) {
  const std::string mountinfo = slurp("/proc/self/mountinfo");
  std::vector<ud::CgroupMount> mounts;
  ud::parseMountinfo(mountinfo.data(), mountinfo.data() + mountinfo.size(),
                     mounts);
  for (const ud::CgroupMount& m : mounts) {
    if (m.root != "/") continue;
    if (controller == nullptr && m.version == 2) return m.mountPoint;
    for (const std::string& c : m.controllers) {
      if (controller != nullptr && c == controller) return m.mountPoint;
    }
  }
  return "";
}

// A cgroup made under a hierarchy's root for one test, removed at its end
// (the kernel may take a moment to let go of a cgroup whose tasks died).
class Cgroup {
 public:
  Cgroup(const char* controller, const std::string& name) {
    const std::string root = hierarchyRoot(controller);
    if (root.empty()) return;
    path_ = root + "/" + name;
    if (::mkdir(path_.c_str(), 0755) != 0) path_.clear();
  }
  ~Cgroup() {
    if (path_.empty()) return;
    for (int i = 0; i < 500; ++i) {
      if (::rmdir(path_.c_str()) == 0 || errno == ENOENT) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  bool join(pid_t pid = 0) const {
    return writeFile(path_ + "/cgroup.procs",
                     std::to_string(pid == 0 ? ::getpid() : pid));
  }

 private:
  std::string path_;
};

std::string name(const char* what, const char* role) {
  return std::string("cause-core-") + what + "-" + role + "-" +
         std::to_string(::getpid());
}

// The two CPUs of this process's affinity mask that were the least busy
// over a short look: the cases load them, other work may load the rest.
// `idleShare` gets the lower of their idle shares then.
std::vector<int> twoQuietCpus(double& idleShare) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return {};
  // Idle and total ticks of each CPU.
  auto ticksOf = [] {
    std::map<int, std::pair<double, double> > ticks;
    std::istringstream in(slurp("/proc/stat"));
    std::string line;
    while (std::getline(in, line)) {
      int cpu;
      unsigned long long v[8];
      if (std::sscanf(line.c_str(),
                      "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu,
                      &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                      &v[7]) == 9) {
        double total = 0;
        for (unsigned long long x : v) total += static_cast<double>(x);
        ticks[cpu] = std::make_pair(static_cast<double>(v[3]), total);
      }
    }
    return ticks;
  };
  const std::map<int, std::pair<double, double> > before = ticksOf();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::map<int, std::pair<double, double> > after = ticksOf();
  std::vector<std::pair<double, int> > quiet;
  for (const auto& a : after) {
    if (!CPU_ISSET(a.first, &mask) || !before.count(a.first)) continue;
    const std::pair<double, double>& b = before.at(a.first);
    const double total = a.second.second - b.second;
    const double idle = total > 0 ? (a.second.first - b.first) / total : 0.0;
    quiet.push_back(std::make_pair(-idle, a.first));
  }
  if (quiet.size() < 2) return {};
  std::sort(quiet.begin(), quiet.end());
  idleShare = -quiet[1].first;
  return {quiet[0].second, quiet[1].second};
}

// Busy reads busy only on CPUs the process has to itself: on a machine
// whose every allowed CPU is taken by other work the verdict is, rightly,
// contended.
const double kQuietEnough = 0.8;

void spin(int threads) {
  for (int i = 0; i < threads; ++i) {
    std::thread([] {
      volatile unsigned long long n = 0;
      for (;;) n = n + 1;
    }).detach();
  }
}

typedef std::map<std::string, std::string> Report;

// A forked process that runs `body` and, when `report` is set, reports on
// a pipe. Killed and reaped by finish() or the destructor.
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) : pid_(-1), fd_(-1) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ < 0) return;
    if (pid_ == 0) {
      ::close(fds[0]);
      // Spinning threads must not outlive a parent that died.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::alarm(170);
      std::string text;
      const bool ok = body(text);
      if (!ok && text.find("error ") == std::string::npos) {
        text += "error child\n";
      }
      const ssize_t n = ::write(fds[1], text.data(), text.size());
      (void)n;
      ::close(fds[1]);
      if (!ok) ::_exit(1);
      // A process of loops keeps them until it is killed.
      for (;;) ::pause();
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() { finish(); }
  pid_t pid() const { return pid_; }
  bool ok() const { return pid_ > 0; }
  // Reads the report to its end (the child closes it when done), then
  // kills and reaps the child.
  Report finish() {
    std::string text;
    if (fd_ >= 0) {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd_);
      fd_ = -1;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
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

 private:
  Child(const Child&);
  Child& operator=(const Child&);
  pid_t pid_;
  int fd_;
};

std::string text(const Report& r, const std::string& key) {
  const Report::const_iterator at = r.find(key);
  return at == r.end() ? "<none>" : at->second;
}

#define STEP(condition)                                                    \
  do {                                                                     \
    if (!(condition)) {                                                    \
      out = std::string("error ") + #condition + ": " + std::strerror(errno) + \
            "\n";                                                          \
      return false;                                                        \
    }                                                                      \
  } while (0)

// Polls a container-scope monitor of this process, sample by sample, until
// its cause is `expected` (generously: the cause waits out its hold, on a
// machine doing other work), and reports what it saw.
bool pollForCause(M::LoadCause expected, std::string& out) {
  M monitor(1, 0.5, 0.0, M::ContainerScope);
  monitor.start();
  std::ostringstream s;
  s << "causes";
  unsigned long long seen = 0;
  M::LoadFigures load = M::LoadFigures();
  M::ContainerFigures container = M::ContainerFigures();
  M::CauseFigures cause = M::CauseFigures();
  bool reached = false;
  for (int i = 0; i < 40 && !reached; ++i) {
    if (!monitor.waitForNewSample(seen, 30000)) break;
    seen = monitor.getEwmaSampleCount();
    monitor.getSampleFigures(load, container, cause);
    s << " " << M::causeName(cause.cause);
    reached = cause.cause == expected;
  }
  monitor.stop();
  s << "\ncause " << M::causeName(cause.cause) << "\n";
  s << "wait_source " << M::waitSourceName(cause.waitSource) << "\n";
  s << "wait " << cause.waitPercent << "\n";
  s << "steal " << cause.stealPercent << "\n";
  s << "cpus " << cause.cpusInScope << "\n";
  if (container.hasLimit) s << "limit " << container.limitCpus << "\n";
  if (container.hasCgroupUsage) s << "usage " << container.cgroupUsagePercent << "\n";
  if (container.hasThrottled) s << "throttled " << container.throttledPercent << "\n";
  out = s.str();
  return true;
}

struct CauseCase {
  const char* name;
  bool quota;        // half a CPU, else the two CPUs' cpuset is the limit
  bool ownV2;        // a v2 cgroup of its own, else left at the v2 root
  int threads;       // busy threads of the process
  bool neighbours;   // four loops of another cgroup on the same two CPUs
  M::LoadCause expected;
  const char* source;
};

// Names the case in ctest's listing.
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

const CauseCase kCases[] = {
    {"ThrottledThroughPressure", true, true, 2, false, M::CauseThrottled,
     "pressure"},
    {"ThrottledThroughRunDelay", true, false, 2, false, M::CauseThrottled,
     "run_delay"},
    {"ContendedThroughPressure", false, true, 2, true, M::CauseContended,
     "pressure"},
    {"ContendedThroughRunDelay", false, false, 2, true, M::CauseContended,
     "run_delay"},
    {"BusyThroughPressure", false, true, 2, false, M::CauseBusy, "pressure"},
    {"BusyThroughRunDelay", false, false, 2, false, M::CauseBusy,
     "run_delay"},
    {"IdleThroughPressure", false, true, 0, false, M::CauseIdle, "pressure"},
    {"IdleThroughRunDelay", false, false, 0, false, M::CauseIdle,
     "run_delay"},
};

class LiveCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(LiveCause, ReadsTheExpectedCause) {
  const CauseCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (hierarchyRoot("cpu").empty() || hierarchyRoot("cpuacct").empty() ||
      hierarchyRoot("cpuset").empty()) {
    GTEST_SKIP() << "not a hybrid host: needs v1 cpu, cpuacct and cpuset";
  }
  const std::string v2 = hierarchyRoot(nullptr);
  if (v2.empty()) GTEST_SKIP() << "no cgroup2 mount";
  if (c.ownV2 && ::access((v2 + "/cpu.pressure").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "no cpu.pressure (psi off?)";
  }
  double idle = 0;
  const std::vector<int> cpus = twoQuietCpus(idle);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  if (c.expected == M::CauseBusy && idle < kQuietEnough) {
    GTEST_SKIP() << "no two CPUs of the mask free of other work (the "
                 << "quieter " << 100 * idle << "% idle)";
  }
  const std::string list =
      std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
  const std::string mems =
      trimmed(slurp(hierarchyRoot("cpuset") + "/cpuset.mems"));

  Cgroup cpu("cpu", name(c.name, "cpu"));
  Cgroup cpuacct("cpuacct", name(c.name, "acct"));
  Cgroup cpuset("cpuset", name(c.name, "set"));
  Cgroup unified(nullptr, name(c.name, "v2"));
  Cgroup otherSet("cpuset", name(c.name, "others"));
  ASSERT_TRUE(cpu.ok() && cpuacct.ok() && cpuset.ok() && unified.ok() &&
              otherSet.ok());
  for (const Cgroup* set : {&cpuset, &otherSet}) {
    ASSERT_TRUE(writeFile(set->path() + "/cpuset.mems", mems));
    ASSERT_TRUE(writeFile(set->path() + "/cpuset.cpus", list));
  }
  if (c.quota) {
    // The largest weight: the cgroup's fair share must stay above its
    // quota on a machine doing other work, or it is never throttled.
    ASSERT_TRUE(writeFile(cpu.path() + "/cpu.cfs_period_us", "100000"));
    ASSERT_TRUE(writeFile(cpu.path() + "/cpu.cfs_quota_us", "50000"));
    ASSERT_TRUE(writeFile(cpu.path() + "/cpu.shares", "262144"));
  }

  Child neighbours([&](std::string& out) {
    STEP(otherSet.join());
    spin(4);
    out = "loops 4\n";
    return true;
  });
  if (!c.neighbours) neighbours.finish();

  Child measured([&](std::string& out) {
    STEP(cpu.join() && cpuacct.join() && cpuset.join());
    if (c.ownV2) STEP(unified.join());
    spin(c.threads);
    return pollForCause(c.expected, out);
  });
  const Report r = measured.finish();
  neighbours.finish();
  ASSERT_EQ("<none>", text(r, "error")) << text(r, "error");
  std::printf("%s on CPUs %s: %s; wait %s%% (%s), usage %s%%, throttled %s%%\n",
              c.name, list.c_str(), text(r, "causes").c_str(),
              text(r, "wait").c_str(), text(r, "wait_source").c_str(),
              text(r, "usage").c_str(), text(r, "throttled").c_str());
  EXPECT_EQ(M::causeName(c.expected), text(r, "cause")) << text(r, "causes");
  EXPECT_EQ(c.source, text(r, "wait_source"));
  EXPECT_EQ(c.quota ? "0.5" : "2", text(r, "limit"));
}

// Moved from a half-CPU quota to a cgroup without one (the same two CPUs):
// the limit follows at the first sample after the move, that sample has no
// usage and no throttled share rather than a mix of the two cgroups, and
// the cause turns from throttled to busy by the next.
TEST(LiveCauseMove, FromAHalfCpuQuotaToNoQuota) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (hierarchyRoot("cpu").empty() || hierarchyRoot("cpuacct").empty() ||
      hierarchyRoot("cpuset").empty()) {
    GTEST_SKIP() << "not a hybrid host: needs v1 cpu, cpuacct and cpuset";
  }
  double idle = 0;
  const std::vector<int> cpus = twoQuietCpus(idle);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  if (idle < kQuietEnough) {
    GTEST_SKIP() << "no two CPUs of the mask free of other work (the "
                 << "quieter " << 100 * idle << "% idle)";
  }
  const std::string list =
      std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
  const std::string mems =
      trimmed(slurp(hierarchyRoot("cpuset") + "/cpuset.mems"));
  Cgroup cpuFrom("cpu", name("move", "from"));
  Cgroup cpuTo("cpu", name("move", "to"));
  Cgroup acctFrom("cpuacct", name("move", "from"));
  Cgroup acctTo("cpuacct", name("move", "to"));
  Cgroup setFrom("cpuset", name("move", "from"));
  Cgroup setTo("cpuset", name("move", "to"));
  ASSERT_TRUE(cpuFrom.ok() && cpuTo.ok() && acctFrom.ok() && acctTo.ok() &&
              setFrom.ok() && setTo.ok());
  for (const Cgroup* set : {&setFrom, &setTo}) {
    ASSERT_TRUE(writeFile(set->path() + "/cpuset.mems", mems));
    ASSERT_TRUE(writeFile(set->path() + "/cpuset.cpus", list));
  }
  ASSERT_TRUE(writeFile(cpuFrom.path() + "/cpu.cfs_period_us", "100000"));
  ASSERT_TRUE(writeFile(cpuFrom.path() + "/cpu.cfs_quota_us", "50000"));
  ASSERT_TRUE(writeFile(cpuFrom.path() + "/cpu.shares", "262144"));

  Child measured([&](std::string& out) {
    STEP(cpuFrom.join() && acctFrom.join() && setFrom.join());
    spin(2);
    M monitor(1, 0.5, 0.0, M::ContainerScope);
    monitor.start();
    M::LoadFigures load = M::LoadFigures();
    M::ContainerFigures f = M::ContainerFigures();
    M::CauseFigures cause = M::CauseFigures();
    unsigned long long seen = 0;
    std::ostringstream s;
    // Throttled first (polled), then moved between two samples; each
    // sample after it reported as "limit usage throttled cause", with -1
    // for no value.
    for (int i = 0; i < 40 && cause.cause != M::CauseThrottled; ++i) {
      STEP(monitor.waitForNewSample(seen, 30000));
      seen = monitor.getEwmaSampleCount();
      monitor.getSampleFigures(load, f, cause);
    }
    s << "before " << M::causeName(cause.cause) << "\n";
    STEP(cpuTo.join() && acctTo.join() && setTo.join());
    for (int i = 1; i <= 4; ++i) {
      STEP(monitor.waitForNewSample(seen, 30000));
      seen = monitor.getEwmaSampleCount();
      monitor.getSampleFigures(load, f, cause);
      s << "after" << i << " " << (f.hasLimit ? f.limitCpus : -1) << " "
        << (f.hasCgroupUsage ? f.cgroupUsagePercent : -1) << " "
        << (f.hasThrottled ? f.throttledPercent : -1) << " "
        << M::causeName(cause.cause) << "\n";
    }
    monitor.stop();
    out = s.str();
    return true;
  });
  const Report r = measured.finish();
  ASSERT_EQ("<none>", text(r, "error")) << text(r, "error");
  ASSERT_EQ("throttled", text(r, "before"));
  // The move lands between two readings of /proc/self/cgroup; the first
  // sample whose reading saw it is the one spanning the move.
  int spanning = 0;
  for (int i = 1; i <= 4 && spanning == 0; ++i) {
    std::istringstream in(text(r, "after" + std::to_string(i)));
    double limit;
    in >> limit;
    if (limit != 0.5) spanning = i;
  }
  std::printf("after the move: 1: %s | 2: %s | 3: %s | 4: %s\n",
              text(r, "after1").c_str(), text(r, "after2").c_str(),
              text(r, "after3").c_str(), text(r, "after4").c_str());
  ASSERT_TRUE(spanning == 1 || spanning == 2) << "the limit did not follow";
  for (int i = spanning; i <= 4; ++i) {
    std::istringstream in(text(r, "after" + std::to_string(i)));
    double limit, usage, throttled;
    std::string cause;
    in >> limit >> usage >> throttled >> cause;
    SCOPED_TRACE("sample " + std::to_string(i) + " after the move");
    EXPECT_EQ(2.0, limit);
    if (i == spanning) {
      EXPECT_EQ(-1, usage) << "a usage from two cgroups";
      EXPECT_EQ(-1, throttled) << "a throttled share from two cgroups";
      EXPECT_NE("throttled", cause);
    } else {
      EXPECT_GE(usage, 0.0);
      EXPECT_EQ(-1, throttled) << "no quota, no throttling";
      if (i == spanning + 1) {
        EXPECT_EQ("busy", cause);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LiveCause, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CauseCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
