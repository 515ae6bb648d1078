// target_process.cpp: a pidfd, or the start time of /proc/PID/stat where
// the kernel has no pidfd.

#include "target_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace utilization_monitor_detail {

namespace {

int pidfdOpen(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool exitedState(char state) { return state == 'Z' || state == 'X'; }

}  // namespace

bool readProcessStat(int pid, char& state, unsigned long long& startTime) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A comm of 16 bytes and 51 numbers fit; more would be another file.
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // The command name in parentheses may hold anything, spaces and ')'
  // included: the fields start after the last ')'.
  const char* at = std::strrchr(buffer, ')');
  if (at == NULL || at[1] != ' ' || at[2] == '\0') return false;
  state = at[2];
  at += 3;
  // starttime is field 22; the state was field 3.
  for (int field = 4; field <= 22; ++field) {
    while (*at == ' ') ++at;
    if (field == 22) {
      unsigned long long v = 0;
      const char* first = at;
      while (*at >= '0' && *at <= '9') {
        v = v * 10 + static_cast<unsigned>(*at - '0');
        ++at;
      }
      if (at == first) return false;
      startTime = v;
      return true;
    }
    while (*at != ' ' && *at != '\0') ++at;
    if (*at == '\0') return false;
  }
  return false;
}

TargetProcess::~TargetProcess() { close(); }

void TargetProcess::close() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  held_ = false;
}

bool TargetProcess::open(int pid) {
  close();
  pid_ = pid;
  if (pid <= 0) {
    errno = ESRCH;
    return false;
  }
  pidfd_ = pidfdOpen(pid);
  if (pidfd_ < 0 && errno == ESRCH) return false;
  // Read after the pidfd is held, so that it is this process's (or, with
  // no pidfd, the one whose start time then stands for it).
  char state = '\0';
  if (!readProcessStat(pid, state, startTime_) || exitedState(state)) {
    close();
    errno = ESRCH;
    return false;
  }
  held_ = true;
  if (gone()) {
    close();
    errno = ESRCH;
    return false;
  }
  return true;
}

bool TargetProcess::gone() const {
  if (!held_) return true;
  if (pidfd_ >= 0) {
    struct pollfd p;
    p.fd = pidfd_;
    p.events = POLLIN;
    p.revents = 0;
    int n;
    do {
      n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    // A pidfd turns readable when its process exits.
    return n != 0;
  }
  char state = '\0';
  unsigned long long startTime = 0;
  return !readProcessStat(pid_, state, startTime) || exitedState(state) ||
         startTime != startTime_;
}

void TargetProcess::moveTo(TargetProcess& other) {
  if (&other == this) return;
  other.close();
  other.pid_ = pid_;
  other.pidfd_ = pidfd_;
  other.startTime_ = startTime_;
  other.held_ = held_;
  pidfd_ = -1;
  held_ = false;
}

}  // namespace utilization_monitor_detail
