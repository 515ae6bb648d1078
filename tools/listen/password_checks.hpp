// The bcrypt checks of basic auth, on threads of their own, admitted so that
// a flood of wrong passwords cannot shut out a correct one.
//
// Admission. A check is "clean" when its source (the client's IPv4 address,
// or its IPv6 /64) has not failed a check for that user name, has failed
// for fewer than namesPerSource names in all, and has no other clean check
// waiting or running. Clean checks have a lane of their own that the threads
// serve first, so a client that has not failed waits for at most the checks
// already running. Every other check waits in a lane shared fairly: one
// check per source in turn, at most perSource waiting from one source, at
// most maxWaiting in all; past that submit() refuses (the server answers
// 503). A source whose attempts have all failed thus gets one clean try per
// name, and from then on only its turn among the others. A correct password
// from an address that an attacker shares, for the same user name, cannot be
// told from a guess: it waits its turn.
//
// Known and unknown user names take the same path, so the lanes tell
// nothing about which names exist.

#ifndef UTILMON_PASSWORD_CHECKS_HPP_
#define UTILMON_PASSWORD_CHECKS_HPP_

#include <boost/asio/ip/address.hpp>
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
  std::size_t maxWaiting = 32;     // in each lane
  std::size_t perSource = 4;       // waiting in the shared lane
  std::size_t namesPerSource = 4;  // failed names before a source is unclean
  std::size_t sources = 4096;      // sources remembered; the oldest go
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

  // The source a client address counts as: the IPv4 address (an IPv4-mapped
  // IPv6 one too) or the IPv6 /64. Any thread.
  static std::string sourceOf(const boost::asio::ip::address& address);

  // Queues a check of `credentials` from `source`. `done(passed)` is called
  // on a checking thread unless stop() comes first, and is destroyed on the
  // thread that called stop() if it never ran. False when there is no room:
  // `done` is dropped at once. Any thread.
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
