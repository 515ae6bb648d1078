// The web configuration parser on arbitrary text: it must end in a
// configuration or a WebConfigError with a one-line message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const utilmon::WebConfig config = utilmon::parseWebConfig(text, "/etc/utilmon");
    // What the parser promises about what it lets through.
    if (config.tls.enabled && ((config.tls.certFile.empty() && config.tls.certPem.empty()) ||
                               (config.tls.keyFile.empty() && config.tls.keyPem.empty()))) {
      std::abort();
    }
    if (config.tls.minVersion > config.tls.maxVersion) std::abort();
    if (!config.tls.certFile.empty() && !config.tls.certPem.empty()) std::abort();
    if (!config.tls.keyFile.empty() && !config.tls.keyPem.empty()) std::abort();
    if (config.rateLimit.burst == 0 || config.rateLimit.interval.count() < 0) std::abort();
    for (const auto& user : config.users) {
      if (user.first.empty() || user.first.find(':') != std::string::npos) std::abort();
    }
    for (const auto& header : config.headers) {
      for (const char c : header.second) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
      }
    }
  } catch (const utilmon::WebConfigError& e) {
    const std::string message = e.what();
    if (message.empty()) std::abort();
  }
  return 0;
}
