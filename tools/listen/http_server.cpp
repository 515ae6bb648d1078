// One io_context on one thread. Each connection is a Session that owns its
// stream and buffer and is kept alive by the handlers it has pending; the
// server knows every session through a list ordered by when each last made
// progress (accepted, or bytes of an answer taken by the peer), and counts
// them per source. The cap takes its victim from the source with the most
// connections, the one of them without progress for longest: a client that
// stops reading its answers ages there like one that sends nothing, and one
// that floods connections closes its own.

#include "http_server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/optional.hpp>
#include <algorithm>
#include <cctype>
#include <list>
#include <map>
#include <stdexcept>
#include <thread>

#include "basic_auth.hpp"
#include "gzip.hpp"
#include "client_source.hpp"
#include "password_checks.hpp"
#include "rate_limits.hpp"
#include "tls_context.hpp"

namespace utilmon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

const char kMetricsPath[] = "/metrics";
const char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
const char kTextType[] = "text/plain; charset=utf-8";
const char kHtmlType[] = "text/html; charset=utf-8";
const char kLandingPath[] = "/";
const char kChallenge[] = "Basic realm=\"utilmon\"";
const std::chrono::milliseconds kAcceptRetry(50);
// A TLS client's first record is a handshake record.
const unsigned char kTlsHandshakeRecord = 0x16;
// How long the rest of a plain-HTTP request at the TLS port is read and
// dropped after the answer, so that closing with it unread does not reset
// the connection and take the answer with it.
const std::chrono::milliseconds kPlainHttpLinger(1000);
// Answers the kernel holds for a client that does not read them: past
// this, writing waits (and the next request is not read) instead of
// filling a send buffer that autotuning lets grow to megabytes.
const int kUnsentBytes = 16384;

class SessionBase;

}  // namespace

struct HttpServer::Impl {
  ServerSetup setup;
  std::string address;
  unsigned int port = 0;
  // Every open session, the one without progress for longest first.
  // Declared before the io_context: sessions its destructor frees leave
  // this list.
  std::list<SessionBase*> sessions;
  // Open sessions per source (client_source.hpp).
  std::map<std::string, std::size_t> perSource;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  // Admitted per client address (password_checks.hpp); past its bounds a
  // request is told to come back.
  std::unique_ptr<PasswordChecks> checks;
  std::unique_ptr<SourceRateLimits> rate;  // null: no rate limit
  bool stopping = false;
  std::thread thread;

  void accept();
  void onAccept(const beast::error_code& error, tcp::socket socket);
  bool evictOne();
};

namespace {

class SessionBase {
 public:
  // `socket` is the session's, before it moves into the stream.
  SessionBase(HttpServer::Impl& server, const tcp::socket& socket)
      : server_(server) {
    beast::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (!error) source_ = sourceOf(peer.address());
    ++server_.perSource[source_];
    place_ = server_.sessions.insert(server_.sessions.end(), this);
  }
  virtual ~SessionBase() { leave(); }
  SessionBase(const SessionBase&) = delete;
  SessionBase& operator=(const SessionBase&) = delete;

  // Closes the connection now; pending operations end with an error and
  // drop the session. Only on the I/O thread.
  virtual void close() = 0;

  // The client's source; "" when its address could not be read.
  const std::string& source() const { return source_; }

 protected:
  // Out of the server's list: closed sessions no longer count.
  void leave() {
    if (listed_) {
      server_.sessions.erase(place_);
      const auto count = server_.perSource.find(source_);
      if (--count->second == 0) server_.perSource.erase(count);
      listed_ = false;
    }
  }
  // The peer took bytes of an answer: to the end of the list.
  void progressed() {
    if (listed_) server_.sessions.splice(server_.sessions.end(), server_.sessions, place_);
  }

  HttpServer::Impl& server_;

 private:
  std::string source_;
  std::list<SessionBase*>::iterator place_;
  bool listed_ = true;
};

// Chunked is the one transfer coding read. With any other, or chunked not
// alone, where the body ends is unknown: RFC 9112 asks for 400 and a closed
// connection, never for taking the body as the next request.
bool codingsKnown(const http::fields& fields) {
  int codings = 0;
  bool chunked = true;
  const auto range = fields.equal_range(http::field::transfer_encoding);
  for (auto field = range.first; field != range.second; ++field) {
    const beast::string_view list = field->value();
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(',', start);
      if (end == beast::string_view::npos) end = list.size();
      std::string coding;
      for (std::size_t i = start; i < end; ++i) {
        const char c = list[i];
        if (c != ' ' && c != '\t') {
          coding += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
      }
      if (!coding.empty()) {
        ++codings;
        chunked = chunked && coding == "chunked";
      }
      start = end + 1;
    }
  }
  // An empty field names no coding: no more known than an unknown one.
  return range.first == range.second || (codings == 1 && chunked);
}

// What makes a request's head ambiguous, or nullptr. Where the body ends
// is unclear with both Transfer-Encoding and Content-Length (a proxy in
// front may read either); which host is asked for, with no Host in
// HTTP/1.1 or with two. RFC 9112 asks for 400 and a closed connection.
const char* ambiguity(const http::request<http::string_body>& head) {
  if (!codingsKnown(head)) return "unknown transfer coding\n";
  if (head.count(http::field::transfer_encoding) > 0 &&
      head.count(http::field::content_length) > 0) {
    return "Transfer-Encoding with Content-Length\n";
  }
  const std::size_t hosts = head.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return "one Host field is needed\n";
  return nullptr;
}

bool quietEnd(const beast::error_code& error) {
  return error == http::error::end_of_stream || error == http::error::partial_message ||
         error == beast::error::timeout || error == asio::error::eof ||
         error == asio::error::operation_aborted || error == asio::error::connection_reset ||
         error == asio::ssl::error::stream_truncated;
}

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // Plain: the socket is the stream.
  Session(HttpServer::Impl& server, tcp::socket socket)
      : SessionBase(server, socket),
        stream_(std::move(socket)),
        buffer_(server.setup.limits.maxRequestBytes) {}
  // TLS: the context is held for as long as the stream uses it.
  Session(HttpServer::Impl& server, tcp::socket socket,
          std::shared_ptr<asio::ssl::context> context)
      : SessionBase(server, socket),
        context_(std::move(context)),
        stream_(std::move(socket), *context_),
        buffer_(server.setup.limits.maxRequestBytes) {}

  void start() {
    lowest().expires_after(server_.setup.limits.requestTimeout);
    handshake();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    leave();
    beast::error_code ignored;
    if (serializer_) {
      // An answer cut short is reset: the kernel drops what the peer has
      // not taken instead of trying to deliver it.
      lowest().socket().set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    lowest().close();
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  std::shared_ptr<Session> self() { return this->shared_from_this(); }

  void handshake();
  void shutdown();

  // Plain HTTP at the TLS port: a TLS alert would reach that client as
  // garbage, so it is told in plain text, as Go's servers tell it.
  void refusePlainHttp() {
    static const std::string answer = [] {
      const std::string body = "Client sent an HTTP request to an HTTPS server.\n";
      return "HTTP/1.1 400 Bad Request\r\nContent-Type: " + std::string(kTextType) +
             "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    }();
    lowest().expires_after(server_.setup.limits.writeTimeout);
    auto me = self();
    asio::async_write(lowest(), asio::buffer(answer),
                      [me](const beast::error_code& error, std::size_t) {
                        if (error || me->closed_) return me->close();
                        beast::error_code ignored;
                        me->lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
                        me->lowest().expires_after(kPlainHttpLinger);
                        me->drain(me->server_.setup.limits.maxRequestBytes);
                      });
  }

  // Reads and drops up to `left` more bytes, then closes: at the peer's
  // end, an error or the deadline, whichever comes first.
  void drain(std::size_t left) {
    buffer_.clear();
    auto me = self();
    lowest().async_read_some(buffer_.prepare(std::min(left, buffer_.max_size())),
                             [me, left](const beast::error_code& error, std::size_t bytes) {
                               if (error || me->closed_ || bytes >= left) return me->close();
                               me->drain(left - bytes);
                             });
  }

  // A new request: its deadline is already set for the first one; a later
  // one gets the idle time until its first byte, then the request time.
  void readRequest(bool first) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.setup.limits.maxRequestBytes));
    parser_->body_limit(server_.setup.limits.maxRequestBytes);
    if (first) return readHeader();
    if (buffer_.size() > 0) {
      lowest().expires_after(server_.setup.limits.requestTimeout);
      return readHeader();
    }
    lowest().expires_after(server_.setup.limits.idleTimeout);
    auto me = self();
    stream_.async_read_some(buffer_.prepare(buffer_.max_size() - buffer_.size()),
                            [me](const beast::error_code& error, std::size_t bytes) {
                              if (error) return me->fail(error);
                              me->buffer_.commit(bytes);
                              me->lowest().expires_after(me->server_.setup.limits.requestTimeout);
                              me->readHeader();
                            });
  }

  void readHeader() {
    auto me = self();
    http::async_read_header(stream_, buffer_, *parser_,
                            [me](const beast::error_code& error, std::size_t bytes) {
                              if (error) return me->fail(error);
                              if (const char* why = ambiguity(me->parser_->get())) {
                                return me->respond(http::status::bad_request, why, false);
                              }
                              if (me->parser_->is_done()) return me->handle();
                              // The parser checks a Content-Length against its
                              // limit while it reads the head: what is left of
                              // the request's bytes is checked here.
                              const std::size_t limit = me->server_.setup.limits.maxRequestBytes;
                              const std::size_t left = bytes < limit ? limit - bytes : 0;
                              const auto length = me->parser_->content_length();
                              if (length && *length > left) return me->fail(http::error::body_limit);
                              me->parser_->body_limit(left);
                              me->readBody();
                            });
  }

  void readBody() {
    auto me = self();
    http::async_read(stream_, buffer_, *parser_,
                     [me](const beast::error_code& error, std::size_t) {
                       if (error) return me->fail(error);
                       me->handle();
                     });
  }

  void fail(const beast::error_code& error) {
    if (closed_) return;
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
      return respond(http::status::request_header_fields_too_large, "request too large\n", false);
    }
    if (error == http::error::body_limit) {
      return respond(http::status::payload_too_large, "request too large\n", false);
    }
    if (!quietEnd(error) &&
        error.category() == beast::error_code(http::error::bad_method).category()) {
      return respond(http::status::bad_request, "bad request\n", false);
    }
    close();
  }

  void handle() {
    request_ = parser_->release();
    // Before the password check, so that guesses spend tokens, not bcrypt;
    // per source, so that a flood spends its own.
    if (server_.rate && !server_.rate->take(source())) {
      return respond(http::status::too_many_requests, "Too Many Requests\n", request_.keep_alive());
    }
    if (!server_.setup.auth) return route(true);
    BasicAuth::Credentials credentials;
    const auto header = request_.find(http::field::authorization);
    if (header == request_.end() ||
        !BasicAuth::parse(std::string(header->value()), &credentials)) {
      return route(false);
    }
    if (server_.setup.auth->remembered(credentials)) return route(true);
    // Checks are admitted by the source read at accept; without one there
    // is no network to admit this one as.
    if (source().empty()) return close();
    auto me = self();
    // The answer comes back to the I/O thread, which alone holds the
    // session from then on.
    auto done = [me, credentials](bool passed) mutable {
      asio::io_context& io = me->server_.io;
      asio::post(io, [me = std::move(me), credentials, passed]() {
        if (me->closed_) return;
        if (passed) me->server_.setup.auth->remember(credentials);
        me->route(passed);
      });
    };
    if (!server_.checks->submit(source(), credentials, std::move(done))) {
      return respond(http::status::service_unavailable, "busy checking passwords\n",
                     false);
    }
  }

  void route(bool authorized) {
    if (!authorized) {
      return respond(http::status::unauthorized, "Unauthorized\n", request_.keep_alive());
    }
    const beast::string_view target = request_.target();
    const beast::string_view path = target.substr(0, target.find('?'));
    const bool landing = path == kLandingPath && !server_.setup.landingPage.empty();
    if (!landing && path != kMetricsPath) {
      return respond(http::status::not_found, "404 page not found\n", request_.keep_alive());
    }
    const http::verb method = request_.method();
    if (method != http::verb::get && method != http::verb::head) {
      return respond(http::status::method_not_allowed, "method not allowed\n",
                     request_.keep_alive());
    }
    if (landing) {
      return respond(http::status::ok, server_.setup.landingPage, request_.keep_alive(),
                     kHtmlType);
    }
    respondMetrics();
  }

  // The metrics, in gzip when the request takes it (as every Prometheus
  // asks); uncompressed if zlib fails.
  void respondMetrics() {
    std::string body = server_.setup.metrics();
    std::string accepted;
    const auto range = request_.equal_range(http::field::accept_encoding);
    for (auto field = range.first; field != range.second; ++field) {
      const beast::string_view value = field->value();
      accepted.append(accepted.empty() ? "" : ", ").append(value.data(), value.size());
    }
    if (acceptsGzip(accepted)) {
      try {
        std::string compressed = gzipCompress(body);
        return respond(http::status::ok, std::move(compressed), request_.keep_alive(),
                       kMetricsType, "gzip");
      } catch (const std::exception&) {
      }
    }
    respond(http::status::ok, std::move(body), request_.keep_alive(), kMetricsType);
  }

  // `type` null: plain text; the metrics (kMetricsType) vary by
  // Accept-Encoding, and come in `encoding` when it is not null.
  void respond(http::status status, std::string body, bool keepAlive,
               const char* type = nullptr, const char* encoding = nullptr) {
    response_ = {};
    response_.version(11);
    response_.result(status);
    response_.set(http::field::content_type, type != nullptr ? type : kTextType);
    for (const auto& header : server_.setup.headers) response_.set(header.first, header.second);
    if (type == kMetricsType) response_.set(http::field::vary, "Accept-Encoding");
    if (encoding != nullptr) response_.set(http::field::content_encoding, encoding);
    if (status == http::status::unauthorized) {
      response_.set(http::field::www_authenticate, kChallenge);
    } else if (status == http::status::method_not_allowed) {
      response_.set(http::field::allow, "GET, HEAD");
    }
    response_.content_length(body.size());
    if (request_.method() != http::verb::head) response_.body() = std::move(body);
    response_.keep_alive(keepAlive);
    // HTTP/1.0 keeps a connection only when the answer says so.
    if (keepAlive && request_.version() < 11) {
      response_.set(http::field::connection, "keep-alive");
    }
    lowest().expires_after(server_.setup.limits.writeTimeout);
    serializer_.emplace(response_);
    write(keepAlive);
  }

  // The answer a piece at a time, each piece the peer takes being progress;
  // the next request is read only once all of it is written.
  void write(bool keepAlive) {
    auto me = self();
    http::async_write_some(stream_, *serializer_,
                           [me, keepAlive](const beast::error_code& error, std::size_t) {
                             if (error || me->closed_) return me->close();
                             me->progressed();
                             if (!me->serializer_->is_done()) return me->write(keepAlive);
                             me->serializer_.reset();
                             if (!keepAlive) return me->shutdown();
                             me->request_ = {};
                             me->readRequest(false);
                           });
  }

  std::shared_ptr<asio::ssl::context> context_;  // before the stream that uses it
  Stream stream_;
  beast::flat_buffer buffer_;
  boost::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  boost::optional<http::response_serializer<http::string_body>> serializer_;  // of response_
  bool closed_ = false;
};

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<beast::ssl_stream<beast::tcp_stream>>;

template <>
void PlainSession::handshake() {
  readRequest(true);
}

// The first byte alone is read before OpenSSL sees it, and handed to the
// handshake: one that cannot start a TLS record is most likely plain HTTP.
template <>
void TlsSession::handshake() {
  auto me = self();
  lowest().async_read_some(buffer_.prepare(1), [me](const beast::error_code& error,
                                                    std::size_t bytes) {
    if (error || me->closed_) return me->close();
    me->buffer_.commit(bytes);
    const auto first = static_cast<const unsigned char*>(me->buffer_.data().data());
    if (*first != kTlsHandshakeRecord) return me->refusePlainHttp();
    me->stream_.async_handshake(asio::ssl::stream_base::server, me->buffer_.data(),
                                [me](const beast::error_code& error, std::size_t used) {
                                  if (error) return me->close();
                                  me->buffer_.consume(used);
                                  // Decrypted bytes come through the stream:
                                  // none may be left here from before.
                                  if (me->buffer_.size() != 0) return me->close();
                                  me->readRequest(true);
                                });
  });
}

template <>
void PlainSession::shutdown() {
  beast::error_code ignored;
  lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
  close();
}

template <>
void TlsSession::shutdown() {
  auto me = self();
  stream_.async_shutdown([me](const beast::error_code&) { me->close(); });
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Opens and binds; an IPv6 socket on one family only unless `dualStack`.
void bindAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack,
                  beast::error_code& error) {
  acceptor.open(endpoint.protocol(), error);
  if (error) return;
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(!dualStack), error);
  if (error) return;
  acceptor.bind(endpoint, error);
}

// Every address, as Prometheus' exporters take ":PORT": IPv6's any address
// with IPv4 mapped onto it, or IPv4's on a host without IPv6. Returns the
// host bound.
std::string bindEveryAddress(tcp::acceptor& acceptor, unsigned short port,
                             beast::error_code& error) {
  bindAcceptor(acceptor, tcp::endpoint(tcp::v6(), port), true, error);
  // A port in use or refused is so on IPv4 too: said as it is.
  if (!error || error == asio::error::address_in_use || error == asio::error::access_denied) {
    return "::";
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  bindAcceptor(acceptor, tcp::endpoint(tcp::v4(), port), false, error);
  return "0.0.0.0";
}

// A host name, taken as Go's net.Listen takes it (and so node_exporter and
// the other exporters): resolved once, at the start, and only its first
// IPv4 address bound, else its first address. The resolver's answer is
// numeric from then on: a name that later resolves elsewhere moves nothing.
asio::ip::address resolveHost(const std::string& name, const std::string& requested) {
  addrinfo hints = addrinfo();
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    throw std::runtime_error("cannot listen on " + requested + ": " + name +
                             " does not resolve (" + gai_strerror(status) + ")");
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
    if (chosen == nullptr && a->ai_family == AF_INET6) chosen = a;
  }
  asio::ip::address address;
  if (chosen != nullptr && chosen->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(chosen->ai_addr);
    address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  } else if (chosen != nullptr) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
    asio::ip::address_v6::bytes_type bytes;
    std::copy(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16, bytes.begin());
    address = asio::ip::address_v6(bytes, in6->sin6_scope_id);
  }
  freeaddrinfo(found);
  if (chosen == nullptr) {
    throw std::runtime_error("cannot listen on " + requested + ": " + name +
                             " has no IPv4 or IPv6 address");
  }
  return address;
}

}  // namespace

bool HttpServer::Impl::evictOne() {
  if (sessions.empty()) return false;
  // The source with the most connections; of sources with as many, the
  // one whose session has made no progress for longest.
  std::size_t most = 0;
  for (const auto& source : perSource) most = std::max(most, source.second);
  for (SessionBase* session : sessions) {
    if (perSource.find(session->source())->second == most) {
      session->close();
      return true;
    }
  }
  return false;
}

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](const beast::error_code& error, tcp::socket socket) {
    onAccept(error, std::move(socket));
  });
}

void HttpServer::Impl::onAccept(const beast::error_code& error, tcp::socket socket) {
  if (stopping) return;
  if (error) {
    // Out of descriptors: make room, or wait for some to be closed.
    if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
        error.value() == ENFILE) {
      if (!evictOne()) {
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](const beast::error_code& e) {
          if (!e && !stopping) accept();
        });
        return;
      }
    }
    return accept();
  }
  if (sessions.size() >= setup.limits.maxConnections && !evictOne()) {
    beast::error_code ignored;
    socket.close(ignored);
    return accept();
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytes,
             sizeof kUnsentBytes);
  if (setup.tls) {
    std::make_shared<TlsSession>(*this, std::move(socket), setup.tls->current())->start();
  } else {
    std::make_shared<PlainSession>(*this, std::move(socket))->start();
  }
  accept();
}

HttpServer::HttpServer(ServerSetup setup) : impl_(new Impl) {
  Impl& impl = *impl_;
  impl.setup = std::move(setup);
  const std::string requested = bracketed(impl.setup.host) + ":" + std::to_string(impl.setup.port);
  const auto port = static_cast<unsigned short>(impl.setup.port);
  beast::error_code error;
  auto refuse = [&](const beast::error_code& e) {
    throw std::runtime_error("cannot listen on " + requested + ": " + e.message());
  };
  if (impl.setup.host.empty()) {
    impl.setup.host = bindEveryAddress(impl.acceptor, port, error);
  } else {
    asio::ip::address host = asio::ip::make_address(impl.setup.host, error);
    if (error) {
      error.clear();
      host = resolveHost(impl.setup.host, requested);
      impl.setup.host = host.to_string();
    }
    // An IPv4-mapped address is served as the IPv4 address it maps, which an
    // IPv6-only socket could not bind.
    if (host.is_v6() && host.to_v6().is_v4_mapped()) {
      host = asio::ip::make_address_v4(asio::ip::v4_mapped, host.to_v6());
      impl.setup.host = host.to_string();
    }
    bindAcceptor(impl.acceptor, tcp::endpoint(host, port), false, error);
  }
  if (error) refuse(error);
  impl.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) refuse(error);
  impl.port = impl.acceptor.local_endpoint(error).port();
  impl.address = bracketed(impl.setup.host) + ":" + std::to_string(impl.port);
  if (impl.setup.auth) impl.checks.reset(new PasswordChecks(impl.setup.auth));
  if (impl.setup.rateInterval.count() > 0) {
    impl.rate.reset(new SourceRateLimits(impl.setup.rateInterval, impl.setup.rateBurst));
  }
  impl.accept();
  impl.thread = std::thread([&impl] { impl.io.run(); });
}

HttpServer::~HttpServer() {
  Impl& impl = *impl_;
  asio::post(impl.io, [&impl] {
    impl.stopping = true;
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.retry.cancel();
    while (!impl.sessions.empty()) impl.sessions.front()->close();
  });
  asio::post(impl.io, [&impl] { impl.io.stop(); });
  impl.thread.join();
  // Not joined: queued checks are dropped and one in bcrypt is not waited
  // for, at any cost. Answers posted meanwhile go with the io_context.
  if (impl.checks) impl.checks->stop();
}

const std::string& HttpServer::address() const { return impl_->address; }

unsigned int HttpServer::port() const { return impl_->port; }

}  // namespace utilmon
