// Faults on the worker thread and in start(): an allocation that fails at
// each site of a read and of a cycle in turn, a lock error, and a thread that
// cannot be created. The host process must survive each, with nothing leaked.

#include <dlfcn.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "proc_stat_stage.hpp"
#include "utilization_monitor.hpp"

namespace {

// The worker is the only other thread these tests run. The main thread's id
// is the process id: this needs no static initialiser, which allocations made
// by other files' initialisers would otherwise reach before it ran.
bool onWorker() { return ::syscall(SYS_gettid) != ::getpid(); }

// Allocation failure: the armed-th allocation on the worker throws.
std::atomic<long> allocationsUntilFailure(0);
std::atomic<bool> allocationFailed(false);
// Blocks from operator new still live, to tell a leak from a cache.
std::atomic<long> liveAllocations(0);

// Lock failure: the next lock of this mutex on the worker fails.
std::atomic<pthread_mutex_t*> failingMutex(nullptr);
std::atomic<bool> lockFailed(false);
// Set while the main thread calls a getter, to learn the monitor's mutex.
std::atomic<bool> recordingLock(false);
std::atomic<pthread_mutex_t*> recordedMutex(nullptr);

void armAllocationFailure(long nth) {
  allocationFailed = false;
  allocationsUntilFailure = nth;
}

void disarmAllocationFailure() { allocationsUntilFailure = 0; }

}  // namespace

void* operator new(std::size_t size) {
  if (onWorker() && allocationsUntilFailure.load() > 0 &&
      allocationsUntilFailure.fetch_sub(1) == 1) {
    allocationFailed = true;
    throw std::bad_alloc();
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  ++liveAllocations;
  return p;
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  --liveAllocations;
  std::free(p);
}

void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  typedef int (*LockFunction)(pthread_mutex_t*);
  static const LockFunction realLock =
      reinterpret_cast<LockFunction>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (recordingLock.load() && !onWorker()) recordedMutex = mutex;
  pthread_mutex_t* target = failingMutex.load();
  if (target == mutex && onWorker() &&
      failingMutex.compare_exchange_strong(target, nullptr)) {
    lockFailed = true;
    return EINVAL;
  }
  return realLock(mutex);
}

namespace {

using stage::Counters;
using stage::eventually;
using stage::ProcStat;
using stage::startOn;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROC_STAT_STAGE();
    // The first formatted read fills the standard library's per-locale
    // caches for good; fill them here, before anything is counted.
    UtilizationMonitor warmUp(1, 0.5, 0.5);
    unsigned long long** table = nullptr;
    int count = 0;
    warmUp.readPerCpuStats(table, count, "/proc/stat");
    warmUp.freeMatrix(table, count);
  }
  void TearDown() override {
    disarmAllocationFailure();
    failingMutex = nullptr;
  }
};

// Far more allocations than one read and one cycle make on a few CPUs.
const long kMaxSites = 400;

TEST_F(FaultTest, AllocationFailureInFirstReadEndsWorker) {
  ProcStat proc;
  Counters cpus(2);
  const std::string first = cpus.text();
  long site = 1;
  for (; site <= kMaxSites; ++site) {
    SCOPED_TRACE("allocation " + std::to_string(site));
    const int handle = proc.show(first);
    const long liveBefore = liveAllocations.load();
    {
      UtilizationMonitor monitor(1, 0.5, 0.5);
      armAllocationFailure(site);
      monitor.start();
      // Either the fault ends the worker, or the first read and its set-up
      // needed fewer allocations and the worker reaches its sleep.
      ASSERT_TRUE(eventually([&] {
        return !monitor.isRunning() ||
               (proc.readsOf(handle) == 1 && stage::otherThreadSleeps());
      }));
      disarmAllocationFailure();
      if (!allocationFailed) break;
      EXPECT_TRUE(eventually([&] { return !monitor.isRunning(); }));
      EXPECT_FIGURES(monitor, 0.0, 0.0);
    }
    EXPECT_EQ(liveAllocations.load(), liveBefore);
  }
  EXPECT_GT(site, 3) << "the first read allocates a snapshot, a table and rows";
  EXPECT_LT(site, kMaxSites);
}

TEST_F(FaultTest, AllocationFailureInLaterCycleSkipsIt) {
  ProcStat proc;
  long site = 1;
  for (; site <= kMaxSites; ++site) {
    SCOPED_TRACE("allocation " + std::to_string(site));
    const long liveBefore = liveAllocations.load();
    {
      UtilizationMonitor monitor(1, 0.5, 0.5);
      Counters cpus(2);
      ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
      ASSERT_TRUE(proc.feed(cpus.step({20, 60}).text()));
      EXPECT_FIGURES(monitor, 40.0, 40.0);

      // One CPU fewer, so that the cycle also replaces the mean storage.
      armAllocationFailure(site);
      const int shrunk = proc.show(cpus.step({90, 90}).text(1));
      ASSERT_TRUE(eventually(
          [&] { return allocationFailed || proc.readsOf(shrunk) == 1; }));
      // Asleep again: the cycle is over, failed or not. A fault armed past
      // its last allocation must not land in the next one.
      ASSERT_TRUE(eventually(stage::otherThreadSleeps));
      disarmAllocationFailure();
      ASSERT_TRUE(proc.hold());
      if (!allocationFailed) {
        EXPECT_FIGURES(monitor, 0.5 * 90.0 + 0.5 * 40.0, 90.0);
        break;
      }

      // Skipped as a failed read is: the figures stand, and the next cycle
      // measures from the last accepted snapshot with the means intact.
      EXPECT_TRUE(monitor.isRunning());
      EXPECT_FIGURES(monitor, 40.0, 40.0);
      // 40% and 80% busy since the last accepted snapshot.
      ASSERT_TRUE(proc.feed(cpus.step({-10, 70}).text()));
      EXPECT_FIGURES(monitor, 47.5, 55.0);
    }
    EXPECT_EQ(liveAllocations.load(), liveBefore);
  }
  EXPECT_GT(site, 5) << "a cycle allocates a snapshot, a table, rows, records";
  EXPECT_LT(site, kMaxSites);
}

TEST_F(FaultTest, LockErrorEndsWorkerWithFiguresUnchanged) {
  ProcStat proc;
  const long liveBefore = liveAllocations.load();
  {
    UtilizationMonitor monitor(1, 0.5, 0.5);
    recordingLock = true;
    monitor.getEwmaUtilization();
    recordingLock = false;
    ASSERT_NE(recordedMutex.load(), nullptr);

    Counters cpus(1);
    ASSERT_TRUE(startOn(proc, monitor, cpus.text()));
    ASSERT_TRUE(proc.feed(cpus.step({40}).text()));
    EXPECT_FIGURES(monitor, 40.0, 40.0);

    failingMutex = recordedMutex.load();
    proc.show(cpus.step({80}).text());
    ASSERT_TRUE(eventually([&] { return !monitor.isRunning(); }));
    EXPECT_TRUE(lockFailed);
    EXPECT_FIGURES(monitor, 40.0, 40.0);
  }
  EXPECT_EQ(liveAllocations.load(), liveBefore);
}

// In a child process, where no thread can be created: clone and clone3 fail
// with EAGAIN, as they do when a process or memory limit is reached.
int startWithoutThreads() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {
      static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return 10;
  }
  UtilizationMonitor monitor(1, 0.5, 0.5);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      monitor.start();
      return 11 + attempt;  // started, or returned without trying again
    } catch (const boost::thread_resource_error&) {
    }
    if (monitor.isRunning()) return 13;
  }
  return 0;
}

TEST(StartTest, ThreadCreationFailureLeavesMonitorStartable) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(startWithoutThreads());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  switch (WEXITSTATUS(status)) {
    case 0:
      break;
    case 10:
      GTEST_SKIP() << "cannot install a seccomp filter here";
    case 11:
      FAIL() << "start() created a thread under the filter";
    case 12:
      FAIL() << "a second start() did not try again";
    case 13:
      FAIL() << "isRunning() reports a worker that does not exist";
    default:
      FAIL() << "child exited with " << WEXITSTATUS(status);
  }
}

}  // namespace
