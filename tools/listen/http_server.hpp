// The HTTP(S) server behind utilmon --listen, on Boost.Beast and
// Boost.Asio: one I/O thread serves every connection asynchronously, so a
// slow or silent client holds a few hundred bytes and a descriptor, never a
// thread.

#ifndef UTILMON_HTTP_SERVER_HPP_
#define UTILMON_HTTP_SERVER_HPP_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace utilmon {

class BasicAuth;
class TlsContextSource;

struct ServerLimits {
  // From accepting a connection (TLS handshake included), or from the first
  // byte of a later request on a kept-alive one, to the request's last byte.
  std::chrono::milliseconds requestTimeout{5000};
  // A kept-alive connection with no new request closes after this.
  std::chrono::milliseconds idleTimeout{120000};
  // Writing a response (and a TLS close) must end within this.
  std::chrono::milliseconds writeTimeout{10000};
  // Open connections; past it, accepting one closes a connection of the
  // source (IPv4 address, IPv6 /64) with the most open, the one of them
  // that has made no progress for longest: since it was accepted, or since
  // the peer last took bytes of an answer (a client that does not read its
  // answers goes like one that sends nothing). A flood from one source thus
  // closes its own connections, not a scrape from another.
  std::size_t maxConnections = 512;
  // A request's head and body together.
  std::size_t maxRequestBytes = 16384;
};

struct ServerSetup {
  // Numeric IPv4 or IPv6 address, without brackets, or a host name, bound
  // to its first IPv4 address, else its first; an IPv4-mapped one
  // (::ffff:a.b.c.d) is served as the IPv4 address. An IPv6 address is
  // served on IPv6 only. Empty: every address, IPv6 and IPv4 on one socket
  // ("::"), or IPv4's ("0.0.0.0") where the host has no IPv6.
  std::string host;
  unsigned int port = 0;  // 0: any free port (see HttpServer::port())
  ServerLimits limits;
  std::shared_ptr<TlsContextSource> tls;  // null: plain HTTP
  std::shared_ptr<BasicAuth> auth;        // null: no authentication
  std::vector<std::pair<std::string, std::string>> headers;  // on every response
  // Requests past a token bucket of one token each rateInterval, at most
  // rateBurst held, are answered 429; each client source has a bucket of
  // its own, within the bounds of rate_limits.hpp. 0: no limit.
  std::chrono::nanoseconds rateInterval{0};
  unsigned rateBurst = 1;
  // The body of GET /metrics, in the text exposition format. Called on the
  // I/O thread, one call at a time; must not throw.
  std::function<std::string()> metrics;
  // The HTML document of GET /; empty: 404 there as on any other path.
  std::string landingPage;
};

// Serves GET and HEAD /metrics (query strings ignored), in gzip when the
// request's Accept-Encoding takes it, and / when there is a landing page;
// 404 for other paths, 405 for other methods on those, 401 with a Basic
// challenge when authentication is configured and the request does not
// pass it, 429 past the source's rate limit (before authentication), 400,
// 413 or 431 for requests it cannot take (400 for a transfer coding other
// than chunked), after which it closes the connection. Pipelined requests are
// answered one at a time: the next is read once the answer is written, and
// writing waits while 16 KiB of answers lie unsent in the kernel.
class HttpServer {
 public:
  // Binds and listens, then starts the I/O thread (which inherits the
  // calling thread's signal mask). Throws std::runtime_error
  // "cannot listen on HOST:PORT: REASON" when it cannot.
  explicit HttpServer(ServerSetup setup);
  // Closes every connection, joins the I/O thread and stops the password
  // checks without waiting for one under way (PasswordChecks::stop()).
  // Never throws.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "HOST:PORT" as bound, IPv6 hosts in brackets ("[::]:PORT" for every
  // address).
  const std::string& address() const;
  // The bound port. Any thread.
  unsigned int port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace utilmon

#endif  // UTILMON_HTTP_SERVER_HPP_
