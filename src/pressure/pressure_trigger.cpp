// pressure_trigger.cpp: the kernel's pressure trigger and the wake signal.

#include "pressure_trigger.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "cgroup_files.hpp"
#include "pressure_file.hpp"

namespace utilization_monitor_detail {

namespace {

// Whether the file reads as the kernel's pressure file: a "some" line with
// its total. Another cgroupfs or procfs file put over it does not.
bool holdsPressure(int fd) {
  std::vector<char> buffer;
  std::size_t size = 0;
  if (!readCapped(fd, buffer, kKernelFileCap, size)) return false;
  PressureTotals totals;
  parsePressure(&buffer[0], &buffer[0] + size, totals);
  return totals.hasSome;
}

long long nowMillis() {
  return static_cast<long long>(monotonicNanoseconds() / 1000000);
}

// On every way out of the wait, the trigger's descriptor goes to the
// closer rather than being closed on the waiter's way back.
class HandOver {
 public:
  HandOver(Descriptor& trigger, TriggerCloser* closer)
      : trigger_(trigger), closer_(closer) {}
  ~HandOver() {
    if (closer_ != NULL) closer_->hand(trigger_.release());
  }

 private:
  HandOver(const HandOver&);
  HandOver& operator=(const HandOver&);
  Descriptor& trigger_;
  TriggerCloser* closer_;
};

}  // namespace

TriggerResult waitForPressureTrigger(const std::string& path,
                                     unsigned long long stallMicros,
                                     unsigned long long windowMicros,
                                     unsigned int timeoutMillis, int wakeFd,
                                     bool (*stopped)(void*), void* context,
                                     TriggerCloser* closer) {
  if (path.empty()) return TriggerUnavailable;
  // Each waiter its own descriptor: the kernel keeps one trigger per open
  // file, and destroys it at the close. Written only to a regular file of
  // cgroupfs or procfs (cgroupfs alone through another process's root) that
  // reads as a pressure file: the trigger's text goes nowhere else.
  Descriptor trigger(openKernelFile(path, O_RDWR, KernelFileSystem));
  if (trigger.get() < 0) {
    return errno == EMFILE || errno == ENFILE ? TriggerNoDescriptors
                                              : TriggerUnavailable;
  }
  if (!holdsPressure(trigger.get())) return TriggerUnavailable;
  HandOver handOver(trigger, closer);
  char text[64];
  const int length = std::snprintf(text, sizeof text, "some %llu %llu",
                                   stallMicros, windowMicros);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
    return TriggerUnavailable;
  }
  // With its terminating zero, as the kernel's documentation writes it.
  ssize_t written;
  do {
    written =
        ::write(trigger.get(), text, static_cast<std::size_t>(length) + 1);
  } while (written < 0 && errno == EINTR);
  if (written < 0) return TriggerUnavailable;

  const long long deadline = nowMillis() + timeoutMillis;
  // Without a wake descriptor the wait goes in slices, so that a stop is
  // seen within one of them.
  const long long slice = wakeFd >= 0 ? -1 : 50;
  for (;;) {
    if (stopped != NULL && stopped(context)) return TriggerWoken;
    struct pollfd fds[2];
    fds[0].fd = trigger.get();
    fds[0].events = POLLPRI;
    fds[0].revents = 0;
    fds[1].fd = wakeFd;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    const long long left = deadline - nowMillis();
    if (left <= 0) return TriggerTimedOut;
    long long wait = left;
    if (slice > 0 && slice < wait) wait = slice;
    if (wait > 1000000000LL) wait = 1000000000LL;  // poll takes an int
    const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(wait));
    if (n < 0) {
      if (errno == EINTR) continue;
      return TriggerUnavailable;
    }
    if (fds[0].revents & POLLERR) return TriggerUnavailable;
    if (fds[0].revents & POLLPRI) return TriggerFired;
    if (wakeFd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
      return TriggerWoken;
    }
  }
}

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeSignal::signal() {
  if (fd_.get() < 0) return;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_.get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void WakeSignal::clear() {
  if (fd_.get() < 0) return;
  uint64_t value;
  ssize_t n;
  do {
    n = ::read(fd_.get(), &value, sizeof value);
  } while (n < 0 && errno == EINTR);
}

}  // namespace utilization_monitor_detail
