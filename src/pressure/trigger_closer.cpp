// trigger_closer.cpp: one short-lived thread that closes the descriptors
// of returned pressure waits.

#include "trigger_closer.hpp"

#include <signal.h>
#include <unistd.h>

namespace utilization_monitor_detail {

TriggerCloser::TriggerCloser() : closing_(false), joinable_(false) {
  pthread_mutex_init(&lock_, NULL);
}

TriggerCloser::~TriggerCloser() {
  drain();
  pthread_mutex_destroy(&lock_);
}

void TriggerCloser::hand(int fd) {
  if (fd < 0) return;
  pthread_mutex_lock(&lock_);
  try {
    queue_.push_back(fd);
  } catch (...) {
    pthread_mutex_unlock(&lock_);
    ::close(fd);
    return;
  }
  if (!closing_) {
    // A thread that found the queue empty has ended or is about to; it
    // takes the lock no more, so joining it here is short.
    if (joinable_) {
      pthread_join(thread_, NULL);
      joinable_ = false;
    }
    // The closer takes no signal meant for the host's threads.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int error = pthread_create(&thread_, NULL, &run, this);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (error != 0) {
      queue_.pop_back();
      pthread_mutex_unlock(&lock_);
      ::close(fd);
      return;
    }
    closing_ = true;
    joinable_ = true;
  }
  pthread_mutex_unlock(&lock_);
}

void* TriggerCloser::run(void* self) {
  TriggerCloser& c = *static_cast<TriggerCloser*>(self);
  for (;;) {
    pthread_mutex_lock(&c.lock_);
    if (c.queue_.empty()) {
      c.closing_ = false;
      pthread_mutex_unlock(&c.lock_);
      return NULL;
    }
    const int fd = c.queue_.back();
    c.queue_.pop_back();
    pthread_mutex_unlock(&c.lock_);
    ::close(fd);
  }
}

void TriggerCloser::drain() {
  pthread_mutex_lock(&lock_);
  const bool join = joinable_;
  const pthread_t thread = thread_;
  joinable_ = false;
  pthread_mutex_unlock(&lock_);
  // The thread ends only with the queue empty.
  if (join) pthread_join(thread, NULL);
}

void TriggerCloser::prepareFork() { pthread_mutex_lock(&lock_); }

void TriggerCloser::parentAfterFork() { pthread_mutex_unlock(&lock_); }

void TriggerCloser::childAfterFork() {
  for (std::size_t i = 0; i < queue_.size(); ++i) ::close(queue_[i]);
  queue_.clear();
  // The parent's thread is not in the child: its handle is forgotten, as
  // joining it would act on whatever thread the child makes next.
  closing_ = false;
  joinable_ = false;
  pthread_mutex_unlock(&lock_);
}

}  // namespace utilization_monitor_detail
