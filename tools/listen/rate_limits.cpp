#include "rate_limits.hpp"

#include <algorithm>

#include "client_source.hpp"

namespace utilmon {

namespace {

// A network's shared bucket: sourceOf() values start with '4' or '6'.
const char kNetworkKey = 'n';

// Full buckets forgotten per request: more than one, so that the table
// shrinks while it is used.
const std::size_t kForgetPerTake = 2;

// Of the least recent buckets, how many are looked through for a full one
// when the table is at its bound.
const std::size_t kFullLookedFor = 16;

}  // namespace

SourceRateLimits::SourceRateLimits(std::chrono::nanoseconds interval,
                                   unsigned burst, RateLimitBounds bounds,
                                   Clock::time_point now)
    : interval_(interval),
      burst_(burst),
      bounds_(bounds),
      overflow_(interval, burst, now) {}

bool SourceRateLimits::take(const std::string& source, Clock::time_point now) {
  if (interval_.count() <= 0) return true;
  forgetFull(kForgetPerTake, now);
  if (Bucket* bucket = find(source)) return bucket->tokens.take(now);
  const std::string network = networkOf(source);
  const std::size_t perNetwork = std::max<std::size_t>(1, bounds_.perNetwork);
  auto members = members_.find(network);
  if (members != members_.end() && members->second.size() >= perNetwork) {
    // A member that has filled up again makes room, however recent it is.
    for (const std::string& member : std::vector<std::string>(members->second)) {
      if (buckets_.find(member)->second.tokens.full(now)) {
        forget(member);
        break;
      }
    }
    members = members_.find(network);
  }
  Bucket* bucket = nullptr;
  if (members != members_.end() && members->second.size() >= perNetwork) {
    const std::string key = kNetworkKey + network;
    bucket = find(key);
    if (bucket == nullptr) bucket = add(key, now);
  } else {
    bucket = add(source, now);
    if (bucket != nullptr) members_[network].push_back(source);
  }
  return bucket != nullptr ? bucket->tokens.take(now) : overflow_.take(now);
}

SourceRateLimits::Bucket* SourceRateLimits::find(const std::string& key) {
  const auto it = buckets_.find(key);
  if (it == buckets_.end()) return nullptr;
  ages_.splice(ages_.end(), ages_, it->second.age);
  return &it->second;
}

SourceRateLimits::Bucket* SourceRateLimits::add(const std::string& key,
                                                Clock::time_point now) {
  if (buckets_.size() >= bounds_.maxBuckets) {
    // The least recent is not full, but one a little younger that spent
    // fewer tokens may be.
    auto full = ages_.end();
    auto looked = ages_.begin();
    for (std::size_t i = 0; i < kFullLookedFor && looked != ages_.end(); ++i, ++looked) {
      if (buckets_.find(*looked)->second.tokens.full(now)) {
        full = looked;
        break;
      }
    }
    if (full == ages_.end()) return nullptr;
    forget(*full);
  }
  const auto age = ages_.insert(ages_.end(), key);
  return &buckets_.emplace(key, Bucket{TokenBucket(interval_, burst_, now), age})
              .first->second;
}

void SourceRateLimits::forget(std::string key) {
  const auto it = buckets_.find(key);
  if (it == buckets_.end()) return;
  ages_.erase(it->second.age);
  buckets_.erase(it);
  if (!key.empty() && key[0] == kNetworkKey) return;
  const auto members = members_.find(networkOf(key));
  if (members == members_.end()) return;
  std::vector<std::string>& list = members->second;
  list.erase(std::remove(list.begin(), list.end(), key), list.end());
  if (list.empty()) members_.erase(members);
}

void SourceRateLimits::forgetFull(std::size_t count, Clock::time_point now) {
  while (count-- > 0 && !ages_.empty()) {
    const std::string& oldest = ages_.front();
    if (!buckets_.find(oldest)->second.tokens.full(now)) return;
    forget(oldest);
  }
}

}  // namespace utilmon
