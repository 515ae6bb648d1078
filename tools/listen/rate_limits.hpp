// rate_limit per client source: a token bucket of the configured interval
// and burst for each source (client_source.hpp), so that a client that
// floods spends its own tokens, not a scraper's from another address.
// The configured numbers are each source's, so one client (a Prometheus)
// sees what the exporters' own servers give it; there is no ceiling over
// all sources besides, since one that any client can spend is the
// starvation this avoids.
//
// Bounded: a network (IPv4 /24, IPv6 /48) has buckets for at most
// perNetwork of its sources, and its further sources share one bucket of
// the network, so that changing address within a network buys no fresh
// tokens beyond those; at most maxBuckets buckets are held in all (sources'
// and networks'), and a request that would need one more is counted in one
// overflow bucket that every such request shares. A bucket that has filled
// up again is forgotten, since a new one starts full: the table holds the
// sources that spent tokens within about burst intervals.
//
// What this guarantees: a client below the configured rate is never
// refused for what another source does, unless it shares a network with
// perNetwork busier sources, or more than maxBuckets buckets are spent at
// once (some maxBuckets / (perNetwork + 1) networks flooding together);
// then new sources share the overflow bucket. No source gets more than the
// configured numbers, nor a network more than perNetwork + 1 times them.
//
//   SourceRateLimits limits(std::chrono::seconds(1), 5);
//   if (!limits.take(session.source())) answer429();

#ifndef UTILMON_RATE_LIMITS_HPP_
#define UTILMON_RATE_LIMITS_HPP_

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "token_bucket.hpp"

namespace utilmon {

struct RateLimitBounds {
  std::size_t perNetwork = 8;     // sources of one network with their own bucket
  std::size_t maxBuckets = 1024;  // in all, besides the overflow bucket
};

class SourceRateLimits {
 public:
  using Clock = TokenBucket::Clock;

  // Each bucket as TokenBucket(interval, burst); interval 0: no limit.
  SourceRateLimits(std::chrono::nanoseconds interval, unsigned burst,
                   RateLimitBounds bounds = RateLimitBounds(),
                   Clock::time_point now = Clock::now());

  // Takes a token for a request from `source` (a sourceOf() value, or ""
  // for a client whose address is unknown): false means refuse (429). Not thread-safe: the server's I/O thread alone calls it.
  bool take(const std::string& source, Clock::time_point now = Clock::now());

  // Buckets held, the overflow bucket aside (for tests).
  std::size_t buckets() const { return buckets_.size(); }

 private:
  struct Bucket {
    TokenBucket tokens;
    std::list<std::string>::iterator age;
  };

  // The bucket of `key`, now the most recent; null when there is none.
  Bucket* find(const std::string& key);
  // A new full bucket for `key`; null when maxBuckets are held.
  Bucket* add(const std::string& key, Clock::time_point now);
  // Drops the bucket of `key` (by value: the table's own keys go with it).
  void forget(std::string key);
  // Forgets the least recent buckets while they are full, up to `count`.
  void forgetFull(std::size_t count, Clock::time_point now);

  const std::chrono::nanoseconds interval_;
  const unsigned burst_;
  const RateLimitBounds bounds_;
  // Keyed by source, or by kNetworkKey and the network for a network's
  // shared bucket.
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> ages_;  // keys of buckets_, least recently used first
  // The sources of each network that have a bucket of their own.
  std::unordered_map<std::string, std::vector<std::string>> members_;
  TokenBucket overflow_;
};

}  // namespace utilmon

#endif  // UTILMON_RATE_LIMITS_HPP_
