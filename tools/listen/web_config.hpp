// The web configuration file that exporters and Prometheus read
// (--web-config): TLS, basic-auth users and extra response headers.
// Parsing here only checks the file's form; loading the certificates and
// checking the hashes is done by TlsContextSource and BasicAuth.

#ifndef UTILMON_WEB_CONFIG_HPP_
#define UTILMON_WEB_CONFIG_HPP_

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

// Protocol versions as OpenSSL numbers them (TLS1_VERSION...).
struct TlsSettings {
  bool enabled = false;  // cert_file and key_file given
  std::string certFile;  // absolute, or relative to the config's directory
  std::string keyFile;
  std::string clientCaFile;  // empty: none
  ClientAuth clientAuth = ClientAuth::kNoClientCert;
  int minVersion = 0x0303;  // TLS 1.2
  int maxVersion = 0x0304;  // TLS 1.3
  // OpenSSL names of the TLS 1.2-and-older suites, in the file's order;
  // empty: OpenSSL's defaults. TLS 1.3 suites are not configurable.
  std::vector<std::string> cipherSuites;
  bool preferServerCipherSuites = true;
};

struct WebConfig {
  TlsSettings tls;
  std::map<std::string, std::string> users;  // name -> bcrypt hash
  std::vector<std::pair<std::string, std::string>> headers;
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
// unknown keys, wrong types and values, and contradictions (a cert_file
// without key_file, client_ca_file without a policy that uses it).
WebConfig parseWebConfig(const std::string& text, const std::string& directory);

// Reads and parses `path`. Throws WebConfigError, also when the file
// cannot be read.
WebConfig readWebConfig(const std::string& path);

}  // namespace utilmon

#endif  // UTILMON_WEB_CONFIG_HPP_
