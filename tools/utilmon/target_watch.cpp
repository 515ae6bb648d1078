// target_watch.cpp: a pidfd polled on a thread of its own, or /proc/PID
// where the kernel has no pidfd.

#include "target_watch.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace utilmon {

namespace {

const int kProcCheckMillis = 200;

int pidfdOpen(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The state letter of /proc/PID/stat, '\0' when the process is not there.
// It follows the command name in parentheses, which may hold anything.
char processState(int pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '\0';
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return '\0';
  buffer[n] = '\0';
  const char* close = std::strrchr(buffer, ')');
  if (close == NULL || close[1] != ' ' || close[2] == '\0') return '\0';
  return close[2];
}

}  // namespace

TargetWatch::TargetWatch() : pid_(0), pidfd_(-1), exited_(false) {
  wake_[0] = wake_[1] = -1;
}

TargetWatch::~TargetWatch() {
  stop();
  if (pidfd_ >= 0) ::close(pidfd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

bool TargetWatch::open(int pid) {
  pid_ = pid;
  pidfd_ = pidfdOpen(pid);
  // ENOSYS, EPERM: a kernel before 5.3, or a seccomp filter that refuses the
  // call; the /proc check then does it all.
  if (pidfd_ < 0 && errno != ENOSYS && errno != EPERM) return false;
  // Either way: a zombie has a pidfd too, but has exited all the same.
  if (gone()) {
    errno = ESRCH;
    return false;
  }
  return ::pipe2(wake_, O_CLOEXEC) == 0;
}

bool TargetWatch::gone() const {
  const char state = processState(pid_);
  return state == '\0' || state == 'Z' || state == 'X';
}

void TargetWatch::start(pthread_t notify) {
  thread_ = std::thread(&TargetWatch::run, this, notify);
}

void TargetWatch::stop() {
  if (!thread_.joinable()) return;
  const char byte = 0;
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void TargetWatch::run(pthread_t notify) {
  struct pollfd fds[2];
  fds[0].fd = wake_[0];
  fds[0].events = POLLIN;
  fds[1].fd = pidfd_;  // a negative fd is skipped by poll
  fds[1].events = POLLIN;
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    const int ready = ::poll(fds, 2, pidfd_ >= 0 ? -1 : kProcCheckMillis);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;  // stop()
    // A pidfd turns readable when its process exits.
    if (pidfd_ >= 0 ? fds[1].revents != 0 : gone()) break;
  }
  exited_ = true;
  pthread_kill(notify, SIGUSR1);
}

}  // namespace utilmon
