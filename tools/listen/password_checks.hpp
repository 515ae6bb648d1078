// The bcrypt checks of basic auth, on threads of their own, admitted so that
// a flood of wrong passwords cannot shut out a correct one.
//
// Admission is by network: an IPv4 /24 or an IPv6 /48 (networkOf() of
// client_source.hpp), so that changing address within one network, which
// costs an attacker nothing, buys no fresh turns. A check is "clean" when
// its network has not failed a check for that user name, has failed for
// fewer than namesPerNetwork names in all, and has no other clean check
// waiting or running. Clean checks wait in a lane of their own, at most
// maxWaiting; every other check waits in a shared lane, one network at a
// time in turn, at most perNetwork waiting from one network and maxWaiting
// in all; past those bounds submit() refuses (the server answers 503). The
// threads take from the clean lane first but never more than cleanPerShared
// checks in a row while the shared lane waits, so neither lane can starve
// the other. Failures are remembered for at most `networks` networks; while
// that table is full of failures younger than forgetAfter, a network it does
// not hold counts as failed (a flood from many networks turns new ones away
// from the clean lane rather than making its own networks clean again).
//
// What this guarantees: a correct password from a network that has not
// failed for its user name (nor for namesPerNetwork names) is admitted
// clean and waits for at most the checks running, the clean checks queued
// before it (one per other network) and one shared check for each
// cleanPerShared of those; an attacker inside one network, with any number
// of addresses in it, holds one clean place and one turn in the shared
// lane. So such a password is answered within a second at cost 10 while
// 200 clients of one other network, rotating addresses or not, or of its
// own network guessing another name, send wrong ones (server.auth-flood).
// A check in the shared lane is never starved: it waits for at most
// maxWaiting turns and cleanPerShared clean checks before each.
// What it does not: a correct password for a user name that its own
// network has failed for cannot be told from a guess: it waits its turn in
// the shared lane, and gets 503 when that lane is full. An attacker who
// holds many networks (dozens of /24s or /48s) fills the clean lane with
// one check each and, once the table of failures is full, makes every new
// network wait in the shared lane: a never-seen client then waits its turn
// among at most maxWaiting others or is told to come back.
//
// Known and unknown user names take the same path, so the lanes tell
// nothing about which names exist.

#ifndef UTILMON_PASSWORD_CHECKS_HPP_
#define UTILMON_PASSWORD_CHECKS_HPP_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basic_auth.hpp"

namespace utilmon {

// The bounds of PasswordChecks' admission.
struct PasswordCheckLimits {
  unsigned threads = 2;
  std::size_t maxWaiting = 32;      // in each lane
  std::size_t perNetwork = 4;       // waiting in the shared lane
  std::size_t namesPerNetwork = 4;  // failed names before a network is unclean
  std::size_t cleanPerShared = 4;   // clean checks in a row while shared wait
  std::size_t networks = 4096;      // networks whose failures are remembered
  // A remembered failure older than this may make room for a new one.
  std::chrono::seconds forgetAfter{600};
};

class PasswordChecks {
 public:
  // Starts the threads. `auth` is kept for as long as a check runs, which
  // may be past this object's life (see stop()). Throws std::system_error
  // when a thread cannot start.
  explicit PasswordChecks(std::shared_ptr<const BasicAuth> auth,
                          PasswordCheckLimits limits = PasswordCheckLimits());
  // stop().
  ~PasswordChecks();
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  // Queues a check of `credentials` from `source` (a sourceOf() value),
  // admitted as networkOf(source). `done(passed)` is called on a checking
  // thread unless stop() comes first, and is destroyed on the thread that
  // called stop() if it never ran. False when there is no room: `done` is
  // dropped at once. Any thread.
  bool submit(const std::string& source,
              const BasicAuth::Credentials& credentials,
              std::function<void(bool)> done);

  // Drops every waiting check and every `done` not yet called, and returns
  // without waiting for running checks: their threads finish bcrypt on
  // their own and end, with nothing left to call. Idempotent. Any thread
  // but a checking one.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace utilmon

#endif  // UTILMON_PASSWORD_CHECKS_HPP_
