// utilmon --listen: the monitor's figures served to Prometheus at /metrics.

#ifndef UTILMON_EXPORTER_HPP_
#define UTILMON_EXPORTER_HPP_

#include <memory>
#include <string>

#include "utilization_monitor.hpp"

namespace utilmon {

// An HTTP server on one address with a few worker threads, answering
// GET /metrics from the monitor and 404 for any other path; nothing is
// served from disk. Its threads inherit the creating thread's signal mask.
class Exporter {
 public:
  // Binds `host` (numeric, IPv6 without brackets) and `port` and starts
  // serving. Throws std::runtime_error with a one-line reason naming the
  // address when it cannot bind. The monitor must outlive the exporter.
  Exporter(UtilizationMonitor& monitor, const std::string& host,
           unsigned int port);
  // Stops serving and joins the server's threads. Never throws.
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // "HOST:PORT", with IPv6 hosts in brackets, as given to the constructor.
  const std::string& address() const { return address_; }

 private:
  struct Server;
  std::string address_;
  std::string wakeHost_;  // where to connect to wake the listener at the end
  unsigned int port_;
  std::unique_ptr<Server> server_;
};

}  // namespace utilmon

#endif  // UTILMON_EXPORTER_HPP_
