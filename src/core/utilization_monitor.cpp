// utilization_monitor.cpp: the worker, the /proc/stat reader and the
// utilization arithmetic behind UtilizationMonitor.

#include "utilization_monitor.hpp"

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <ios>
#include <memory>
#include <new>
#include <stdexcept>

#include "container_state.hpp"
#include "container_figures.hpp"
#include "counter_parser.hpp"
#include "stat_snapshot.hpp"

namespace {

const boost::memory_order kOrder = boost::memory_order_seq_cst;
const int kCountersPerRow = 10;

// The row sums, here where calculateUsage can inline them: the exported
// getters can be interposed, so each call of one goes through the PLT.
// Guest and guest_nice (columns 8 and 9) are already inside user and nice,
// so the sums stop at steal (column 7).
inline unsigned long long runningOf(const unsigned long long* row) {
  return row[0] + row[1];
}

inline unsigned long long ioWaitOf(const unsigned long long* row) {
  return row[4];
}

inline unsigned long long idleOf(const unsigned long long* row) {
  return row[3];
}

inline unsigned long long totalOf(const unsigned long long* row) {
  return row[0] + row[1] + row[2] + row[3] + row[4] + row[5] + row[6] + row[7];
}

inline unsigned long long busyOf(const unsigned long long* row) {
  return row[0] + row[1] + row[2] + row[4] + row[5] + row[6] + row[7];
}

}  // namespace

UtilizationMonitor::UtilizationMonitor(unsigned int intervalSeconds,
                                       double maxMeanWeight,
                                       double historyWeight)
    : UtilizationMonitor(intervalSeconds, maxMeanWeight, historyWeight,
                         HostScope) {}

UtilizationMonitor::UtilizationMonitor(unsigned int intervalSeconds,
                                       double maxMeanWeight,
                                       double historyWeight, Scope scope)
    : UtilizationMonitor(intervalSeconds, maxMeanWeight, historyWeight, scope,
                         0) {}

UtilizationMonitor::UtilizationMonitor(unsigned int intervalSeconds,
                                       double maxMeanWeight,
                                       double historyWeight, Scope scope,
                                       int targetPid)
    : stopRequested(false),
      running(false),
      intervalSeconds(intervalSeconds),
      worker(),
      prevStats(NULL),
      currStats(NULL),
      cpuCount(0),
      perCpuMeans(NULL),
      meanCount(0),
      maxMeanWeight(maxMeanWeight),
      historyWeight(historyWeight),
      ewmaUtilization(0.0),
      ewmaRawUtilization(0.0),
      ewmaInitialized(false),
      dataMutex(),
      ewmaSampleCount(0),
      wakeMutex(),
      stopWake(),
      sampleWake(),
      container(NULL) {
  if (targetPid < 0) {
    throw std::invalid_argument("UtilizationMonitor: negative target pid");
  }
  container = new ContainerState(scope, targetPid);
  ContainerState::enlist(this);
}

UtilizationMonitor::~UtilizationMonitor() {
  // Off the fork list first: a fork from here on copies a monitor that no
  // thread of the child will use.
  ContainerState::delist(this);
  stop();
  // Only a worker that could not be joined is still there; it owns the
  // tables, so they are left to it rather than freed under it.
  if (worker.joinable()) return;
  freeMatrix(prevStats, cpuCount);
  freeMatrix(currStats, cpuCount);
  freeDoubleArray(perCpuMeans);
  delete container;
}

void UtilizationMonitor::start() {
  if (running.load(kOrder)) return;
  stopRequested.store(false, kOrder);
  running.store(true, kOrder);
  try {
    // A worker that ended on its own has at most the release of wakeMutex
    // left to do: join it rather than let it touch a monitor that may be
    // destroyed before it is done.
    if (worker.joinable()) {
      boost::this_thread::disable_interruption noInterruption;
      worker.join();
    }
    // This run's pressure waiters wait anew; the worker tells them where.
    container->load.stopSignal.clear();
    {
      boost::lock_guard<boost::mutex> lock(dataMutex);
      container->load.pathKnown = false;
    }
    boost::thread fresh(boost::bind(&UtilizationMonitor::monitorLoop, this));
    worker = boost::move(fresh);
  } catch (...) {
    // No worker exists, so none may be reported; a later start() retries.
    // Waiters that saw running set must learn it is not.
    finishRun();
    throw;
  }
}

void UtilizationMonitor::stop() {
  stopRequested.store(true, kOrder);
  container->load.stopSignal.signal();
  // join() is an interruption point: a caller with an interruption pending
  // would leave before the worker has ended, and a destructor would then
  // free what the worker still reads. The request stays pending for the
  // caller's next interruption point.
  boost::this_thread::disable_interruption noInterruption;
  try {
    // Under the lock, so that a worker that has just seen the flag clear
    // is already waiting when the notification comes.
    boost::lock_guard<boost::mutex> lock(wakeMutex);
    stopWake.notify_all();
  } catch (...) {
    // No wake-up: the worker sees the flag within its current second.
  }
  try {
    if (worker.joinable()) worker.join();
  } catch (...) {
    // Only a join from the worker itself ends up here. That worker still
    // runs, so running and the thread object stay as they are and the
    // destructor knows to leave the tables alone.
    return;
  }
  running.store(false, kOrder);
}

bool UtilizationMonitor::isRunning() const { return running.load(kOrder); }

double UtilizationMonitor::getEwmaUtilization() const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  return ewmaUtilization;
}

double UtilizationMonitor::getEwmaRawUtilization() const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  return ewmaRawUtilization;
}

bool UtilizationMonitor::hasEwmaUtilization() const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  return ewmaInitialized;
}

void UtilizationMonitor::getEwmaFigures(double& smoothed, double& raw) const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  smoothed = ewmaUtilization;
  raw = ewmaRawUtilization;
}

unsigned long long UtilizationMonitor::getEwmaSampleCount() const {
  boost::lock_guard<boost::mutex> lock(dataMutex);
  return ewmaSampleCount;
}

bool UtilizationMonitor::waitForNewSample(unsigned long long seenCount,
                                          unsigned int timeoutMillis) {
  const boost::chrono::steady_clock::time_point deadline =
      boost::chrono::steady_clock::now() +
      boost::chrono::milliseconds(timeoutMillis);
  // The publisher takes wakeMutex after counting, so a count read here
  // under it cannot be overtaken by a notification this wait misses.
  boost::unique_lock<boost::mutex> lock(wakeMutex);
  for (;;) {
    if (getEwmaSampleCount() > seenCount) return true;
    if (!running.load(kOrder)) return false;
    if (sampleWake.wait_until(lock, deadline) == boost::cv_status::timeout) {
      return getEwmaSampleCount() > seenCount;
    }
  }
}

unsigned int UtilizationMonitor::getIntervalSeconds() const {
  return intervalSeconds;
}

double UtilizationMonitor::getMaxMeanWeight() const { return maxMeanWeight; }

double UtilizationMonitor::getHistoryWeight() const { return historyWeight; }

bool UtilizationMonitor::waitInterval() {
  for (unsigned int k = 0; k < intervalSeconds; ++k) {
    if (stopRequested.load(kOrder)) return false;
    // stop() cuts the wait short; a stop in the last step still gets this
    // cycle's read and publication.
    waitOneStep();
  }
  return true;
}

void UtilizationMonitor::waitOneStep() {
  const boost::chrono::steady_clock::time_point deadline =
      boost::chrono::steady_clock::now() + boost::chrono::seconds(1);
  boost::unique_lock<boost::mutex> lock(wakeMutex);
  // Spurious wake-ups go back to waiting for the rest of the second.
  while (!stopRequested.load(kOrder)) {
    if (stopWake.wait_until(lock, deadline) == boost::cv_status::timeout) {
      return;
    }
  }
}

void UtilizationMonitor::finishRun() {
  container->load.stopSignal.signal();
  try {
    boost::lock_guard<boost::mutex> lock(wakeMutex);
    running.store(false, kOrder);
    sampleWake.notify_all();
  } catch (...) {
    // Waiters still see running turn false at their timeout.
    running.store(false, kOrder);
  }
}

void UtilizationMonitor::monitorLoop() {
  // Nothing may escape: an exception leaving a boost::thread terminates the
  // host process. Allocation failures skip one cycle; anything else (a lock
  // error) ends the worker.
  if (container->scope == ContainerScope) {
    runContainerScope();
    return;
  }
  int currentCount = 0;
  try {
    try {
      if (!readPerCpuStats(prevStats, cpuCount)) {
        finishRun();
        return;
      }
      ensureMeanStorage(cpuCount);
      beginPressureRun("/proc/pressure/cpu");
    } catch (const std::bad_alloc&) {
      finishRun();
      return;
    }
    unsigned long long sampleNumber = 0;

    while (!stopRequested.load(kOrder)) {
      try {
        if (!waitInterval()) {
          finishRun();
          return;
        }

        currentCount = 0;
        if (!readPerCpuStats(currStats, currentCount)) continue;

        // Rows are paired by position: a CPU that went offline shifts the
        // pairing of the rows behind it for one cycle.
        const int n = std::min(cpuCount, currentCount);
        std::unique_ptr<CpuUsageResult[]> records(new CpuUsageResult[n]);
        // The mean storage is the cycle's last allocation, so that a cycle
        // skipped for want of memory leaves the means as they were.
        if (perCpuMeans == NULL || meanCount != n) {
          ensureMeanStorage(n);
          // Fresh zeros: count the means from this sample, or each would be
          // divided by samples it never saw.
          sampleNumber = 0;
        }

        for (int i = 0; i < n; ++i) {
          records[i] = calculateUsage(prevStats[i], currStats[i], i);
        }
        ++sampleNumber;
        updatePerCpuMeans(records.get(), n, sampleNumber);
        utilization_monitor_detail::CpuTimeTally& tally = container->load.tally;
        tally.clear();
        for (int i = 0; i < currentCount; ++i) tally.addCurrent(currStats[i]);
        for (int i = 0; i < n; ++i) tally.addDelta(prevStats[i], currStats[i]);
        container->load.measure(records.get(), n, NULL);
        container->load.measureCpuTime();
        publishHostCycle(records.get(), n);
      } catch (const std::bad_alloc&) {
        // Skip this cycle as a failed read would be: keep the previous
        // snapshot and try again after a full wait.
        freeMatrix(currStats, currentCount);
        currStats = NULL;
        continue;
      }

      freeMatrix(prevStats, cpuCount);
      prevStats = currStats;
      cpuCount = currentCount;
      currStats = NULL;
      container->load.rotate();
    }
  } catch (...) {
    freeMatrix(currStats, currentCount);
    currStats = NULL;
  }
  finishRun();
}

bool UtilizationMonitor::readPerCpuStats(unsigned long long**& table,
                                         int& count) {
  return readPerCpuStats(table, count, "/proc/stat");
}

bool UtilizationMonitor::readPerCpuStats(unsigned long long**& table,
                                         int& count, const char* path) {
  return readRows(table, count, NULL, path);
}

bool UtilizationMonitor::readNumberedPerCpuStats(unsigned long long**& table,
                                                 int& count,
                                                 std::vector<int>& cpuNumbers,
                                                 const char* path) {
  std::vector<int> numbers;
  if (!readRows(table, count, &numbers, path)) return false;
  cpuNumbers.swap(numbers);
  return true;
}

bool UtilizationMonitor::readRows(unsigned long long**& table, int& count,
                                  std::vector<int>* numbers, const char* path) {
  using utilization_monitor_detail::CounterStream;
  using utilization_monitor_detail::StatSnapshot;

  // Both passes run over one copy of the file: a pipe reads as a file does,
  // and the rows come from one consistent moment of the kernel's counters.
  StatSnapshot snapshot;
  if (!snapshot.load(path)) return false;
  const char* const begin = snapshot.begin();
  const char* const end = snapshot.end();

  const int lines = utilization_monitor_detail::countPerCpuLines(begin, end);
  if (lines == 0) return false;

  // Sized before the table so that a failure here keeps nothing.
  if (numbers != NULL) numbers->assign(static_cast<std::size_t>(lines), -1);
  unsigned long long** fresh = allocateMatrix(lines);
  try {
    // One stream for the whole read, reset per line over the line's own
    // characters.
    CounterStream fields;
    // The parsing pass starts over at the top. Should it find fewer lines
    // than were counted, the remaining rows stay zero; more, and it stops
    // at the count.
    const char* at = begin;
    const char* line;
    const char* lineEnd;
    int row = 0;
    while (row < lines &&
           utilization_monitor_detail::nextLine(at, end, line, lineEnd)) {
      if (!utilization_monitor_detail::isPerCpuLine(line, lineEnd)) continue;
      const char* const label =
          utilization_monitor_detail::labelEnd(line, lineEnd);
      if (numbers != NULL) {
        (*numbers)[static_cast<std::size_t>(row)] =
            utilization_monitor_detail::cpuNumberOf(line, label);
      }
      fields.reset(label, lineEnd);
      unsigned long long* counters = fresh[row];
      for (int i = 0; i < kCountersPerRow; ++i) fields >> counters[i];
      // Too few numbers, a non-number or a value past 64 bits all set
      // failbit; text after the tenth number is ignored.
      if (fields.fail()) {
        freeMatrix(fresh, lines);
        return false;
      }
      ++row;
    }
  } catch (const std::ios_base::failure&) {
    freeMatrix(fresh, lines);
    return false;
  } catch (...) {
    freeMatrix(fresh, lines);
    throw;
  }

  freeMatrix(table, count);
  table = fresh;
  count = lines;
  return true;
}

unsigned long long** UtilizationMonitor::allocateMatrix(int count) {
  unsigned long long** table = new unsigned long long*[count];
  std::fill(table, table + count, static_cast<unsigned long long*>(NULL));
  try {
    for (int i = 0; i < count; ++i) {
      table[i] = new unsigned long long[kCountersPerRow]();
    }
  } catch (...) {
    freeMatrix(table, count);
    throw;
  }
  return table;
}

void UtilizationMonitor::freeMatrix(unsigned long long** table, int count) {
  if (table == NULL) return;
  for (int i = 0; i < count; ++i) delete[] table[i];
  delete[] table;
}

unsigned long long UtilizationMonitor::getRunningTime(
    unsigned long long* row) const {
  return runningOf(row);
}

unsigned long long UtilizationMonitor::getIoWaitTime(
    unsigned long long* row) const {
  return ioWaitOf(row);
}

unsigned long long UtilizationMonitor::getIdleTime(
    unsigned long long* row) const {
  return idleOf(row);
}

unsigned long long UtilizationMonitor::getTotalTime(
    unsigned long long* row) const {
  return totalOf(row);
}

unsigned long long UtilizationMonitor::getBusyTime(
    unsigned long long* row) const {
  return busyOf(row);
}

UtilizationMonitor::CpuUsageResult UtilizationMonitor::calculateUsage(
    unsigned long long* prevRow, unsigned long long* currRow, int cpuIndex) {
  // iowait may decrease and idle restarts when a CPU comes back online: a
  // counter that went backwards advanced by nothing.
  unsigned long long delta[kCountersPerRow];
  for (int i = 0; i < kCountersPerRow; ++i) {
    delta[i] = currRow[i] >= prevRow[i] ? currRow[i] - prevRow[i] : 0;
  }

  CpuUsageResult result;
  result.cpuIndex = cpuIndex;
  result.runningTicks = runningOf(delta);
  result.ioWaitTicks = ioWaitOf(delta);
  result.idleTicks = idleOf(delta);
  result.totalTicks = totalOf(delta);
  const unsigned long long busyTicks = busyOf(delta);
  result.runningPercent = 0.0;
  result.ioWaitPercent = 0.0;
  result.idlePercent = 0.0;
  result.busyPercent = 0.0;
  result.meanBusyPercent = 0.0;
  if (result.totalTicks == 0) return result;

  const double total = static_cast<double>(result.totalTicks);
  result.runningPercent =
      (100.0 * static_cast<double>(result.runningTicks)) / total;
  result.ioWaitPercent =
      (100.0 * static_cast<double>(result.ioWaitTicks)) / total;
  result.idlePercent = (100.0 * static_cast<double>(result.idleTicks)) / total;
  result.busyPercent = (100.0 * static_cast<double>(busyTicks)) / total;
  return result;
}

void UtilizationMonitor::updatePerCpuMeans(CpuUsageResult* records, int n,
                                           unsigned long long sampleNumber) {
  for (int i = 0; i < n; ++i) {
    if (sampleNumber == 1) {
      perCpuMeans[i] = records[i].busyPercent;
    } else {
      const double before = static_cast<double>(sampleNumber - 1);
      perCpuMeans[i] = (records[i].busyPercent + before * perCpuMeans[i]) /
                       static_cast<double>(sampleNumber);
    }
    records[i].meanBusyPercent = perCpuMeans[i];
  }
}

double UtilizationMonitor::computeTotalUtilizationEwma(CpuUsageResult* records,
                                                       int n, bool returnRaw) {
  if (n == 0) return 0.0;
  const double blended =
      utilization_monitor_detail::blendOf(records, n, maxMeanWeight);

  double result;
  {
    boost::lock_guard<boost::mutex> lock(dataMutex);
    foldIntoEwma(blended);
    result = returnRaw ? ewmaRawUtilization : ewmaUtilization;
  }
  // After dataMutex is released: waiters take wakeMutex first.
  boost::lock_guard<boost::mutex> lock(wakeMutex);
  sampleWake.notify_all();
  return result;
}

void UtilizationMonitor::publishHostCycle(CpuUsageResult* records, int n) {
  // computeTotalUtilizationEwma's fold, with the load figures published in
  // the same hold of the lock.
  const bool hasBlend = n > 0;
  const double blended =
      hasBlend ? utilization_monitor_detail::blendOf(records, n, maxMeanWeight)
               : 0.0;
  {
    boost::lock_guard<boost::mutex> lock(dataMutex);
    if (hasBlend) foldIntoEwma(blended);
    container->load.publish();
  }
  if (!hasBlend) return;
  boost::lock_guard<boost::mutex> lock(wakeMutex);
  sampleWake.notify_all();
}

void UtilizationMonitor::foldIntoEwma(double blended) {
  if (!ewmaInitialized) {
    ewmaUtilization = blended;
    ewmaRawUtilization = blended;
    ewmaInitialized = true;
  } else {
    ewmaRawUtilization = blended;
    ewmaUtilization = (1.0 - historyWeight) * ewmaRawUtilization +
                      historyWeight * ewmaUtilization;
  }
  ++ewmaSampleCount;
}

double* UtilizationMonitor::allocateDoubleArray(int n) {
  return new double[n]();
}

void UtilizationMonitor::freeDoubleArray(double* p) { delete[] p; }

void UtilizationMonitor::ensureMeanStorage(int n) {
  if (perCpuMeans != NULL && meanCount == n) return;
  // Allocate before releasing, so that a failed allocation keeps the old
  // means rather than a dangling pointer.
  double* fresh = allocateDoubleArray(n);
  freeDoubleArray(perCpuMeans);
  perCpuMeans = fresh;
  meanCount = n;
}
