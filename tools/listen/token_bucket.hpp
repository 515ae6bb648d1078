// A token bucket: one token each interval, at most `burst` held, full at
// the start. rate_limit of the web configuration keeps one per client
// source (rate_limits.hpp).

#ifndef UTILMON_TOKEN_BUCKET_HPP_
#define UTILMON_TOKEN_BUCKET_HPP_

#include <algorithm>
#include <chrono>

namespace utilmon {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // interval 0: every request passes. burst 0 holds one token.
  TokenBucket(std::chrono::nanoseconds interval, unsigned burst, Clock::time_point now = Clock::now())
      : interval_(interval), burst_(std::max(1u, burst)), tokens_(burst_), last_(now) {}

  // Takes a token if one is there: false means refuse (429). Not
  // thread-safe: the server's I/O thread alone calls it.
  bool take(Clock::time_point now = Clock::now()) {
    if (interval_.count() <= 0) return true;
    refill(now);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

  // Whether it holds `burst` again by `now`, as a new one would: one that
  // is full may be forgotten. Not thread-safe, as take().
  bool full(Clock::time_point now = Clock::now()) {
    if (interval_.count() <= 0) return true;
    refill(now);
    return tokens_ >= burst_;
  }

 private:
  void refill(Clock::time_point now) {
    if (now <= last_) return;
    tokens_ = std::min<double>(burst_, tokens_ + std::chrono::duration<double>(now - last_) /
                                                     std::chrono::duration<double>(interval_));
    last_ = now;
  }

  std::chrono::nanoseconds interval_;
  unsigned burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace utilmon

#endif  // UTILMON_TOKEN_BUCKET_HPP_
