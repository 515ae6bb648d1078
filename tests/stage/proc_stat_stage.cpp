// proc_stat_stage.cpp: private mount namespace, layered bind mounts over
// "/proc/stat" and inotify to follow the worker's reads.

#include "proc_stat_stage.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace stage {
namespace {

const char kTarget[] = "/proc/stat";
// Generous: CI machines may have two busy cores, and valgrind is slow.
const std::chrono::milliseconds kDeadline(60000);

bool stageReady = false;
std::string stageReason = "the test's main() did not set the stage up";

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

void writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(errnoText("open"));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error(errnoText("write"));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

bool enterPrivateMountNamespace(std::string* reason) {
  if (::unshare(CLONE_NEWNS) != 0) {
    *reason =
        errnoText("unshare(CLONE_NEWNS)") + " (needs root or CAP_SYS_ADMIN)";
    stageReason = *reason;
    return false;
  }
  // Private before anything is mounted, so no mount reaches the machine.
  if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, NULL) != 0) {
    *reason = errnoText("making / a private mount");
    stageReason = *reason;
    return false;
  }
  char probe[] = "/tmp/proc-stat-probe-XXXXXX";
  int fd = ::mkstemp(probe);
  if (fd < 0) {
    *reason = errnoText("mkstemp");
    stageReason = *reason;
    return false;
  }
  ::close(fd);
  bool ok = ::mount(probe, kTarget, "none", MS_BIND, NULL) == 0;
  if (!ok) *reason = errnoText("bind mount over /proc/stat");
  if (ok) ::umount2(kTarget, MNT_DETACH);
  ::unlink(probe);
  stageReady = ok;
  stageReason = ok ? std::string() : *reason;
  return ok;
}

namespace {

// The number of the system call `tid` is blocked in, or -1 ("running").
long blockedIn(const char* tid) {
  std::ifstream in(
      ("/proc/self/task/" + std::string(tid) + "/syscall").c_str());
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

bool isSleep(long number) {
  return number == SYS_futex || number == SYS_nanosleep ||
         number == SYS_clock_nanosleep;
}

}  // namespace

bool threadSleeps(long tid) {
  return isSleep(blockedIn(std::to_string(tid).c_str()));
}

bool otherThreadSleeps() {
  const long self = ::syscall(SYS_gettid);
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == NULL) return false;
  bool sleeping = false;
  while (dirent* entry = ::readdir(tasks)) {
    const long tid = std::strtol(entry->d_name, NULL, 10);
    if (tid <= 0 || tid == self) continue;
    // The first field is the number of the system call the thread is
    // blocked in, or "running".
    if (isSleep(blockedIn(entry->d_name))) {
      sleeping = true;
      break;
    }
  }
  ::closedir(tasks);
  return sleeping;
}

bool available() { return stageReady; }
const std::string& unavailableReason() { return stageReason; }

std::string statText(
    const std::vector<std::vector<unsigned long long> >& rows) {
  std::vector<int> labels;
  for (size_t i = 0; i < rows.size(); ++i) labels.push_back(static_cast<int>(i));
  return statText(rows, labels);
}

std::string statText(const std::vector<std::vector<unsigned long long> >& rows,
                     const std::vector<int>& labels) {
  std::vector<unsigned long long> sum(10, 0);
  std::ostringstream cpus;
  for (size_t i = 0; i < rows.size(); ++i) {
    cpus << "cpu" << labels.at(i);
    for (size_t c = 0; c < rows[i].size(); ++c) {
      cpus << ' ' << rows[i][c];
      if (c < sum.size()) sum[c] += rows[i][c];
    }
    cpus << '\n';
  }
  std::ostringstream out;
  out << "cpu ";
  for (size_t c = 0; c < sum.size(); ++c) out << ' ' << sum[c];
  out << '\n' << cpus.str();
  out << "intr 12345 0 0 0\nctxt 67890\nbtime 1700000000\nprocesses 42\n"
         "procs_running 1\nprocs_blocked 0\n";
  return out.str();
}

std::vector<int> allowedCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &mask)) cpus.push_back(i);
  }
  return cpus;
}

const size_t kMaxSnapshots = 4096;

ProcStat::ProcStat() : inotifyFd_(-1), layers_(0) {
  closes_.reserve(kMaxSnapshots);
  handleOfWatch_.reserve(kMaxSnapshots + 1);
  char dir[] = "/tmp/proc-stat-stage-XXXXXX";
  if (::mkdtemp(dir) == NULL) throw std::runtime_error(errnoText("mkdtemp"));
  dir_ = dir;
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0) throw std::runtime_error(errnoText("inotify_init1"));
}

ProcStat::~ProcStat() {
  while (layers_ > 0 && ::umount2(kTarget, MNT_DETACH) == 0) --layers_;
  ::close(inotifyFd_);
  for (size_t i = 0; i < closes_.size(); ++i) {
    std::ostringstream path;
    path << dir_ << "/snapshot-" << i;
    ::unlink(path.str().c_str());
  }
  ::rmdir(dir_.c_str());
}

int ProcStat::show(const std::string& content) {
  const int handle = static_cast<int>(closes_.size());
  std::ostringstream path;
  path << dir_ << "/snapshot-" << handle;
  writeFile(path.str(), content);
  // Watch only after writing: our own open and close are not the worker's.
  int wd =
      ::inotify_add_watch(inotifyFd_, path.str().c_str(), IN_CLOSE_NOWRITE);
  if (wd < 0) throw std::runtime_error(errnoText("inotify_add_watch"));
  if (static_cast<size_t>(wd) >= handleOfWatch_.capacity() ||
      closes_.size() == closes_.capacity()) {
    throw std::runtime_error("too many snapshots for one stage");
  }
  if (handleOfWatch_.size() <= static_cast<size_t>(wd)) {
    handleOfWatch_.resize(wd + 1, -1);
  }
  handleOfWatch_[wd] = handle;
  closes_.push_back(0);
  if (::mount(path.str().c_str(), kTarget, "none", MS_BIND, NULL) != 0) {
    throw std::runtime_error(errnoText("bind mount over /proc/stat"));
  }
  ++layers_;
  return handle;
}

void ProcStat::drainEvents(int timeoutMs) {
  pollfd p = {inotifyFd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const inotify_event* event =
          reinterpret_cast<inotify_event*>(buffer + at);
      const size_t wd = static_cast<size_t>(event->wd);
      if (wd < handleOfWatch_.size() && handleOfWatch_[wd] >= 0 &&
          (event->mask & IN_CLOSE_NOWRITE)) {
        ++closes_[handleOfWatch_[wd]];
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

bool ProcStat::waitRead(int handle, int times) {
  return waitRead(handle, times, kDeadline);
}

bool ProcStat::waitRead(int handle, int times,
                        std::chrono::milliseconds deadline) {
  const std::chrono::steady_clock::time_point end =
      std::chrono::steady_clock::now() + deadline;
  while (closes_.at(handle) < times) {
    if (std::chrono::steady_clock::now() >= end) return false;
    drainEvents(50);
  }
  return true;
}

int ProcStat::readsOf(int handle) {
  drainEvents(0);
  return closes_.at(handle);
}

bool ProcStat::hold() { return waitRead(show("intr 0\nctxt 0\n")); }

bool ProcStat::feed(const std::string& content) {
  return waitRead(show(content)) && hold();
}

Counters::Counters(const std::vector<std::vector<unsigned long long> >& rows)
    : rows_(rows) {
  for (size_t i = 0; i < rows_.size(); ++i) labels_.push_back(static_cast<int>(i));
}

Counters::Counters(int cpus)
    : rows_(cpus, std::vector<unsigned long long>(10, 0)) {
  for (int i = 0; i < cpus; ++i) {
    labels_.push_back(i);
    rows_[i][0] = 1000 * (i + 1);  // user
    rows_[i][2] = 300;             // system
    rows_[i][3] = 50000;           // idle
  }
}

Counters Counters::ofAllowedCpus(int cpus) {
  Counters counters(cpus);
  const std::vector<int> allowed = allowedCpus();
  if (allowed.size() < static_cast<size_t>(cpus)) {
    throw std::runtime_error("fewer CPUs in the affinity mask than rows");
  }
  counters.labels_.assign(allowed.begin(), allowed.begin() + cpus);
  return counters;
}

Counters& Counters::step(const std::vector<int>& busy) {
  for (size_t i = 0; i < busy.size(); ++i) {
    rows_[i][0] += busy[i];
    rows_[i][3] += 100 - busy[i];
  }
  return *this;
}

std::string Counters::text() const { return statText(rows_, labels_); }

std::string Counters::text(int cpus) const {
  return statText(std::vector<std::vector<unsigned long long> >(
                      rows_.begin(), rows_.begin() + cpus),
                  std::vector<int>(labels_.begin(), labels_.begin() + cpus));
}

std::string Counters::textWithout(int cpu) const {
  std::vector<std::vector<unsigned long long> > rows(rows_);
  rows.erase(rows.begin() + cpu);
  // Numbered by position: the rows after it take the numbers up by one.
  return statText(rows,
                  std::vector<int>(labels_.begin(), labels_.end() - 1));
}

std::string fixture(const char* name) {
  std::ifstream in((std::string(UM_FIXTURE_DIR) + "/" + name).c_str());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

::testing::AssertionResult startOn(ProcStat& proc, UtilizationMonitor& monitor,
                                   const std::string& first) {
  const int handle = proc.show(first);
  monitor.start();
  if (!proc.waitRead(handle) || !proc.hold()) {
    return ::testing::AssertionFailure() << "the worker did not read";
  }
  if (!monitor.isRunning()) {
    return ::testing::AssertionFailure() << "the worker ended";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace stage
