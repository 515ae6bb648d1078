// The server's parts in one process: basic auth against real bcrypt hashes,
// and HttpServer with small limits met by real sockets on 127.0.0.1, so that
// the cap and the deadlines show within a second.

#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic_auth.hpp"
#include "client_source.hpp"
#include "http_server.hpp"
#include "password_checks.hpp"
#include "rate_limits.hpp"
#include "token_bucket.hpp"
#include "web_config.hpp"

namespace utilmon {
namespace {

std::string bcryptOf(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data = {};
  const char* hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
  EXPECT_NE(hash, nullptr);
  return hash;
}

TEST(BasicAuthTest, ParsesOnlyBasicCredentials) {
  struct Case {
    const char* header;
    bool parsed;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"basic   YWxpY2U6c2VjcmV0  ", true, "alice", "secret"},
      {"Basic YWxpY2U6YTpi", true, "alice", "a:b"},      // alice:a:b
      {"Basic OnNlY3JldA==", true, "", "secret"},        // :secret
      {"Basic YWxpY2U6", true, "alice", ""},             // alice:
      {"Basic YWxpY2U=", false, "", ""},                 // no colon
      {"Bearer YWxpY2U6c2VjcmV0", false, "", ""},
      {"BasicYWxpY2U6c2VjcmV0", false, "", ""},
      {"Basic YWxpY2U6c2VjcmV0=", false, "", ""},        // bad length
      {"Basic YW=pY2U6", false, "", ""},                 // padding inside
      {"Basic !!!!", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    BasicAuth::Credentials credentials;
    EXPECT_EQ(BasicAuth::parse(c.header, &credentials), c.parsed) << c.header;
    if (c.parsed) {
      EXPECT_EQ(credentials.user, c.user) << c.header;
      EXPECT_EQ(credentials.password, c.password) << c.header;
    }
  }
}

TEST(BasicAuthTest, VerifiesAgainstBcryptAndRemembersOnlyWhatPassed) {
  BasicAuth auth({{"alice", bcryptOf("wonderland")}, {"bob", bcryptOf("builder")}});
  const BasicAuth::Credentials alice = {"alice", "wonderland"};
  EXPECT_TRUE(auth.verify(alice));
  EXPECT_FALSE(auth.verify({"alice", "builder"}));
  EXPECT_FALSE(auth.verify({"carol", "wonderland"}));
  EXPECT_FALSE(auth.verify({"alice", std::string("wonderland\0x", 12)}));
  EXPECT_FALSE(auth.remembered(alice));
  auth.remember(alice);
  EXPECT_TRUE(auth.remembered(alice));
  EXPECT_FALSE(auth.remembered({"alice", "wonderlan"}));
  EXPECT_FALSE(auth.remembered({"bob", "wonderland"}));
}

TEST(BasicAuthTest, RefusesWhatIsNotBcrypt) {
  for (const std::string& hash : std::vector<std::string>{
           "wonderland", "$1$abc$0123456789012345678901", "$2b$03$" + std::string(53, 'a'),
        "$2x$10$" + std::string(53, 'a'), "$2b$10$" + std::string(52, 'a'),
        "$2b$10$" + std::string(52, 'a') + "!"}) {
    EXPECT_THROW(BasicAuth({{"alice", hash}}), WebConfigError) << hash;
  }
}

// A bcrypt hash of `password` at cost 4 with its cost field set to `cost`:
// as dear to check as a real one, without paying for making it.
std::string dearHash(const std::string& password, int cost) {
  std::string hash = bcryptOf(password);
  hash[4] = static_cast<char>('0' + cost / 10);
  hash[5] = static_cast<char>('0' + cost % 10);
  return hash;
}

// Answers of PasswordChecks in the order they came, by tag.
class Answers {
 public:
  std::function<void(bool)> to(const std::string& tag) {
    return [this, tag](bool) {
      std::lock_guard<std::mutex> lock(mutex_);
      order_.push_back(tag);
    };
  }
  // Waits for `count` answers (generously: valgrind is slow).
  std::vector<std::string> wait(std::size_t count) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (order_.size() >= count) return order_;
      }
      if (std::chrono::steady_clock::now() > end) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> order_;
};

std::size_t positionOf(const std::vector<std::string>& order,
                       const std::string& tag) {
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), tag) -
                                  order.begin());
}

TEST(PasswordChecksTest, ASourceThatHasNotFailedGoesBeforeTheSharedLane) {
  auto auth = std::make_shared<BasicAuth>(std::map<std::string, std::string>{
      {"alice", bcryptOf("wonderland")}, {"slow", dearHash("x", 10)}});
  PasswordCheckLimits limits;
  limits.threads = 1;
  limits.perNetwork = 3;
  Answers answers;  // before the checks: outlives any answer they give
  PasswordChecks checks(auth, limits);
  auto submit = [&](const std::string& source, const std::string& user, const std::string& tag) {
    std::function<void(bool)> record = answers.to(tag);
    return checks.submit(source, {user, "wrong"}, [record](bool passed) {
      EXPECT_FALSE(passed);
      record(passed);
    });
  };
  // a1 keeps the one thread busy; a's others wait in the shared lane (a
  // has a clean check already), up to perNetwork; b has never failed.
  ASSERT_TRUE(submit("a", "slow", "a1"));
  ASSERT_TRUE(submit("a", "alice", "a2"));
  ASSERT_TRUE(submit("a", "alice", "a3"));
  ASSERT_TRUE(submit("a", "nobody", "a4"));
  EXPECT_FALSE(submit("a", "alice", "a5"));
  ASSERT_TRUE(submit("b", "alice", "b1"));
  std::vector<std::string> order = answers.wait(5);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "a3", "a4"}));
  // a has failed for three names, b for one: a new name from a waits its
  // turn, one from b does not.
  answers.clear();
  ASSERT_TRUE(submit("a", "slow", "a6"));    // failed before: shared lane
  ASSERT_TRUE(submit("c", "slow", "c1"));    // clean, queued behind nothing
  ASSERT_TRUE(submit("a", "carol", "a7"));  // a new name from a: still clean
  ASSERT_TRUE(submit("b", "bob", "b2"));    // clean
  order = answers.wait(4);
  ASSERT_EQ(order.size(), 4u);
  // a6 may have been taken at once by the idle thread; the clean ones go
  // in their order before anything else waiting.
  const std::vector<std::string> taken{"a6", "c1", "a7", "b2"};
  const std::vector<std::string> queued{"c1", "a7", "b2", "a6"};
  EXPECT_TRUE(order == taken || order == queued) << order[0] << order[1] << order[2] << order[3];
}

TEST(PasswordChecksTest, StopDropsWaitingChecksAndDoesNotWaitForARunningOne) {
  // Cost 16: some 4 s a check, far longer under valgrind.
  auto auth = std::make_shared<BasicAuth>(
      std::map<std::string, std::string>{{"alice", dearHash("x", 16)}});
  PasswordCheckLimits limits;
  limits.threads = 1;
  std::unique_ptr<PasswordChecks> checks(new PasswordChecks(auth, limits));
  auto held = std::make_shared<int>(0);
  std::atomic<int> called(0);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(checks->submit("4" + std::to_string(i), {"alice", "wrong"},
                               [held, &called](bool) { ++called; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first one runs
  const auto started = std::chrono::steady_clock::now();
  checks->stop();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::milliseconds(500));
  EXPECT_EQ(held.use_count(), 1) << "a dropped check's answer is still held";
  EXPECT_FALSE(checks->submit("9", {"alice", "x"}, [](bool) {}));
  checks.reset();
  EXPECT_EQ(called.load(), 0);
}

TEST(ClientSourceTest, SourcesAreAddressesAndIpv6Slash64s) {
  namespace ip = boost::asio::ip;
  const auto of = [](const char* address) {
    return sourceOf(ip::make_address(address));
  };
  EXPECT_EQ(of("127.0.0.1"), of("::ffff:127.0.0.1"));
  EXPECT_NE(of("127.0.0.1"), of("127.0.0.2"));
  EXPECT_EQ(of("2001:db8:1:2::1"), of("2001:db8:1:2:ffff::7"));
  EXPECT_NE(of("2001:db8:1:2::1"), of("2001:db8:1:3::1"));
  // Admitted by /24 and /48.
  const auto net = [&of](const char* address) {
    return networkOf(of(address));
  };
  EXPECT_EQ(net("10.0.0.1"), net("10.0.0.254"));
  EXPECT_EQ(net("10.0.0.1"), net("::ffff:10.0.0.9"));
  EXPECT_NE(net("10.0.0.1"), net("10.0.1.1"));
  EXPECT_EQ(net("2001:db8:1:2::1"), net("2001:db8:1:ffff::1"));
  EXPECT_NE(net("2001:db8:1:2::1"), net("2001:db8:2:2::1"));
  EXPECT_NE(net("10.0.0.1"), net("::a00:1"));
  EXPECT_EQ(networkOf("a"), "a");
}

TEST(PasswordChecksTest,
     RotatingAddressesInOneNetworkBuyNoTurnsAndNoLaneStarves) {
  namespace ip = boost::asio::ip;
  auto auth = std::make_shared<BasicAuth>(
      std::map<std::string, std::string>{{"alice", dearHash("x", 8)}});
  PasswordCheckLimits limits;
  limits.threads = 1;
  limits.maxWaiting = 8;
  limits.perNetwork = 2;
  limits.cleanPerShared = 2;
  Answers answers;  // before the checks: outlives any answer they give
  PasswordChecks checks(auth, limits);
  const auto from = [](const std::string& address) {
    return sourceOf(ip::make_address(address));
  };
  auto submit = [&](const std::string& address, const std::string& tag) {
    return checks.submit(from(address), {"alice", "wrong"}, answers.to(tag));
  };
  ASSERT_TRUE(submit("10.0.0.1", "first"));  // keeps the thread busy
  // A new address for every guess, in one /24 and in one IPv6 /48: each
  // network holds one clean place and perNetwork shared ones, whatever its
  // addresses.
  std::size_t taken4 = 0, taken6 = 0;
  for (int i = 2; i < 22; ++i) {
    taken4 += submit("10.0.0." + std::to_string(i), "v4") ? 1 : 0;
  }
  for (int i = 1; i < 21; ++i) {
    taken6 += submit("2001:db8:7:" + std::to_string(i) + "::1", "v6") ? 1 : 0;
  }
  EXPECT_EQ(taken4, 2u);
  EXPECT_EQ(taken6, 3u);
  // A client of another network is let in, and goes before the flood:
  // after the clean checks before it and at most one shared one.
  ASSERT_TRUE(submit("10.0.1.1", "scraper"));
  std::vector<std::string> order = answers.wait(7);
  ASSERT_EQ(order.size(), 7u);
  EXPECT_LE(positionOf(order, "scraper"), 3u);

  // 10.0.0/24 has failed: its check waits in the shared lane, and gets its
  // turn after at most cleanPerShared clean ones, however many wait.
  answers.clear();
  ASSERT_TRUE(submit("10.0.9.1", "busy"));
  ASSERT_TRUE(submit("10.0.0.77", "shared"));
  for (int i = 2; i < 7; ++i)
    ASSERT_TRUE(submit("10.0." + std::to_string(i) + ".1", "clean"));
  order = answers.wait(7);
  ASSERT_EQ(order.size(), 7u);
  EXPECT_LE(positionOf(order, "shared"), 3u);
}

// The message parseWebConfig refuses `text` with, or "" when it takes it.
std::string refusal(const std::string& text) {
  try {
    parseWebConfig(text, "/etc/utilmon");
  } catch (const WebConfigError& e) {
    return e.what();
  }
  return "";
}

TEST(WebConfigTest, RefusesAKeyGivenTwiceAtAnyDepth) {
  const std::string hash = bcryptOf("x");
  const std::pair<std::string, std::string> cases[] = {
      {"basic_auth_users:\nbasic_auth_users:\n  p: " + hash + "\n",
       "basic_auth_users: given twice (line 2)"},
      {"tls_server_config: {cert_file: a, key_file: b, cert_file: c}\n",
       "tls_server_config.cert_file: given twice (line 1)"},
      {"'basic_auth_users': {}\n\"basic_auth_users\": {p: " + hash + "}\n",
       "basic_auth_users: given twice (line 2)"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: deny\n    X-Frame-Options: deny\n",
       "http_server_config.headers.X-Frame-Options: given twice (line 4)"},
      // In a section that is refused anyway, the duplicate is still named.
      {"other:\n  - {a: 1, a: 2}\n", "other.a: given twice (line 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.first), c.second) << c.first;
  // The same names in different mappings are not twice.
  EXPECT_EQ(refusal("tls_server_config: {cert_file: a, key_file: b}\n"
                    "http_server_config: {headers: {X-Frame-Options: deny}}\n"),
            "");
}

TEST(WebConfigTest, RefusesMoreThanOneDocument) {
  // The second document would be ignored, its users with it.
  const std::string users = "basic_auth_users: {p: " + bcryptOf("x") + "}\n";
  // The line is where the second one's content begins.
  EXPECT_EQ(refusal("---\n...\n---\n" + users), "more than one YAML document (line 4)");
  EXPECT_EQ(refusal(users + "---\n" + users), "more than one YAML document (line 3)");
  EXPECT_EQ(refusal("---\n---\n"), "more than one YAML document (line 3)");
  // None, or one with its markers: read as before.
  for (const char* one : {"", "\n", "# nothing\n", "---\n", "---\n...\n"}) {
    EXPECT_EQ(refusal(one), "") << one;
  }
  EXPECT_EQ(parseWebConfig("---\n" + users + "...\n", "/etc").users.size(), 1u);
}

TEST(WebConfigTest, AliasesAreWalkedOnceAndCyclesEnd) {
  // Nine levels of nine aliases each: walked naively, 9^9 nodes.
  std::string laughs = "a: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    laughs += "b" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) laughs += std::string(j ? ", " : "") + "*l" + std::to_string(i - 1);
    laughs += "]\n";
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(refusal(laughs).find("unknown key"), std::string::npos);
  EXPECT_NE(refusal("a: &x [*x]\n").find("unknown key"), std::string::npos);
  EXPECT_NE(refusal("a: &m {k: *m}\n").find("unknown key"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(WebConfigTest, ReadsDurationsAsGoWritesThem) {
  using std::chrono::nanoseconds;
  const std::pair<const char*, long long> good[] = {
      {"0", 0},           {"1s", 1000000000},  {"100ms", 100000000},  {"1m30s", 90000000000},
      {"1.5h", 5400000000000}, {"2us", 2000},  {"2\xc2\xb5s", 2000},  {"7ns", 7},
      {"+1s", 1000000000}, {".5s", 500000000}, {"1h2m3s4ms", 3723004000000}};
  for (const auto& c : good) {
    nanoseconds value(-1);
    EXPECT_TRUE(parseGoDuration(c.first, &value)) << c.first;
    EXPECT_EQ(value.count(), c.second) << c.first;
  }
  for (const char* bad : {"", "5", "1", "s", "-1s", "1x", "1s ", " 1s", "1.s.", "1e3s", ".s",
                          "99999999999h", "+"}) {
    nanoseconds value(0);
    EXPECT_FALSE(parseGoDuration(bad, &value)) << bad;
  }
}

TEST(TokenBucketTest, HoldsBurstAndRefillsOneEachInterval) {
  const auto start = TokenBucket::Clock::now();
  TokenBucket bucket(std::chrono::seconds(1), 3, start);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.take(start)) << i;
  EXPECT_FALSE(bucket.take(start));
  EXPECT_FALSE(bucket.take(start + std::chrono::milliseconds(900)));
  EXPECT_TRUE(bucket.take(start + std::chrono::milliseconds(1000)));
  EXPECT_FALSE(bucket.take(start + std::chrono::milliseconds(1100)));
  // A long pause fills it to the burst, not past.
  const auto later = start + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.take(later)) << i;
  EXPECT_FALSE(bucket.take(later));
  // Burst 0 holds one; interval 0 never refuses.
  TokenBucket one(std::chrono::seconds(1), 0, start);
  EXPECT_TRUE(one.take(start));
  EXPECT_FALSE(one.take(start));
  TokenBucket off(std::chrono::nanoseconds(0), 0, start);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(off.take(start));
}

// Rate limits per source, on a clock of the test's own.
class SourceRateLimitsTest : public ::testing::Test {
 protected:
  using Clock = SourceRateLimits::Clock;
  static std::string at(const char* address) {
    return sourceOf(boost::asio::ip::make_address(address));
  }
  // How many of `count` requests from `address` pass at `when`.
  static int passed(SourceRateLimits& limits, const char* address, int count,
                    Clock::time_point when) {
    int passed = 0;
    for (int i = 0; i < count; ++i) passed += limits.take(at(address), when) ? 1 : 0;
    return passed;
  }
  const Clock::time_point start = Clock::now();
  const std::chrono::seconds second{1};
};

TEST_F(SourceRateLimitsTest, EachSourceSpendsItsOwnTokens) {
  SourceRateLimits limits(second, 3, RateLimitBounds(), start);
  EXPECT_EQ(passed(limits, "127.0.0.1", 100, start), 3);
  // Its neighbour, the same host over IPv6 and another /64 are untouched.
  EXPECT_EQ(passed(limits, "127.0.0.2", 3, start), 3);
  EXPECT_EQ(passed(limits, "::ffff:127.0.0.1", 1, start), 0);
  EXPECT_EQ(passed(limits, "2001:db8::1", 3, start), 3);
  EXPECT_EQ(passed(limits, "2001:db8::2", 1, start), 0);  // the same /64
  EXPECT_EQ(passed(limits, "2001:db8:0:1::1", 3, start), 3);
  // One token each interval, for each.
  EXPECT_EQ(passed(limits, "127.0.0.1", 100, start + second), 1);
  EXPECT_EQ(passed(limits, "127.0.0.2", 100, start + second), 1);
  EXPECT_TRUE(limits.take("", start));  // an unknown address is a source too
}

TEST_F(SourceRateLimitsTest, ANetworksFurtherSourcesShareOneBucket) {
  RateLimitBounds bounds;
  bounds.perNetwork = 2;
  SourceRateLimits limits(second, 1, bounds, start);
  // A new address for every request, in one /24 and in one IPv6 /48: two
  // of them have buckets, every other shares one.
  int v4 = 0, v6 = 0;
  for (int i = 1; i < 200; ++i) {
    v4 += limits.take(at(("10.0.0." + std::to_string(i)).c_str()), start) ? 1 : 0;
    v6 += limits.take(at(("2001:db8:7:" + std::to_string(i) + "::1").c_str()), start) ? 1 : 0;
  }
  EXPECT_EQ(v4, 3);
  EXPECT_EQ(v6, 3);
  EXPECT_EQ(limits.buckets(), 6u);
  EXPECT_EQ(passed(limits, "10.0.1.1", 1, start), 1);  // the next /24
  // A member whose bucket filled up again makes room for a new address,
  // however recently the others were used; then the shared one serves.
  const auto later = start + second;
  EXPECT_TRUE(limits.take(at("10.0.0.1"), later));
  EXPECT_TRUE(limits.take(at("10.0.0.250"), later));  // in place of .2
  EXPECT_FALSE(limits.take(at("10.0.0.250"), later));
  EXPECT_TRUE(limits.take(at("10.0.0.251"), later));  // the shared bucket
  EXPECT_FALSE(limits.take(at("10.0.0.252"), later));
}

TEST_F(SourceRateLimitsTest, PastMaxBucketsNewSourcesShareTheOverflow) {
  RateLimitBounds bounds;
  bounds.perNetwork = 1;
  bounds.maxBuckets = 3;
  SourceRateLimits limits(second, 2, bounds, start);
  for (const char* held : {"10.0.1.1", "10.0.2.1", "10.0.3.1"}) {
    EXPECT_EQ(passed(limits, held, 1, start), 1) << held;
  }
  // Held and in use: the next sources share one bucket of two tokens.
  EXPECT_EQ(passed(limits, "10.0.4.1", 1, start) + passed(limits, "10.0.5.1", 5, start), 2);
  EXPECT_EQ(limits.buckets(), 3u);
  // The held ones keep theirs: one token left each.
  EXPECT_EQ(passed(limits, "10.0.1.1", 5, start), 1);
  // Once theirs have filled up again they are forgotten, and a new source
  // gets a bucket of its own.
  const auto later = start + 2 * second;
  EXPECT_EQ(passed(limits, "10.0.6.1", 5, later), 2);
  EXPECT_LE(limits.buckets(), 3u);
}

TEST_F(SourceRateLimitsTest, AtTheBoundAYoungerFullBucketMakesRoom) {
  RateLimitBounds bounds;
  bounds.perNetwork = 1;
  bounds.maxBuckets = 3;
  SourceRateLimits limits(second, 2, bounds, start);
  const auto ms = [this](int n) { return start + std::chrono::milliseconds(n); };
  EXPECT_EQ(passed(limits, "10.0.1.1", 2, ms(0)), 2);  // the least recent, emptied
  EXPECT_EQ(passed(limits, "10.0.2.1", 1, ms(100)), 1);
  EXPECT_EQ(passed(limits, "10.0.3.1", 1, ms(200)), 1);
  EXPECT_EQ(passed(limits, "10.0.4.1", 5, ms(300)), 2);  // the overflow, emptied
  // 10.0.1.1 holds 1.2 tokens, 10.0.2.1 is full again: it goes, and the
  // new source gets a bucket of its own rather than the overflow's 0.9.
  EXPECT_EQ(passed(limits, "10.0.5.1", 5, ms(1200)), 2);
  EXPECT_EQ(limits.buckets(), 3u);
  EXPECT_EQ(passed(limits, "10.0.1.1", 5, ms(1200)), 1);
}

TEST_F(SourceRateLimitsTest, HoldsOnlyBucketsInUseAndAtMostTheBound) {
  RateLimitBounds bounds;
  bounds.maxBuckets = 64;
  SourceRateLimits limits(second, 1, bounds, start);
  // 100,000 sources, a thousand each millisecond.
  for (int i = 0; i < 100000; ++i) {
    const std::string source = "4" + std::string(reinterpret_cast<const char*>(&i), 4);
    limits.take(source, start + std::chrono::milliseconds(i / 1000));
    ASSERT_LE(limits.buckets(), 64u) << i;
  }
  // Two full ones go with each request: an idle table empties.
  for (int i = 0; i < 40; ++i) limits.take(at("127.0.0.1"), start + std::chrono::hours(1));
  EXPECT_EQ(limits.buckets(), 1u);
  // Interval 0: no limit, and nothing held.
  SourceRateLimits off(std::chrono::nanoseconds(0), 1, bounds, start);
  EXPECT_EQ(passed(off, "127.0.0.1", 100, start), 100);
  EXPECT_EQ(off.buckets(), 0u);
}

// A blocking client socket to the server, from `source` (of 127/8).
int connectTo(unsigned int port, const char* source = "127.0.0.1") {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  EXPECT_EQ(inet_pton(AF_INET, source, &local.sin_addr), 1);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return s;
}

// Waits up to `seconds` for the peer to close: true when it did.
bool closedWithin(int s, double seconds) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  char byte;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      const ssize_t n = recv(s, &byte, 1, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

// Sends a request and reads until the server closes: the whole reply.
std::string roundTrip(int s, const std::string& request) {
  EXPECT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[4096];
  for (;;) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

const char kScrape[] = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::unique_ptr<HttpServer> serve(const ServerLimits& limits) {
  ServerSetup setup;
  setup.host = "127.0.0.1";
  setup.limits = limits;
  setup.metrics = [] { return std::string("up 1\n"); };
  return std::unique_ptr<HttpServer>(new HttpServer(setup));
}

TEST(HttpServerTest, PastTheCapTheLongestWaitingGoesFirst) {
  ServerLimits limits;
  limits.maxConnections = 4;
  std::unique_ptr<HttpServer> server = serve(limits);
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(connectTo(server->port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // accepted in order
  }
  const int scraper = connectTo(server->port());
  const std::string reply = roundTrip(scraper, kScrape);
  EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
  EXPECT_NE(reply.find("up 1\n"), std::string::npos);
  EXPECT_TRUE(closedWithin(silent[0], 5.0)) << "the oldest one is still open";
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(closedWithin(silent[i], 0.2)) << i;
  close(scraper);
  for (const int s : silent) close(s);
}

TEST(HttpServerTest, PastTheCapAFloodingSourceClosesItsOwnConnections) {
  ServerLimits limits;
  limits.maxConnections = 4;
  std::unique_ptr<HttpServer> server = serve(limits);
  // A scrape under way from one source, the oldest connection of all.
  const int scraper = connectTo(server->port(), "127.0.0.2");
  const std::string head = "GET /metrics HTTP/1.1\r\n";
  ASSERT_EQ(send(scraper, head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int other = connectTo(server->port(), "127.0.0.3");
  std::vector<int> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(connectTo(server->port()));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(20));  // accepted in order
  }
  // The flood's source has the most: its oldest went, one at a time.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(closedWithin(flood[i], 5.0)) << i;
  for (int i = 6; i < 8; ++i) EXPECT_FALSE(closedWithin(flood[i], 0.2)) << i;
  EXPECT_FALSE(closedWithin(other, 0.2));
  const std::string reply =
      roundTrip(scraper, "Host: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
  close(scraper);
  close(other);
  for (const int s : flood) close(s);
}

// A client that asks for an answer and never reads it, with a receive
// buffer so small that the answer stalls in the server's write.
int stalledReader(unsigned int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int size = 1024;
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return s;
}

TEST(HttpServerTest, AStalledWriteMakesRoomLikeASilentClient) {
  ServerLimits limits;
  limits.maxConnections = 2;
  ServerSetup setup;
  setup.host = "127.0.0.1";
  setup.limits = limits;
  // More than a send buffer can take (autotuned up to 4 MiB).
  setup.metrics = [] { return std::string(8 << 20, 'x'); };
  HttpServer server(setup);
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  struct Case {
    const char* name;
    bool secondStalls;  // else silent, accepted after the first stalled
  };
  for (const Case& c : {Case{"stalled, then silent", false}, Case{"both stalled", true}}) {
    const int first = stalledReader(server.port());
    settle();
    const int second = c.secondStalls ? stalledReader(server.port()) : connectTo(server.port());
    settle();
    // The one without progress for longest goes, stalled or not.
    const int scraper = connectTo(server.port());
    const std::string reply = roundTrip(scraper, kScrape);
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << c.name << ": " << reply.substr(0, 80);
    EXPECT_GT(reply.size(), std::size_t{8} << 20) << c.name;
    EXPECT_TRUE(closedWithin(first, 5.0)) << c.name << ": the first stalled reader is open";
    EXPECT_FALSE(closedWithin(second, 0.2)) << c.name << ": the second was closed";
    close(scraper);
    close(first);
    close(second);
    settle();
  }
}

TEST(HttpServerTest, RequestDeadlineClosesSilentAndHalfSentClients) {
  ServerLimits limits;
  limits.requestTimeout = std::chrono::milliseconds(300);
  std::unique_ptr<HttpServer> server = serve(limits);
  const int silent = connectTo(server->port());
  const int half = connectTo(server->port());
  const std::string part = "GET /metrics HTTP/1.1\r\nHo";
  ASSERT_EQ(send(half, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedWithin(silent, 10.0));
  EXPECT_TRUE(closedWithin(half, 10.0));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  close(silent);
  close(half);
}

TEST(HttpServerTest, IdleKeptAliveConnectionClosesAfterTheIdleTime) {
  ServerLimits limits;
  limits.requestTimeout = std::chrono::milliseconds(200);
  limits.idleTimeout = std::chrono::milliseconds(1000);
  std::unique_ptr<HttpServer> server = serve(limits);
  const int s = connectTo(server->port());
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char buffer[4096];
  pollfd p = {s, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, 10000), 0);
  ASSERT_GT(recv(s, buffer, sizeof buffer, 0), 0);
  // Past the request deadline, within the idle time: still open.
  EXPECT_FALSE(closedWithin(s, 0.5));
  EXPECT_TRUE(closedWithin(s, 10.0));
  close(s);
}

TEST(HttpServerTest, RequestLimitCoversHeadAndBodyTogether) {
  ServerLimits limits;
  limits.maxRequestBytes = 1024;
  std::unique_ptr<HttpServer> server = serve(limits);
  const std::string head = "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  int s = connectTo(server->port());
  std::string reply;
  reply = roundTrip(s, head + std::string(1000, 'x'));
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 413"), 0) << reply;
  close(s);
  s = connectTo(server->port());
  reply = roundTrip(s, "GET /metrics HTTP/1.1\r\nX: " + std::string(1100, 'y') + "\r\n\r\n");
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 431"), 0) << reply;
  close(s);
  s = connectTo(server->port());
  reply = roundTrip(s, kScrape);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply;
  close(s);
}

TEST(HttpServerTest, RefusesAnAddressInUse) {
  std::unique_ptr<HttpServer> first = serve(ServerLimits());
  ServerSetup setup;
  setup.host = "127.0.0.1";
  setup.port = first->port();
  setup.metrics = [] { return std::string(); };
  try {
    HttpServer second(setup);
    FAIL() << "bound twice";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace utilmon
