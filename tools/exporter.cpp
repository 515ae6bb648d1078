// utilmon --listen on prometheus-cpp's Exposer (civetweb underneath), with
// the collector library's UtilizationCollector as its only collectable.

#include "exporter.hpp"

#include <CivetServer.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <prometheus/exposer.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utilization_monitor_prometheus.hpp"

namespace utilmon {

namespace {

// Bounded: a scrape takes microseconds, so a few threads keep up with many
// scrapers, and a slow or silent client frees its thread after the timeout.
const char kServerThreads[] = "4";
const char kRequestTimeoutMillis[] = "5000";
const char kMaxRequestBytes[] = "16384";

const char kMetricsPath[] = "/metrics";

// civetweb would print its own reasons for a failed bind; utilmon says it in
// one line of its own.
int quiet(const struct mg_connection*, const char*) { return 1; }

// civetweb hands a handler every path below its own ("/metrics/x"); only
// /metrics itself is served, anything else is answered 404 here.
int onlyMetrics(struct mg_connection* connection) {
  const struct mg_request_info* request = mg_get_request_info(connection);
  if (request != NULL && request->local_uri != NULL &&
      std::strcmp(request->local_uri, kMetricsPath) == 0) {
    return 0;
  }
  mg_send_http_error(connection, 404, "Not Found");
  return 404;
}

// mg_check_feature's bit for IPv6 listening.
const unsigned kCivetwebIpv6 = 8;

// A numeric IPv4 or IPv6 address and port as a socket address.
bool toSocketAddress(const std::string& host, unsigned int port,
                     sockaddr_storage* storage, socklen_t* length) {
  *storage = sockaddr_storage();
  sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(storage);
  sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *length = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *length = sizeof *v6;
    return true;
  }
  return false;
}

// civetweb tells a failed bind by a null context only: bind the address once
// here (as civetweb will, with SO_REUSEADDR) to say why. Empty if it binds.
std::string whyNotBindable(const std::string& host, unsigned int port) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!toSocketAddress(host, port, &storage, &length)) return "not an address";
  const int probe = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return strerror(errno);
  const int on = 1;
  setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  std::string why;
  if (bind(probe, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    why = strerror(errno);
  }
  close(probe);
  return why;
}

// Connects to host:port and hangs up at once; errors are of no interest.
void knock(const std::string& host, unsigned int port) {
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!toSocketAddress(host, port, &storage, &length)) return;
  const int s = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  connect(s, reinterpret_cast<sockaddr*>(&storage), length);
  close(s);
}

}  // namespace

struct Exporter::Server {
  CivetCallbacks callbacks;
  std::unique_ptr<prometheus::Exposer> exposer;
  std::shared_ptr<UtilizationCollector> collector;
};

Exporter::Exporter(UtilizationMonitor& monitor, const std::string& host,
                   unsigned int port)
    : server_(new Server) {
  const bool ipv6 = host.find(':') != std::string::npos;
  address_ = (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  port_ = port;
  // A wildcard address is reached through loopback.
  wakeHost_ = host == "0.0.0.0" ? "127.0.0.1" : host == "::" ? "::1" : host;
  const std::vector<std::string> options = {
      "listening_ports",    address_,
      "num_threads",        kServerThreads,
      "request_timeout_ms", kRequestTimeoutMillis,
      "max_request_size",   kMaxRequestBytes,
  };
  if (ipv6 && !mg_check_feature(kCivetwebIpv6)) {
    throw std::runtime_error("cannot listen on " + address_ +
                             ": this build's HTTP server (civetweb) has no "
                             "IPv6 support");
  }
  const std::string why = whyNotBindable(host, port);
  if (!why.empty()) {
    throw std::runtime_error("cannot listen on " + address_ + ": " + why);
  }
  server_->callbacks.log_message = quiet;
  server_->callbacks.begin_request = onlyMetrics;
  try {
    server_->exposer.reset(
        new prometheus::Exposer(options, &server_->callbacks));
  } catch (const std::exception&) {
    // Bindable a moment ago; taken since, or refused by civetweb itself.
    throw std::runtime_error("cannot listen on " + address_);
  }
  server_->collector = std::make_shared<UtilizationCollector>(monitor);
  server_->exposer->RegisterCollectable(server_->collector, kMetricsPath);
}

Exporter::~Exporter() {
  // civetweb's listener notices a stop only when its poll returns, which
  // takes up to two seconds on an idle socket: connections wake it.
  std::atomic<bool> stopped(false);
  std::thread waker([this, &stopped] {
    while (!stopped) {
      knock(wakeHost_, port_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The server's threads go first: none may still be collecting when the
  // collector goes.
  server_->exposer.reset();
  stopped = true;
  waker.join();
}

}  // namespace utilmon
