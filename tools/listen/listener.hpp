// utilmon --listen's server lives in a module of its own, loaded only when
// --listen is given: a plain utilmon maps none of the HTTP, TLS, YAML and
// Prometheus libraries and pays none of their relocations.

#ifndef UTILMON_LISTENER_HPP_
#define UTILMON_LISTENER_HPP_

#include <memory>
#include <string>

#include "utilization_monitor.hpp"

namespace utilmon {

struct ListenRequest {
  // An address (IPv6 without brackets) or a host name, resolved at the
  // start to its first IPv4 address, else its first; empty: every address.
  std::string host;
  unsigned int port = 0;  // 0: any free port
  std::string webConfig;  // web configuration file; empty: none
};

// A running server; destroying it closes every connection and joins its
// threads.
class Listener {
 public:
  virtual ~Listener() = default;
  // "http://HOST:PORT/metrics" or "https://...", as bound.
  virtual std::string url() const = 0;
};

// Loads the module (LIBDIR/utilmon/utilmon-listen.so beside the core
// library) and starts serving `monitor`, which must outlive the
// result. On failure returns null and sets `error` to one line and
// `status` to utilmon's exit status: 2 for a web configuration that does
// not hold, 1 otherwise (cannot bind, module missing).
std::unique_ptr<Listener> openListener(UtilizationMonitor& monitor,
                                       const ListenRequest& request,
                                       std::string* error, int* status);

}  // namespace utilmon

// The module's one entry point, looked up by openListener().
extern "C" {
typedef utilmon::Listener* (*UtilmonListenFunction)(UtilizationMonitor* monitor,
                                                   const utilmon::ListenRequest* request,
                                                   std::string* error, int* status);
}
#define UTILMON_LISTEN_SYMBOL "utilmon_listen"

#endif  // UTILMON_LISTENER_HPP_
