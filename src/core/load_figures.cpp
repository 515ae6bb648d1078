// load_figures.cpp: the load figures and kernel counters of each cycle, in
// both scopes, their getters, and the pressure wait.

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <stdexcept>
#include <unistd.h>

#include "container_state.hpp"
#include "load_state.hpp"

namespace utilization_monitor_detail {

namespace {

const double kMicrosPerSecond = 1e6;
const double kNanosPerSecond = 1e9;

void clear(UtilizationMonitor::LoadFigures& f) {
  f.hasSample = f.hasPressureSome = f.hasPressureFull = false;
  f.averageBusyPercent = f.leastBusyPercent = f.highestMeanPercent =
      f.pressureSomePercent = f.pressureFullPercent = 0.0;
}

void clear(UtilizationMonitor::KernelCounters& k) {
  k.hasPressureSome = k.hasPressureFull = k.hasCgroupUsage = k.hasThrottled =
      false;
  k.pressureSomeSeconds = k.pressureFullSeconds = k.cgroupUsageSeconds =
      k.throttledSeconds = 0.0;
  k.periods = k.throttledPeriods = 0;
}

void clear(UtilizationMonitor::CauseFigures& c) {
  c.hasSample = c.hasStealShare = c.hasWaitShare = false;
  c.cause = UtilizationMonitor::CauseUnknown;
  c.stealPercent = c.waitPercent = c.busySeconds = c.stealSeconds = 0.0;
  c.waitSource = UtilizationMonitor::WaitSourceNone;
  c.cpusInScope = 0;
}

void clear(PressureReading& r) {
  r.totals.hasSome = r.totals.hasFull = false;
  r.totals.someMicros = r.totals.fullMicros = 0;
  r.monotonicNanoseconds = 0;
}

}  // namespace

bool cpuLoadOf(const UtilizationMonitor::CpuUsageResult* records, int n,
               double& averageBusy, double& leastBusy, double& highestMean) {
  if (n <= 0) return false;
  blendInputs(records, n, leastBusy, highestMean);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += records[i].busyPercent;
  averageBusy = sum / static_cast<double>(n);
  return true;
}

LoadState::LoadState()
    : pendingReady(false),
      ticksPerSecond(sysconf(_SC_CLK_TCK) > 0
                         ? static_cast<double>(sysconf(_SC_CLK_TCK))
                         : 100.0),
      pathKnown(false) {
  clear(prevPressure);
  clear(currPressure);
  clear(pendingFigures);
  clear(pendingCounters);
  clear(pendingCause);
  clear(figures);
  clear(counters);
  clear(cause);
  thresholds = UtilizationMonitor::defaultCauseThresholds();
}

void LoadState::beginRun(const std::string& path) {
  pendingReady = false;
  hold.reset();
  clear(currPressure);
  pressure.open(path);
  pressure.read(prevPressure);
}

void LoadState::measure(const UtilizationMonitor::CpuUsageResult* records,
                        int n, const CgroupSample* cgroup) {
  UtilizationMonitor::LoadFigures& f = pendingFigures;
  UtilizationMonitor::KernelCounters& k = pendingCounters;
  clear(f);
  clear(k);
  f.hasSample = cpuLoadOf(records, n, f.averageBusyPercent, f.leastBusyPercent,
                          f.highestMeanPercent);

  pressure.read(currPressure);
  const PressureTotals& prev = prevPressure.totals;
  const PressureTotals& curr = currPressure.totals;
  f.hasPressureSome =
      pressurePercent(prev.hasSome, prev.someMicros, curr.hasSome,
                      curr.someMicros, prevPressure.monotonicNanoseconds,
                      currPressure.monotonicNanoseconds, f.pressureSomePercent);
  k.hasPressureSome = curr.hasSome;
  k.pressureSomeSeconds =
      static_cast<double>(curr.someMicros) / kMicrosPerSecond;

  // The host's "full" line for CPU carries no meaning; a cgroup's does.
  if (cgroup != NULL) {
    f.hasPressureFull = pressurePercent(
        prev.hasFull, prev.fullMicros, curr.hasFull, curr.fullMicros,
        prevPressure.monotonicNanoseconds, currPressure.monotonicNanoseconds,
        f.pressureFullPercent);
    k.hasPressureFull = curr.hasFull;
    k.pressureFullSeconds =
        static_cast<double>(curr.fullMicros) / kMicrosPerSecond;
    k.hasCgroupUsage = cgroup->hasUsage;
    k.cgroupUsageSeconds =
        static_cast<double>(cgroup->usageNanoseconds) / kNanosPerSecond;
    k.hasThrottled = cgroup->hasThrottling && cgroup->hasThrottledTime;
    if (k.hasThrottled) {
      k.throttledSeconds =
          static_cast<double>(cgroup->throttledNanoseconds) / kNanosPerSecond;
      k.periods = cgroup->nrPeriods;
      k.throttledPeriods = cgroup->nrThrottled;
    }
  }
  if (!f.hasPressureSome) f.pressureSomePercent = 0.0;
  if (!f.hasPressureFull) f.pressureFullPercent = 0.0;

  // The cause's inputs as host scope has them; container scope replaces
  // the wait share, the use and the throttling with its own.
  UtilizationMonitor::CauseFigures& c = pendingCause;
  clear(c);
  c.hasSample = f.hasSample;
  CauseInputs& in = pendingInputs;
  in.hasSample = f.hasSample;
  in.hasSteal = false;
  in.stealPercent = 0.0;
  in.limitKnown = true;
  in.quotaBinds = false;
  in.hasThrottled = false;
  in.throttledPercent = 0.0;
  in.hasUsage = f.hasSample;
  in.usagePercent = f.averageBusyPercent;
  measureWait(f.hasPressureSome, f.pressureSomePercent,
              UtilizationMonitor::WaitSourcePressure);
  if (!k.hasPressureSome) k.pressureSomeSeconds = 0.0;
  if (!k.hasPressureFull) k.pressureFullSeconds = 0.0;
  if (!k.hasCgroupUsage) k.cgroupUsageSeconds = 0.0;
  pendingReady = true;
}

void LoadState::measureCpuTime() {
  UtilizationMonitor::CauseFigures& c = pendingCause;
  // As the busy share, 0 when no tick passed (an interval of 0).
  c.hasStealShare = tally.paired > 0;
  c.stealPercent = tally.totalTicks > 0
                       ? 100.0 * static_cast<double>(tally.stealTicks) /
                             static_cast<double>(tally.totalTicks)
                       : 0.0;
  c.busySeconds = static_cast<double>(tally.busyTotal) / ticksPerSecond;
  c.stealSeconds = static_cast<double>(tally.stealTotal) / ticksPerSecond;
  c.cpusInScope = tally.cpus;
  pendingInputs.hasSteal = c.hasStealShare;
  pendingInputs.stealPercent = c.stealPercent;
}

void LoadState::measureWait(bool has, double percent,
                            UtilizationMonitor::WaitSource source) {
  UtilizationMonitor::CauseFigures& c = pendingCause;
  c.hasWaitShare = has;
  c.waitPercent = has ? percent : 0.0;
  c.waitSource = has ? source : UtilizationMonitor::WaitSourceNone;
  pendingInputs.hasWait = has;
  pendingInputs.waitPercent = c.waitPercent;
}

void LoadState::reopen(const std::string& path) {
  pressure.open(path);
  // Totals of another cgroup's file are no start for this one's.
  clear(prevPressure);
}

void LoadState::withdraw() {
  clear(figures);
  clear(counters);
  pendingReady = false;
}

void LoadState::publish() {
  if (!pendingReady) return;
  figures = pendingFigures;
  counters = pendingCounters;
  cause = pendingCause;
  cause.cause =
      hold.next(decideCause(pendingInputs, thresholds), thresholds.holdSamples);
  pendingReady = false;
}

}  // namespace utilization_monitor_detail

namespace {

struct RunFlags {
  const boost::atomic<bool>* stopRequested;
  const boost::atomic<bool>* running;
};

bool stopSeen(void* context) {
  const RunFlags* flags = static_cast<const RunFlags*>(context);
  return flags->stopRequested->load() || !flags->running->load();
}

}  // namespace

void UtilizationMonitor::beginPressureRun(const std::string& path) {
  utilization_monitor_detail::LoadState& load = container->load;
  // Built outside the lock, swapped in under it.
  std::string published(path);
  load.beginRun(path);
  {
    boost::lock_guard<boost::mutex> lock(dataMutex);
    load.pressurePath.swap(published);
    load.pathKnown = true;
  }
  boost::lock_guard<boost::mutex> lock(wakeMutex);
  sampleWake.notify_all();
}

UtilizationMonitor::LoadFigures UtilizationMonitor::getLoadFigures() const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  return container->load.figures;
}

UtilizationMonitor::KernelCounters UtilizationMonitor::getKernelCounters()
    const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  return container->load.counters;
}

UtilizationMonitor::PressureWait UtilizationMonitor::waitForCpuPressure(
    unsigned int stallMillis, unsigned int windowMillis,
    unsigned int timeoutMillis) {
  using namespace utilization_monitor_detail;
  // Checked before anything is written: the kernel keeps both figures as
  // 32-bit microseconds, and a stall of 4,294,968 ms would arm as 704 us.
  if (!triggerArgumentsValid(stallMillis, windowMillis)) {
    return PressureUnavailable;
  }
  const boost::chrono::steady_clock::time_point start =
      boost::chrono::steady_clock::now();
  const boost::chrono::steady_clock::time_point deadline =
      start + boost::chrono::milliseconds(timeoutMillis);
  LoadState& load = container->load;
  std::string path;
  {
    // A worker just started may not have found its pressure file yet:
    // wait for it as for a sample, within the timeout.
    boost::unique_lock<boost::mutex> lock(wakeMutex);
    for (;;) {
      if (!running.load() || stopRequested.load()) return PressureTimedOut;
      {
        boost::lock_guard<boost::mutex> data(dataMutex);
        if (load.pathKnown) {
          path = load.pressurePath;
          break;
        }
      }
      if (sampleWake.wait_until(lock, deadline) == boost::cv_status::timeout) {
        return PressureTimedOut;
      }
    }
  }
  const boost::chrono::steady_clock::duration spent =
      boost::chrono::steady_clock::now() - start;
  const long long spentMillis =
      boost::chrono::duration_cast<boost::chrono::milliseconds>(spent).count();
  const unsigned int left =
      spentMillis >= static_cast<long long>(timeoutMillis)
          ? 0
          : timeoutMillis - static_cast<unsigned int>(spentMillis);
  RunFlags flags = {&stopRequested, &running};
  switch (waitForPressureTrigger(path, 1000ULL * stallMillis,
                                 1000ULL * windowMillis, left,
                                 load.stopSignal.fd(), stopSeen, &flags,
                                 &load.closer)) {
    case TriggerFired:
      return PressureReached;
    case TriggerUnavailable:
      return PressureUnavailable;
    case TriggerNoDescriptors:
      return PressureNoDescriptors;
    case TriggerTimedOut:
    case TriggerWoken:
      break;
  }
  return PressureTimedOut;
}

UtilizationMonitor::CauseThresholds
UtilizationMonitor::defaultCauseThresholds() {
  CauseThresholds t;
  t.stealPercent = 10.0;
  t.throttledPercent = 20.0;
  t.throttledUsagePercent = 10.0;
  t.waitPercent = 20.0;
  t.busyPercent = 80.0;
  t.holdSamples = 2;
  return t;
}

void UtilizationMonitor::setCauseThresholds(
    const CauseThresholds& thresholds) {
  if (!utilization_monitor_detail::validThresholds(thresholds)) {
    throw std::invalid_argument(
        "UtilizationMonitor: a cause threshold is NaN or negative, or the "
        "hold is 0");
  }
  boost::lock_guard<boost::mutex> lock(dataMutex);
  container->load.thresholds = thresholds;
}

UtilizationMonitor::CauseThresholds UtilizationMonitor::getCauseThresholds()
    const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  return container->load.thresholds;
}

UtilizationMonitor::CauseFigures UtilizationMonitor::getCauseFigures() const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  return container->load.cause;
}

void UtilizationMonitor::getSampleFigures(LoadFigures& load,
                                          ContainerFigures& containerFigures,
                                          CauseFigures& cause) const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  load = container->load.figures;
  containerFigures = container->published;
  cause = container->load.cause;
}

const char* UtilizationMonitor::causeName(LoadCause cause) {
  switch (cause) {
    case CauseIdle:
      return "idle";
    case CauseBusy:
      return "busy";
    case CauseThrottled:
      return "throttled";
    case CauseContended:
      return "contended";
    case CauseStolen:
      return "stolen";
    case CauseUnknown:
      break;
  }
  return "unknown";
}

const char* UtilizationMonitor::waitSourceName(WaitSource source) {
  switch (source) {
    case WaitSourcePressure:
      return "pressure";
    case WaitSourceRunDelay:
      return "run_delay";
    case WaitSourceNone:
      break;
  }
  return "";
}
