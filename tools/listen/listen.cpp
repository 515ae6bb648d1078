// The server module: the collector library's UtilizationCollector and the
// exporter's own process_* families, written by prometheus-cpp's text
// serializer, behind HttpServer with a landing page, configured from the
// web configuration file.

#include <signal.h>
#include <sys/resource.h>

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "basic_auth.hpp"
#include "http_server.hpp"
#include "landing_page.hpp"
#include "listener.hpp"
#include "process_metrics.hpp"
#include "tls_context.hpp"
#include "utilization_monitor_prometheus.hpp"
#include "web_config.hpp"

#ifndef UTILMON_VERSION
#error "UTILMON_VERSION: utilmon's version"
#endif

namespace utilmon {

namespace {

// Descriptors kept back for the process itself beside the connections.
const rlim_t kSpareDescriptors = 64;

// Connections capped below the descriptors the process may have, so that
// the cap, not EMFILE, decides who is turned away. The limit is left as it
// is: the service's sandbox refuses setrlimit (@resources).
std::size_t connectionCap(std::size_t wanted) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t room = limit.rlim_cur > 2 * kSpareDescriptors ? limit.rlim_cur - kSpareDescriptors
                                                            : limit.rlim_cur / 2;
  return std::min<std::size_t>(wanted, static_cast<std::size_t>(room));
}

std::string scopeOf(UtilizationMonitor& monitor) {
  if (monitor.getScope() != UtilizationMonitor::ContainerScope) return "host";
  const int target = monitor.getTargetPid();
  return target == 0 ? "container" : "container of process " + std::to_string(target);
}

class ServedListener : public Listener {
 public:
  ServedListener(UtilizationMonitor& monitor, const ListenRequest& request, WebConfig config)
      : collector_(monitor), process_(ProcessSource::self()) {
    ServerSetup setup;
    setup.host = request.host;
    setup.port = request.port;
    setup.limits.maxConnections = connectionCap(setup.limits.maxConnections);
    if (config.tls.enabled) setup.tls = std::make_shared<TlsContextSource>(config.tls);
    if (!config.users.empty()) setup.auth = std::make_shared<BasicAuth>(config.users);
    setup.headers = config.headers;
    setup.rateInterval = config.rateLimit.interval;
    setup.rateBurst = config.rateLimit.burst;
    setup.metrics = [this] {
      std::vector<prometheus::MetricFamily> families = collector_.Collect();
      for (auto& family : processFamilies(readProcess(process_))) {
        families.push_back(std::move(family));
      }
      return serializer_.Serialize(families);
    };
    setup.landingPage = landingPage({UTILMON_VERSION, scopeOf(monitor)});
    https_ = config.tls.enabled;
    server_.reset(new HttpServer(std::move(setup)));
  }

  std::string url() const override {
    return (https_ ? "https://" : "http://") + server_->address() + "/metrics";
  }

 private:
  UtilizationCollector collector_;
  ProcessSource process_;
  prometheus::TextSerializer serializer_;
  bool https_ = false;
  std::unique_ptr<HttpServer> server_;  // last: stopped before the rest goes
};

}  // namespace

}  // namespace utilmon

extern "C" __attribute__((visibility("default"))) utilmon::Listener* utilmon_listen(
    UtilizationMonitor* monitor, const utilmon::ListenRequest* request, std::string* error,
    int* status) {
  using namespace utilmon;
  // Sockets are written with MSG_NOSIGNAL; ignoring SIGPIPE besides keeps
  // utilmon --listen --format's behaviour: a reader of standard output that
  // goes away shows up as a failed write, exit 1.
  signal(SIGPIPE, SIG_IGN);
  // The whole file is checked (certificates loaded, hashes read) before
  // the port is bound: the listener takes them on before its server.
  try {
    WebConfig config;
    if (!request->webConfig.empty()) config = readWebConfig(request->webConfig);
    return new ServedListener(*monitor, *request, std::move(config));
  } catch (const WebConfigError& e) {
    *error = "--web-config " + request->webConfig + ": " + e.what();
    *status = 2;
  } catch (const std::exception& e) {
    *error = e.what();
    *status = 1;
  }
  return nullptr;
}
