// Reading the web configuration file with yaml-cpp. Keys, values and their
// meanings follow the format exporters share; anything else is refused, so
// that a misspelt key never leaves a server open that was meant to be shut.

#include "web_config.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace utilmon {

namespace {

// Missing and null read alike: "key:" with nothing after it is no value.
bool absent(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

std::string lineOf(const YAML::Node& node) {
  YAML::Mark mark = YAML::Mark::null_mark();
  try {
    if (node.IsDefined()) mark = node.Mark();
  } catch (const YAML::Exception&) {
  }
  if (mark.is_null()) return "";
  return " (line " + std::to_string(mark.line + 1) + ")";
}

[[noreturn]] void refuse(const std::string& key, const YAML::Node& node,
                         const std::string& problem) {
  throw WebConfigError(key, problem + lineOf(node));
}

std::string join(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

// A mapping whose keys are all in `known`; null reads as an empty one.
void checkKeys(const YAML::Node& node, const std::string& where,
               const std::set<std::string>& known) {
  if (absent(node)) return;
  if (!node.IsMap()) refuse(where, node, "expected a mapping");
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) refuse(where, entry.first, "key is not a string");
    const std::string key = entry.first.Scalar();
    if (known.count(key) == 0) refuse(join(where, key), entry.first, "unknown key");
  }
}

std::string text(const YAML::Node& node, const std::string& key) {
  if (absent(node)) return "";
  if (!node.IsScalar()) refuse(key, node, "expected a string");
  return node.Scalar();
}

bool flag(const YAML::Node& node, const std::string& key, bool fallback) {
  if (absent(node)) return fallback;
  bool value = fallback;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    refuse(key, node, "expected true or false");
  }
  return value;
}

std::string inDirectory(const std::string& directory, const std::string& file) {
  if (file.empty() || file[0] == '/' || directory.empty()) return file;
  return directory + "/" + file;
}

int tlsVersion(const YAML::Node& node, const std::string& key, int fallback) {
  const std::string name = text(node, key);
  if (name.empty()) return fallback;
  static const std::map<std::string, int> versions = {
      {"TLS10", 0x0301}, {"TLS11", 0x0302}, {"TLS12", 0x0303}, {"TLS13", 0x0304}};
  const auto found = versions.find(name);
  if (found == versions.end()) {
    refuse(key, node, "unknown version \"" + name + "\" (TLS10, TLS11, TLS12 or TLS13)");
  }
  return found->second;
}

ClientAuth clientAuth(const YAML::Node& node, const std::string& key) {
  const std::string name = text(node, key);
  static const std::map<std::string, ClientAuth> policies = {
      {"", ClientAuth::kNoClientCert},
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert}};
  const auto found = policies.find(name);
  if (found == policies.end()) {
    refuse(key, node,
           "unknown policy \"" + name +
               "\" (NoClientCert, RequestClientCert, RequireAnyClientCert, "
               "VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
  }
  return found->second;
}

// The suite names the file uses (IANA's) and OpenSSL's for them. The TLS 1.3
// ones are accepted and, as by the format's other readers, have no effect.
const char* const kTls13Suite = "";
const std::map<std::string, const char*>& cipherNames() {
  static const std::map<std::string, const char*> names = {
      {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS_AES_128_GCM_SHA256", kTls13Suite},
      {"TLS_AES_256_GCM_SHA384", kTls13Suite},
      {"TLS_CHACHA20_POLY1305_SHA256", kTls13Suite},
  };
  return names;
}

std::vector<std::string> cipherSuites(const YAML::Node& node, const std::string& key) {
  std::vector<std::string> suites;
  if (absent(node)) return suites;
  if (!node.IsSequence()) refuse(key, node, "expected a list of cipher suite names");
  for (const auto& item : node) {
    const std::string name = text(item, key);
    const auto found = cipherNames().find(name);
    if (found == cipherNames().end()) {
      refuse(key, item, "unknown or insecure cipher suite \"" + name + "\"");
    }
    if (*found->second != '\0') suites.push_back(found->second);
  }
  return suites;
}

TlsSettings tlsSettings(const YAML::Node& node, const std::string& directory) {
  const std::string where = "tls_server_config";
  checkKeys(node, where,
            {"cert_file", "key_file", "client_auth_type", "client_ca_file",
             "min_version", "max_version", "cipher_suites",
             "prefer_server_cipher_suites"});
  TlsSettings tls;
  if (absent(node)) return tls;
  const std::string cert = text(node["cert_file"], where + ".cert_file");
  const std::string key = text(node["key_file"], where + ".key_file");
  tls.clientCaFile = inDirectory(directory, text(node["client_ca_file"], where + ".client_ca_file"));
  tls.clientAuth = clientAuth(node["client_auth_type"], where + ".client_auth_type");
  tls.minVersion = tlsVersion(node["min_version"], where + ".min_version", tls.minVersion);
  tls.maxVersion = tlsVersion(node["max_version"], where + ".max_version", tls.maxVersion);
  tls.cipherSuites = cipherSuites(node["cipher_suites"], where + ".cipher_suites");
  tls.preferServerCipherSuites =
      flag(node["prefer_server_cipher_suites"], where + ".prefer_server_cipher_suites", true);
  if (cert.empty() && key.empty()) {
    // As elsewhere: without both files there is no TLS, and the rest of the
    // section must then say nothing.
    if (!tls.clientCaFile.empty() || tls.clientAuth != ClientAuth::kNoClientCert) {
      refuse(where, node, "client certificates need cert_file and key_file");
    }
    return tls;
  }
  if (cert.empty()) refuse(where + ".cert_file", node, "missing, but key_file is given");
  if (key.empty()) refuse(where + ".key_file", node, "missing, but cert_file is given");
  tls.enabled = true;
  tls.certFile = inDirectory(directory, cert);
  tls.keyFile = inDirectory(directory, key);
  if (tls.minVersion > tls.maxVersion) {
    refuse(where + ".min_version", node["min_version"], "above max_version");
  }
  const bool verifies = tls.clientAuth == ClientAuth::kVerifyClientCertIfGiven ||
                        tls.clientAuth == ClientAuth::kRequireAndVerifyClientCert;
  if (!tls.clientCaFile.empty() && tls.clientAuth == ClientAuth::kNoClientCert) {
    refuse(where + ".client_ca_file", node["client_ca_file"],
           "given, but client_auth_type asks for no client certificate");
  }
  if (verifies && tls.clientCaFile.empty()) {
    refuse(where + ".client_ca_file", node,
           "missing, but client_auth_type verifies client certificates");
  }
  return tls;
}

// The headers an operator may add, and for some the values allowed.
const std::map<std::string, std::set<std::string>>& allowedHeaders() {
  static const std::map<std::string, std::set<std::string>> headers = {
      {"Strict-Transport-Security", {}},
      {"X-Content-Type-Options", {"nosniff"}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-XSS-Protection", {}},
      {"Content-Security-Policy", {}},
  };
  return headers;
}

bool safeHeaderValue(const std::string& value) {
  for (const unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void serverSettings(const YAML::Node& node, WebConfig* config) {
  const std::string where = "http_server_config";
  checkKeys(node, where, {"headers", "http2"});
  if (absent(node)) return;
  // HTTP/1.1 is all this server speaks; the key is accepted as the
  // format has it.
  flag(node["http2"], where + ".http2", true);
  const YAML::Node headers = node["headers"];
  const std::string key = where + ".headers";
  if (absent(headers)) return;
  if (!headers.IsMap()) refuse(key, headers, "expected a mapping of header names to values");
  for (const auto& entry : headers) {
    const std::string name = text(entry.first, key);
    const std::string value = text(entry.second, join(key, name));
    const auto allowed = allowedHeaders().find(name);
    if (allowed == allowedHeaders().end()) {
      refuse(join(key, name), entry.first, "this header cannot be configured");
    }
    if (!allowed->second.empty() && allowed->second.count(value) == 0) {
      std::string choices;
      for (const auto& choice : allowed->second) {
        choices += (choices.empty() ? "" : " or ") + choice;
      }
      refuse(join(key, name), entry.second, "\"" + value + "\" is not " + choices);
    }
    if (!safeHeaderValue(value)) {
      refuse(join(key, name), entry.second, "control characters in the value");
    }
    config->headers.emplace_back(name, value);
  }
}

void users(const YAML::Node& node, WebConfig* config) {
  const std::string where = "basic_auth_users";
  if (absent(node)) return;
  if (!node.IsMap()) refuse(where, node, "expected a mapping of user names to bcrypt hashes");
  for (const auto& entry : node) {
    const std::string name = text(entry.first, where);
    const std::string key = join(where, name);
    if (name.empty()) refuse(where, entry.first, "empty user name");
    if (name.find(':') != std::string::npos) {
      refuse(key, entry.first, "a user name cannot hold ':'");
    }
    const std::string hash = text(entry.second, key);
    if (!config->users.emplace(name, hash).second) {
      refuse(key, entry.first, "user given twice");
    }
  }
}

}  // namespace

WebConfig parseWebConfig(const std::string& content, const std::string& directory) {
  YAML::Node loaded;
  try {
    loaded = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    std::string problem = "bad YAML: " + e.msg;
    if (!e.mark.is_null()) problem += " (line " + std::to_string(e.mark.line + 1) + ")";
    throw WebConfigError("", problem);
  }
  const YAML::Node& root = loaded;
  WebConfig config;
  try {
    checkKeys(root, "", {"tls_server_config", "http_server_config", "basic_auth_users"});
    if (absent(root)) return config;
    config.tls = tlsSettings(root["tls_server_config"], directory);
    serverSettings(root["http_server_config"], &config);
    users(root["basic_auth_users"], &config);
  } catch (const YAML::Exception& e) {
    throw WebConfigError("", "bad YAML: " + e.msg);
  }
  return config;
}

WebConfig readWebConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WebConfigError("", std::string("cannot read: ") + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw WebConfigError("", std::string("cannot read: ") + std::strerror(errno));
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  return parseWebConfig(content.str(), directory);
}

}  // namespace utilmon
