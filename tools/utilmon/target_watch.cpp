// target_watch.cpp: the target's pidfd polled on a thread of its own, or
// its start time looked at where the kernel has no pidfd.

#include "target_watch.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace utilmon {

namespace {

const int kProcCheckMillis = 200;

}  // namespace

TargetWatch::TargetWatch() : exited_(false) {
  wake_[0] = wake_[1] = -1;
}

TargetWatch::~TargetWatch() {
  stop();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

bool TargetWatch::open(int pid) {
  // A zombie has exited all the same: open() refuses it as it does a pid
  // with no process.
  if (!target_.open(pid)) return false;
  return ::pipe2(wake_, O_CLOEXEC) == 0;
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
  const int pidfd = target_.pidfd();
  fds[1].fd = pidfd;  // a negative fd is skipped by poll
  fds[1].events = POLLIN;
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    const int ready = ::poll(fds, 2, pidfd >= 0 ? -1 : kProcCheckMillis);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;  // stop()
    // A pidfd turns readable when its process exits.
    if (pidfd >= 0 ? fds[1].revents != 0 : target_.gone()) break;
  }
  exited_ = true;
  pthread_kill(notify, SIGUSR1);
}

}  // namespace utilmon
