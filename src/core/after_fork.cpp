// after_fork.cpp: what a child of fork() does with the monitors it
// inherits. Only the thread that called fork() exists in the child, so an
// inherited monitor has no worker: it reads not running, start() starts a
// fresh one, and stop() or destruction must not reach the parent's thread.

#include <pthread.h>

#include <new>

#include "container_state.hpp"

namespace {

// Every live monitor, for the child handler to find. A plain pthread mutex:
// it is taken in the fork handlers, where no exception may be thrown.
pthread_mutex_t listLock = PTHREAD_MUTEX_INITIALIZER;
UtilizationMonitor* listHead = NULL;
pthread_once_t handlersOnce = PTHREAD_ONCE_INIT;

}  // namespace

// The handlers are members of ContainerState, a nested class, for their
// access to the monitor's private members.
struct UtilizationMonitor::ContainerState::ForkHandlers {
  // Holds the list and every monitor's dataMutex and trigger closer across
  // fork(), so that the child's copy of the figures (and of the published
  // cgroup paths, and of the closer's queue) is not one that a thread was
  // halfway through writing. Neither lock is held while waiting for
  // anything but the closer's own ending thread, so this cannot deadlock.
  static void prepare() {
    pthread_mutex_lock(&listLock);
    for (UtilizationMonitor* m = listHead; m != NULL;
         m = m->container->forkNext) {
      pthread_mutex_lock(m->dataMutex.native_handle());
      m->container->load.closer.prepareFork();
    }
  }

  static void parent() {
    for (UtilizationMonitor* m = listHead; m != NULL;
         m = m->container->forkNext) {
      m->container->load.closer.parentAfterFork();
      pthread_mutex_unlock(m->dataMutex.native_handle());
    }
    pthread_mutex_unlock(&listLock);
  }

  static void child() {
    for (UtilizationMonitor* m = listHead; m != NULL;
         m = m->container->forkNext) {
      // The closer's thread, if any, is the parent's: the child closes its
      // own copies of what was queued.
      m->container->load.closer.childAfterFork();
      adopt(*m);
    }
    pthread_mutex_unlock(&listLock);
  }

  // The parent's worker may have been anywhere in its cycle when fork()
  // came: in a lock, in a condition wait, between freeing a table and
  // storing its successor. What it owned is therefore left alone, never
  // freed (that could free twice, or free what the allocator already
  // reuses) and never used again: a one-time leak in the child, bounded by
  // the monitors it inherits, is the sound choice. Nothing that the worker
  // owned is read here; the figures under dataMutex are whole (prepare()).
  // A monitor without a worker thread (never started, or stopped and
  // joined) owns all of its state itself and keeps it.
  static void adopt(UtilizationMonitor& m) {
    const bool hadWorker = m.worker.joinable();
    ContainerState* old = m.container;
    // The parent's thread does not exist here, and glibc hands its stack
    // (its pthread_t) to the next thread the child creates: joining or
    // detaching the handle would act on that thread. It goes where no
    // destructor ever runs.
    if (hadWorker) {
      new (&old->inheritedWorker.handle) boost::thread(boost::move(m.worker));
    }
    m.running.store(false);
    m.stopRequested.store(false);
    // Waiters and lock holders of the parent are gone with their threads:
    // fresh locks and condition variables (pthread objects hold no
    // resources, so not destroying the old ones loses nothing). dataMutex,
    // held by prepare(), is unlocked by this too.
    new (&m.dataMutex) boost::mutex();
    new (&m.wakeMutex) boost::mutex();
    new (&m.stopWake) boost::condition_variable();
    new (&m.sampleWake) boost::condition_variable();
    if (!hadWorker) return;
    old->orphaned.prevStats = m.prevStats;
    old->orphaned.currStats = m.currStats;
    old->orphaned.perCpuMeans = m.perCpuMeans;
    m.prevStats = NULL;
    m.currStats = NULL;
    m.cpuCount = 0;
    m.perCpuMeans = NULL;
    m.meanCount = 0;
    // Container scope's and the load figures' worker state (cgroup and
    // pressure files, samples, means, the pressure waiters' wake-up) goes
    // the same way; the published figures and the list links carry over.
    ContainerState* fresh = NULL;
    try {
      fresh = new ContainerState(old->scope, old->targetPid, &old->target);
      fresh->published = old->published;
      fresh->load.figures = old->load.figures;
      fresh->load.counters = old->load.counters;
      fresh->load.cause = old->load.cause;
      fresh->load.thresholds = old->load.thresholds;
    } catch (...) {
      if (fresh != NULL) fresh->target.moveTo(old->target);
      delete fresh;
      // Out of memory right after fork(): keep the old state. Its worker
      // part is only unsound if the fork landed mid-cycle.
      return;
    }
    fresh->forkPrev = old->forkPrev;
    fresh->forkNext = old->forkNext;
    m.container = fresh;
    old->orphaned.next = orphans;
    orphans = old;
  }

  // The states left to the parents' workers, never freed.
  static ContainerState* orphans;

  static void install() { pthread_atfork(&prepare, &parent, &child); }
};

UtilizationMonitor::ContainerState*
    UtilizationMonitor::ContainerState::ForkHandlers::orphans = NULL;

void UtilizationMonitor::ContainerState::enlist(UtilizationMonitor* m) {
  pthread_once(&handlersOnce, &ForkHandlers::install);
  pthread_mutex_lock(&listLock);
  m->container->forkPrev = NULL;
  m->container->forkNext = listHead;
  if (listHead != NULL) listHead->container->forkPrev = m;
  listHead = m;
  pthread_mutex_unlock(&listLock);
}

void UtilizationMonitor::ContainerState::delist(UtilizationMonitor* m) {
  pthread_mutex_lock(&listLock);
  ContainerState& c = *m->container;
  if (c.forkPrev != NULL) {
    c.forkPrev->container->forkNext = c.forkNext;
  } else if (listHead == m) {
    listHead = c.forkNext;
  }
  if (c.forkNext != NULL) c.forkNext->container->forkPrev = c.forkPrev;
  c.forkPrev = c.forkNext = NULL;
  pthread_mutex_unlock(&listLock);
}
