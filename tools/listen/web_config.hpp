// The web configuration file that exporters and Prometheus read
// (--web-config): TLS, basic-auth users and extra response headers.
// Parsing here only checks the file's form; loading the certificates and
// checking the hashes is done by TlsContextSource and BasicAuth.

#ifndef UTILMON_WEB_CONFIG_HPP_
#define UTILMON_WEB_CONFIG_HPP_

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace utilmon {

// The five client certificate policies, named as in the file.
enum class ClientAuth {
  kNoClientCert,                // no certificate asked for
  kRequestClientCert,           // asked for, neither required nor verified
  kRequireAnyClientCert,        // required, not verified
  kVerifyClientCertIfGiven,     // asked for, verified when sent
  kRequireAndVerifyClientCert,  // required and verified
};

// Protocol versions as OpenSSL numbers them (TLS1_VERSION...). Each of the
// certificate, the key and the client CAs comes from a file or inline PEM
// text, never both.
struct TlsSettings {
  bool enabled = false;  // a certificate and a key given
  std::string certFile;  // absolute, or relative to the config's directory
  std::string certPem;   // inline (cert)
  std::string keyFile;
  std::string keyPem;        // inline (key)
  std::string clientCaFile;  // empty: none
  std::string clientCaPem;   // inline (client_ca)
  ClientAuth clientAuth = ClientAuth::kNoClientCert;
  int minVersion = 0x0303;  // TLS 1.2
  int maxVersion = 0x0304;  // TLS 1.3
  // OpenSSL names of the TLS 1.2-and-older suites, in the file's order;
  // empty: OpenSSL's defaults. TLS 1.3 suites are not configurable.
  std::vector<std::string> cipherSuites;
  bool preferServerCipherSuites = true;
  // OpenSSL group names (P-256, X25519...), in the file's order; empty:
  // OpenSSL's defaults.
  std::vector<std::string> curves;
  // A client certificate must carry one of these as a DNS, email, IP or URI
  // subject alternative name; empty: no such check.
  std::vector<std::string> clientAllowedSans;
  // A verifying policy without client CAs verifies against the system's
  // trusted roots.
  bool systemRoots() const {
    return clientCaFile.empty() && clientCaPem.empty() &&
           (clientAuth == ClientAuth::kVerifyClientCertIfGiven ||
            clientAuth == ClientAuth::kRequireAndVerifyClientCert);
  }
};

// A token bucket for each client source (rate_limits.hpp): one token each
// `interval`, at most `burst` held. interval 0: no limit.
struct RateLimit {
  std::chrono::nanoseconds interval{0};
  unsigned burst = 1;
};

struct WebConfig {
  TlsSettings tls;
  std::map<std::string, std::string> users;  // name -> bcrypt hash
  std::vector<std::pair<std::string, std::string>> headers;
  RateLimit rateLimit;
};

// A key of the file and what is wrong with it: what() reads
// "KEY: PROBLEM" (or just PROBLEM for the file as a whole).
class WebConfigError : public std::runtime_error {
 public:
  WebConfigError(const std::string& key, const std::string& problem)
      : std::runtime_error(key.empty() ? problem : key + ": " + problem) {}
};

// Parses the text of a web configuration file; relative file names are
// taken from `directory`. Reads no file. Throws WebConfigError on bad YAML,
// a key given twice at any level, unknown keys, wrong types and values, and
// contradictions (a cert_file without key_file, client_ca_file without a
// policy that uses it).
WebConfig parseWebConfig(const std::string& text, const std::string& directory);

// Reads and parses `path`. Throws WebConfigError, also when the path is not
// a regular file (a directory, FIFO or device), is larger than 1 MiB, or
// cannot be read to its end.
WebConfig readWebConfig(const std::string& path);

// The whole of a regular file of at most 1 MiB, into *content. False with
// the reason in *problem ("No such file or directory", "not a regular file
// (a directory)", "larger than 1 MiB") when it is not that. Never blocks on
// a FIFO.
bool readRegularFile(const std::string& path, std::string* content, std::string* problem);

// A duration as Go writes them ("1m30s", "100ms", "0"): true and *value,
// or false for anything else, negative ones included.
bool parseGoDuration(const std::string& text, std::chrono::nanoseconds* value);

}  // namespace utilmon

#endif  // UTILMON_WEB_CONFIG_HPP_
