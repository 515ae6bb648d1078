// Two lanes under one mutex; the threads share the state by shared_ptr, so
// that one left in bcrypt at stop() ends on its own without the object.

#include "password_checks.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "client_source.hpp"

namespace utilmon {

namespace {

// How long stop() gives idle threads to notice: they are joined, the ones
// in bcrypt are left to end alone.
const std::chrono::milliseconds kIdleThreadsEnd(100);

struct Check {
  std::uint64_t id = 0;
  std::string network;
  std::size_t name = 0;  // hash of the user name
  BasicAuth::Credentials credentials;
  bool clean = false;

  Check() = default;
  Check(Check&&) = default;
  Check& operator=(Check&&) = default;
  ~Check() {
    OPENSSL_cleanse(&credentials.password[0], credentials.password.size());
  }
};

}  // namespace

struct PasswordChecks::State {
  State(std::shared_ptr<const BasicAuth> a, const PasswordCheckLimits& l)
      : auth(std::move(a)), limits(l) {}

  const std::shared_ptr<const BasicAuth> auth;
  const PasswordCheckLimits limits;

  std::mutex mutex;
  std::condition_variable wake;   // a check waits, or stop()
  std::condition_variable ended;  // a thread ended
  bool stopping = false;
  std::vector<bool> threadEnded;
  std::vector<bool> threadChecking;  // in bcrypt, not to be waited for

  std::uint64_t nextId = 0;
  std::deque<Check> clean;
  std::map<std::string, std::deque<Check>> shared;  // by network
  std::deque<std::string> turns;  // networks waiting in `shared`, next first
  std::size_t sharedWaiting = 0;
  std::size_t cleanInARow = 0;  // taken while the shared lane waited
  std::set<std::string>
      cleanBusy;  // networks with a clean check queued or running
  // Of every check queued or running, until it is answered or dropped.
  std::unordered_map<std::uint64_t, std::function<void(bool)>> done;

  struct Failures {
    std::vector<std::size_t> names;
    std::list<std::string>::iterator age;
    std::chrono::steady_clock::time_point last;
  };
  std::map<std::string, Failures> failed;
  std::list<std::string> ages;  // keys of `failed`, least recent first

  // Whether the table of failures has room for one more network, making it
  // when the least recent failure is old enough.
  bool roomForFailures(std::chrono::steady_clock::time_point now) {
    if (failed.size() < limits.networks) return true;
    if (ages.empty()) return false;
    const auto oldest = failed.find(ages.front());
    if (now - oldest->second.last < limits.forgetAfter) return false;
    failed.erase(oldest);
    ages.pop_front();
    return true;
  }

  bool cleanFor(const std::string& network, std::size_t name) {
    if (cleanBusy.count(network) != 0 || clean.size() >= limits.maxWaiting)
      return false;
    const auto it = failed.find(network);
    // Not remembered, but perhaps only for want of room.
    if (it == failed.end())
      return roomForFailures(std::chrono::steady_clock::now());
    const std::vector<std::size_t>& names = it->second.names;
    return names.size() < limits.namesPerNetwork &&
           std::find(names.begin(), names.end(), name) == names.end();
  }

  Check next() {
    Check check;
    if (!clean.empty() &&
        (turns.empty() ||
         cleanInARow < std::max<std::size_t>(1, limits.cleanPerShared))) {
      if (!turns.empty()) ++cleanInARow;
      check = std::move(clean.front());
      clean.pop_front();
      return check;
    }
    cleanInARow = 0;
    const std::string network = std::move(turns.front());
    turns.pop_front();
    const auto it = shared.find(network);
    check = std::move(it->second.front());
    it->second.pop_front();
    --sharedWaiting;
    if (it->second.empty()) {
      shared.erase(it);
    } else {
      turns.push_back(network);
    }
    return check;
  }

  void record(const Check& check, bool passed) {
    if (check.clean) cleanBusy.erase(check.network);
    auto it = failed.find(check.network);
    if (passed) {
      if (it == failed.end()) return;
      std::vector<std::size_t>& names = it->second.names;
      names.erase(std::remove(names.begin(), names.end(), check.name),
                  names.end());
      if (names.empty()) {
        ages.erase(it->second.age);
        failed.erase(it);
      }
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (it == failed.end()) {
      // No room: the network is not remembered, and while the table stays
      // full no network it lacks counts as clean.
      if (!roomForFailures(now)) return;
      it = failed.emplace(check.network, Failures()).first;
      it->second.age = ages.insert(ages.end(), check.network);
    } else {
      ages.splice(ages.end(), ages, it->second.age);
    }
    it->second.last = now;
    std::vector<std::size_t>& names = it->second.names;
    if (names.size() < limits.namesPerNetwork &&
        std::find(names.begin(), names.end(), check.name) == names.end()) {
      names.push_back(check.name);
    }
  }
};

namespace {

void work(std::shared_ptr<PasswordChecks::State> state, std::size_t index) {
  PasswordChecks::State& s = *state;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&s] {
      return s.stopping || !s.clean.empty() || !s.turns.empty();
    });
    if (s.stopping) break;
    Check check = s.next();
    s.threadChecking[index] = true;
    lock.unlock();
    bool passed = false;
    try {
      passed = s.auth->verify(check.credentials);
    } catch (const std::exception&) {
      passed = false;  // out of memory: not let in
    }
    lock.lock();
    s.threadChecking[index] = false;
    if (s.stopping) break;
    s.record(check, passed);
    const auto it = s.done.find(check.id);
    if (it == s.done.end()) continue;
    std::function<void(bool)> done = std::move(it->second);
    s.done.erase(it);
    // Under the lock: stop() cannot drop what `done` hands its answer to
    // while it runs.
    done(passed);
  }
  s.threadEnded[index] = true;
  s.ended.notify_all();
}

}  // namespace

PasswordChecks::PasswordChecks(std::shared_ptr<const BasicAuth> auth,
                               PasswordCheckLimits limits)
    : state_(std::make_shared<State>(std::move(auth), limits)) {
  const unsigned count = std::max(1u, limits.threads);
  state_->threadEnded.assign(count, false);
  state_->threadChecking.assign(count, false);
  try {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back(work, state_, i);
  } catch (...) {
    stop();
    throw;
  }
}

PasswordChecks::~PasswordChecks() { stop(); }

bool PasswordChecks::submit(const std::string& source,
                            const BasicAuth::Credentials& credentials,
                            std::function<void(bool)> done) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.stopping) return false;
  Check check;
  check.id = s.nextId++;
  check.network = networkOf(source);
  check.name = std::hash<std::string>()(credentials.user);
  check.credentials = credentials;
  check.clean = s.cleanFor(check.network, check.name);
  if (check.clean) {
    s.cleanBusy.insert(check.network);
    s.clean.push_back(std::move(check));
  } else {
    if (s.sharedWaiting >= s.limits.maxWaiting) return false;
    const std::string network = check.network;
    const auto it = s.shared.find(network);
    if (it == s.shared.end()) {
      s.shared[network].push_back(std::move(check));
      s.turns.push_back(network);
    } else {
      if (it->second.size() >= s.limits.perNetwork) return false;
      it->second.push_back(std::move(check));
    }
    ++s.sharedWaiting;
  }
  s.done.emplace(s.nextId - 1, std::move(done));
  lock.unlock();
  s.wake.notify_one();
  return true;
}

void PasswordChecks::stop() {
  State& s = *state_;
  std::deque<Check> clean;
  std::map<std::string, std::deque<Check>> shared;
  std::unordered_map<std::uint64_t, std::function<void(bool)>> done;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
    clean.swap(s.clean);
    shared.swap(s.shared);
    done.swap(s.done);
    s.turns.clear();
    s.sharedWaiting = 0;
  }
  s.wake.notify_all();
  // Dropped here, outside the lock, on the caller's thread.
  done.clear();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.ended.wait_for(lock, kIdleThreadsEnd, [&s] {
    for (std::size_t i = 0; i < s.threadEnded.size(); ++i) {
      if (!s.threadEnded[i] && !s.threadChecking[i]) return false;
    }
    return true;
  });
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (!threads_[i].joinable()) continue;
    // One still in bcrypt holds the state and the users; it ends when its
    // check does (the module is never unloaded).
    if (s.threadEnded[i]) {
      lock.unlock();
      threads_[i].join();
      lock.lock();
    } else {
      threads_[i].detach();
    }
  }
}

}  // namespace utilmon
