// utilmon: prints this machine's CPU utilization, one line per sample, as
// measured by an embedded UtilizationMonitor, or serves it to Prometheus.
//
// Nothing polls. Signals are blocked before any thread exists, so every
// thread inherits the mask and only main takes them, in sigwait. A printer
// thread blocks in waitForNewSample and prints each sample; when it is done
// it wakes main with SIGUSR1. Whatever woke it, main stops the monitor
// (only main starts and stops it), which ends the printer's wait. A printer
// blocked in a write (a pipe nobody reads) is woken by SIGUSR2, which only
// it takes, and drops what it could not write.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "options.hpp"
#include "output.hpp"
#include "output_writer.hpp"
#include "target_watch.hpp"
#include "utilization_monitor.hpp"
#ifdef UTILMON_HAVE_LISTEN
#include "listener.hpp"
#endif

using namespace utilmon;

namespace {

// Far longer than any wait for a sample needs to be: stop() and a worker
// that ends wake the printer anyway, so this only bounds an idle loop when
// every reading of a run fails.
const unsigned int kWaitMillis = 60000;

// Why /proc/stat gave the monitor nothing: the system's error, or what the
// file lacks.
std::string whyProcStatUnreadable(UtilizationMonitor& monitor) {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::strerror(error);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  bool perCpu = false;
  for (size_t at = 0; at < text.size() && !perCpu;) {
    const size_t end = std::min(text.find('\n', at), text.size());
    perCpu = text.compare(at, 3, "cpu") == 0 &&
             !(end - at >= 4 && text[at + 3] == ' ');
    at = end + 1;
  }
  if (!perCpu) return "it holds no per-CPU line";
  unsigned long long** table = NULL;
  int count = 0;
  const bool readable = monitor.readPerCpuStats(table, count);
  monitor.freeMatrix(table, count);
  return readable ? "it could not be read when sampling began"
                  : "a per-CPU line does not hold ten counters";
}

void ignoreSignal(int) {}

struct Printer {
  const Options& options;
  UtilizationMonitor& monitor;
  bool print;  // false: --listen without --format
  pthread_t mainThread;
  std::atomic<bool> stopping;  // set by main before it stops the monitor,
                               // whatever woke it
  std::atomic<bool> done;      // set before the printer wakes main, so that
                               // a SIGUSR1 from elsewhere is not taken for it
  int status;                  // exit status, read by main after the join
  std::atomic<bool> finished;  // run() has returned: no more wake-ups needed

  void run() {
    // SIGUSR2 ends a write that blocks; only this thread takes it, and its
    // handler is installed without SA_RESTART so that write() returns.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR2);
    pthread_sigmask(SIG_UNBLOCK, &wake, NULL);
    loop();
    finished = true;
  }

  // Another process's cgroups are found where this process has them
  // mounted, else under that process's own mounts through /proc/PID/root;
  // a sidecar that can do neither sees the affinity mask alone.
  void warnIfCgroupsHidden() {
    UtilizationMonitor::CgroupSource limit, usage, cpuset;
    monitor.getCgroupSources(limit, usage, cpuset);
    if (usage.version != 0) return;
    char root[32];
    std::snprintf(root, sizeof root, "/proc/%d/root", options.pid);
    struct stat st;
    const bool denied =
        ::stat(root, &st) != 0 && (errno == EACCES || errno == EPERM);
    if (denied) {
      std::fprintf(stderr,
                   "utilmon: warning: --pid %d: its cgroups are not visible "
                   "here, and its own mounts cannot be reached: %s needs the "
                   "same user as the process or CAP_SYS_PTRACE; only its "
                   "affinity mask is measured\n",
                   options.pid, root);
    } else {
      std::fprintf(stderr,
                   "utilmon: warning: --pid %d: its cgroups are not visible "
                   "here nor under its own mounts; only its affinity mask is "
                   "measured (mount the cgroup hierarchy it is in, or share "
                   "the host's cgroup namespace)\n",
                   options.pid);
    }
  }

  void loop() {
    PerCpu cpus(&monitor, options.containerScope);
    if (print && options.perCpu) cpus.sample();
    unsigned long long seen = 0;
    unsigned long printed = 0;
    while (options.count == 0 || printed < options.count) {
      if (!monitor.waitForNewSample(seen, kWaitMillis)) {
        if (stopping) break;
        if (monitor.isRunning()) continue;  // readings failing mid-run
        std::fprintf(stderr, "utilmon: cannot read /proc/stat: %s; stopping\n",
                     whyProcStatUnreadable(monitor).c_str());
        status = 1;
        break;
      }
      // stop() lets a worker in its last step publish a cycle shorter than
      // the interval: not one to print.
      if (stopping) break;
      // Figures and count from the same cycle: read again if one came
      // between.
      double smoothed = 0.0, raw = 0.0;
      UtilizationMonitor::ContainerFigures container;
      UtilizationMonitor::LoadFigures load;
      UtilizationMonitor::CauseFigures cause;
      unsigned long long sample = monitor.getEwmaSampleCount();
      for (;;) {
        monitor.getEwmaFigures(smoothed, raw);
        monitor.getSampleFigures(load, container, cause);
        const unsigned long long again = monitor.getEwmaSampleCount();
        if (again == sample) break;
        sample = again;
      }
      seen = sample;
      if (printed == 0 && options.pid != 0) warnIfCgroupsHidden();
      if (print) {
        if (options.perCpu) cpus.sample();
        std::string text = printed == 0 ? formatHeader(options) : std::string();
        text += formatSample(options, smoothed, raw, cpus,
                             options.containerScope ? &container : NULL, load,
                             cause);
        const WriteResult written = writeWhole(STDOUT_FILENO, text, stopping);
        if (written == kDropped) break;
        if (written == kFailed) {
          // A closed pipe too: the HTTP server ignores SIGPIPE for the
          // whole process, so a reader that went away shows up here.
          std::fprintf(stderr, "utilmon: cannot write to standard output: %s\n",
                       std::strerror(errno));
          status = 1;
          break;
        }
      }
      ++printed;
    }
    if (!stopping) {
      done = true;
      pthread_kill(mainThread, SIGUSR1);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options options = kDefaults;
  Request request = kRunMonitor;
  try {
    options = parseCommandLine(argc, argv, &request);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "utilmon: %s\n%s", e.message.c_str(), kUsage);
    return 2;
  }
  if (request != kRunMonitor) {
    // help2man and scripts read these: a failed write must not pass for
    // a printed help.
    const std::atomic<bool> never(false);
    if (writeWhole(STDOUT_FILENO, request == kPrintHelp ? kHelp : kVersionText,
                   never) != kWritten) {
      std::fprintf(stderr, "utilmon: cannot write to standard output: %s\n",
                   std::strerror(errno));
      return 1;
    }
    return 0;
  }
#ifndef UTILMON_HAVE_LISTEN
  if (options.listen) {
    std::fprintf(stderr,
                 "utilmon: --listen: not available: this utilmon was built "
                 "without the Prometheus add-on or its HTTP server; install "
                 "prometheus-cpp-dev, libssl-dev, libyaml-cpp-dev and "
                 "libcrypt-dev (scripts/setup.sh prometheus) and build it "
                 "again\n");
    return 2;
  }
#endif
  if (options.perCpu && options.listen && !options.formatGiven) {
    std::fprintf(stderr,
                 "utilmon: warning: --per-cpu has no effect: with --listen, "
                 "samples are printed only if --format is given\n");
  }

  // --pid: the process is held from here, so that a pid reused later is
  // never taken for it.
  TargetWatch target;
  if (options.pid != 0 && !target.open(options.pid)) {
    const int error = errno;
    std::fprintf(stderr, "utilmon: --pid %d: %s\n%s", options.pid,
                 error == ESRCH ? "no such process" : std::strerror(error),
                 kUsage);
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  // Blocked here too, so that no thread but the printer ever takes it.
  sigset_t blocked = signals;
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, NULL);
  struct sigaction wake;
  std::memset(&wake, 0, sizeof wake);
  wake.sa_handler = ignoreSignal;
  sigemptyset(&wake.sa_mask);
  wake.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR
  sigaction(SIGUSR2, &wake, NULL);

  UtilizationMonitor monitor(options.interval, options.maxMeanWeight,
                             options.historyWeight,
                             options.containerScope
                                 ? UtilizationMonitor::ContainerScope
                                 : UtilizationMonitor::HostScope,
                             options.pid);
#ifdef UTILMON_HAVE_LISTEN
  // The server is a module of its own, loaded only here (listener.hpp).
  std::unique_ptr<Listener> listener;
  if (options.listen) {
    ListenRequest request;
    request.host = options.listenHost;
    request.port = options.listenPort;
    request.webConfig = options.webConfig;
    std::string error;
    int status = 1;
    listener = openListener(monitor, request, &error, &status);
    if (!listener) {
      std::fprintf(stderr, "utilmon: %s\n", error.c_str());
      return status;
    }
    std::fprintf(stderr, "utilmon: serving %s\n", listener->url().c_str());
  }
#endif

  Printer printer = {options,
                     monitor,
                     !options.listen || options.formatGiven,
                     pthread_self(),
                     {false},
                     {false},
                     0,
                     {false}};
  try {
    // The watch's SIGUSR1 waits, blocked, for the sigwait below.
    if (options.pid != 0) target.start(pthread_self());
    monitor.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "utilmon: cannot start the monitor: %s\n", e.what());
    return 1;
  }
  std::thread printing(&Printer::run, &printer);

  int signal = 0;
  do {
    sigwait(&signals, &signal);
  } while (signal == SIGUSR1 && !printer.done && !target.exited());
  printer.stopping = true;
  monitor.stop();
  target.stop();
  // A printer blocked in a write is woken until it has seen `stopping`: a
  // wake-up that comes just before the write begins is lost, so repeat it.
  while (!printer.finished) {
    pthread_kill(printing.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  printing.join();
#ifdef UTILMON_HAVE_LISTEN
  listener.reset();
#endif
  // Unless the run was over before: --count reached, a signal, an error.
  if (target.exited() && !printer.done && signal == SIGUSR1) {
    std::fprintf(stderr, "utilmon: process %d exited; stopping\n", options.pid);
    return 1;
  }
  return printer.status;
}
