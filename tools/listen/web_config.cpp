// Reading the web configuration file with yaml-cpp. Keys, values and their
// meanings follow the format exporters share; anything else is refused, so
// that a misspelt key never leaves a server open that was meant to be shut.

#include "web_config.hpp"

#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace utilmon {

namespace {

// Certificates and keys given inline make a file of some kilobytes; far
// more than that is not a configuration.
const std::size_t kMaxFileBytes = 1024 * 1024;

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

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

// yaml-cpp keeps both entries of a key given twice and its lookups find
// the first; other readers of the format refuse the file. Refused here at
// any depth, so that "basic_auth_users:" (empty) followed by the real users
// cannot leave the server open. Nodes an alias shares are walked once (by
// their position in the text), which also ends a cycle an alias can make.
const int kMaxDepth = 32;
// Aliases can make a small file name the same nodes exponentially many
// times over; past this many visits the file is refused, not walked.
const std::size_t kMaxVisits = 100000;

std::pair<std::size_t, std::size_t> position(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return {static_cast<std::size_t>(mark.pos), static_cast<std::size_t>(mark.line)};
}

void refuseDuplicates(const YAML::Node& node, const std::string& where, int depth,
                      std::set<std::pair<std::size_t, std::size_t>>* walked,
                      std::size_t* visits) {
  if (!node.IsMap() && !node.IsSequence()) return;
  if (depth > kMaxDepth) refuse(where, node, "nested too deeply");
  if (++*visits > kMaxVisits) refuse(where, node, "too many nodes (aliases repeating aliases)");
  if (!node.Mark().is_null() && !walked->insert(position(node)).second) return;
  if (node.IsSequence()) {
    for (const auto& item : node) refuseDuplicates(item, where, depth + 1, walked, visits);
    return;
  }
  std::set<std::string> keys;
  for (const auto& entry : node) {
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : "";
    if (entry.first.IsScalar() && !keys.insert(key).second) {
      refuse(join(where, key), entry.first, "given twice");
    }
    refuseDuplicates(entry.second, join(where, key), depth + 1, walked, visits);
  }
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

// Go's names of the curves the format allows and OpenSSL's for them.
std::vector<std::string> curves(const YAML::Node& node, const std::string& key) {
  static const std::map<std::string, std::string> names = {
      {"CurveP256", "P-256"}, {"CurveP384", "P-384"}, {"CurveP521", "P-521"}, {"X25519", "X25519"}};
  std::vector<std::string> groups;
  if (absent(node)) return groups;
  if (!node.IsSequence()) refuse(key, node, "expected a list of curve names");
  for (const auto& item : node) {
    const std::string name = text(item, key);
    const auto found = names.find(name);
    if (found == names.end()) {
      refuse(key, item, "unknown curve \"" + name + "\" (CurveP256, CurveP384, CurveP521 or X25519)");
    }
    groups.push_back(found->second);
  }
  return groups;
}

std::vector<std::string> texts(const YAML::Node& node, const std::string& key) {
  std::vector<std::string> values;
  if (absent(node)) return values;
  if (!node.IsSequence()) refuse(key, node, "expected a list");
  for (const auto& item : node) {
    const std::string value = text(item, key);
    if (value.empty()) refuse(key, item, "empty entry");
    values.push_back(value);
  }
  return values;
}

// One of `fileKey` (a file name) and `pemKey` (the PEM text itself).
void fileOrInline(const YAML::Node& node, const std::string& where, const std::string& fileKey,
                  const std::string& pemKey, const std::string& directory, std::string* file,
                  std::string* pem) {
  *file = text(node[fileKey], join(where, fileKey));
  *pem = text(node[pemKey], join(where, pemKey));
  if (!file->empty() && !pem->empty()) {
    refuse(join(where, pemKey), node[pemKey], "given beside " + fileKey + ": one of them only");
  }
  *file = inDirectory(directory, *file);
}

TlsSettings tlsSettings(const YAML::Node& node, const std::string& directory) {
  const std::string where = "tls_server_config";
  checkKeys(node, where,
            {"cert_file", "cert", "key_file", "key", "client_auth_type", "client_ca_file",
             "client_ca", "client_allowed_sans", "min_version", "max_version", "cipher_suites",
             "curve_preferences", "prefer_server_cipher_suites"});
  TlsSettings tls;
  if (absent(node)) return tls;
  fileOrInline(node, where, "cert_file", "cert", directory, &tls.certFile, &tls.certPem);
  fileOrInline(node, where, "key_file", "key", directory, &tls.keyFile, &tls.keyPem);
  fileOrInline(node, where, "client_ca_file", "client_ca", directory, &tls.clientCaFile,
               &tls.clientCaPem);
  tls.clientAuth = clientAuth(node["client_auth_type"], where + ".client_auth_type");
  tls.minVersion = tlsVersion(node["min_version"], where + ".min_version", tls.minVersion);
  tls.maxVersion = tlsVersion(node["max_version"], where + ".max_version", tls.maxVersion);
  tls.cipherSuites = cipherSuites(node["cipher_suites"], where + ".cipher_suites");
  tls.curves = curves(node["curve_preferences"], where + ".curve_preferences");
  tls.preferServerCipherSuites =
      flag(node["prefer_server_cipher_suites"], where + ".prefer_server_cipher_suites", true);
  const YAML::Node sans = node["client_allowed_sans"];
  tls.clientAllowedSans = texts(sans, where + ".client_allowed_sans");
  const bool hasCert = !tls.certFile.empty() || !tls.certPem.empty();
  const bool hasKey = !tls.keyFile.empty() || !tls.keyPem.empty();
  const bool hasCa = !tls.clientCaFile.empty() || !tls.clientCaPem.empty();
  if (!hasCert && !hasKey) {
    // As elsewhere: without both there is no TLS, and the rest of the
    // section must then say nothing.
    if (hasCa || tls.clientAuth != ClientAuth::kNoClientCert || !absent(sans)) {
      refuse(where, node, "client certificates need a certificate and a key (cert_file and key_file)");
    }
    return tls;
  }
  if (!hasCert) refuse(where + ".cert_file", node, "missing (or cert), but a key is given");
  if (!hasKey) refuse(where + ".key_file", node, "missing (or key), but a certificate is given");
  tls.enabled = true;
  if (tls.minVersion > tls.maxVersion) {
    refuse(where + ".min_version", node["min_version"], "above max_version");
  }
  if (hasCa && tls.clientAuth == ClientAuth::kNoClientCert) {
    const std::string key = tls.clientCaFile.empty() ? "client_ca" : "client_ca_file";
    refuse(join(where, key), node[key], "given, but client_auth_type asks for no client certificate");
  }
  if (!absent(sans)) {
    // Only a policy that requires a certificate leaves one to match.
    if (tls.clientAuth != ClientAuth::kRequireAnyClientCert &&
        tls.clientAuth != ClientAuth::kRequireAndVerifyClientCert) {
      refuse(where + ".client_allowed_sans", sans,
             "needs client_auth_type RequireAnyClientCert or RequireAndVerifyClientCert");
    }
    if (tls.clientAllowedSans.empty()) {
      refuse(where + ".client_allowed_sans", sans, "empty: no client certificate could match");
    }
  }
  return tls;
}

// rate_limit: a Go duration and a count.
RateLimit rateLimit(const YAML::Node& node) {
  const std::string where = "rate_limit";
  checkKeys(node, where, {"interval", "burst"});
  RateLimit limit;
  if (absent(node)) return limit;
  const std::string interval = text(node["interval"], where + ".interval");
  if (!interval.empty() && !parseGoDuration(interval, &limit.interval)) {
    refuse(where + ".interval", node["interval"],
           "\"" + interval + "\" is not a duration (such as 1s, 100ms or 1m30s; 0 for no limit)");
  }
  const std::string burst = text(node["burst"], where + ".burst");
  if (!burst.empty()) {
    unsigned long value = 0;
    std::size_t used = 0;
    try {
      value = std::stoul(burst, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != burst.size() || burst[0] == '-' || burst[0] == '+' || value > 1000000) {
      refuse(where + ".burst", node["burst"], "expected a count from 0 to 1000000");
    }
    // A bucket that holds no token would refuse every request: the least
    // it holds is one.
    limit.burst = value == 0 ? 1 : static_cast<unsigned>(value);
  }
  return limit;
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

// The 1-based line where a second YAML document's content would begin (the
// line after its marker), or 0.
std::size_t secondDocumentLine(const std::string& content) {
  bool started = false, content_seen = false, ended = false;
  std::size_t line = 0, at = 0;
  while (at <= content.size()) {
    std::size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    const std::string text = content.substr(at, end - at);
    ++line;
    at = end + 1;
    const auto marker = [&text](const char* m) {
      return text.compare(0, 3, m) == 0 &&
             (text.size() == 3 || text[3] == ' ' || text[3] == '\t' || text[3] == '\r');
    };
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (marker("---")) {
      if (started || content_seen || ended) return line + 1;
      started = true;
      // "--- key: value" starts the document with content on its own line.
      const std::size_t rest = text.find_first_not_of(" \t\r", 3);
      if (rest != std::string::npos && text[rest] != '#') content_seen = true;
    } else if (marker("...")) {
      ended = true;
    } else if (first != std::string::npos && text[first] != '#') {
      if (ended) return line;
      content_seen = true;
    }
    if (end == content.size()) break;
  }
  return 0;
}

}  // namespace

WebConfig parseWebConfig(const std::string& content, const std::string& directory) {
  YAML::Node loaded;
  try {
    // Only the first document would be read: "---" followed by the real
    // settings would serve with none of them. An empty file has none.
    // Found from the markers at the start of a line ("---", "..."), which
    // end a document wherever they stand: yaml-cpp's LoadAll can take
    // minutes and gigabytes on a few kilobytes of crafted text.
    const std::size_t second = secondDocumentLine(content);
    if (second != 0) {
      throw WebConfigError("", "more than one YAML document (line " + std::to_string(second) + ")");
    }
    loaded = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    std::string problem = "bad YAML: " + e.msg;
    if (!e.mark.is_null()) problem += " (line " + std::to_string(e.mark.line + 1) + ")";
    throw WebConfigError("", problem);
  }
  const YAML::Node& root = loaded;
  WebConfig config;
  try {
    std::set<std::pair<std::size_t, std::size_t>> walked;
    std::size_t visits = 0;
    refuseDuplicates(root, "", 0, &walked, &visits);
    checkKeys(root, "",
              {"tls_server_config", "http_server_config", "basic_auth_users", "rate_limit"});
    if (absent(root)) return config;
    config.tls = tlsSettings(root["tls_server_config"], directory);
    serverSettings(root["http_server_config"], &config);
    users(root["basic_auth_users"], &config);
    config.rateLimit = rateLimit(root["rate_limit"]);
  } catch (const YAML::Exception& e) {
    throw WebConfigError("", "bad YAML: " + e.msg);
  }
  return config;
}

bool readRegularFile(const std::string& path, std::string* content, std::string* problem) {
  // Non-blocking: opening a FIFO must not wait for a writer. Checked on the
  // descriptor, not the name, so that what is checked is what is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *problem = std::strerror(errno);
    return false;
  }
  content->clear();
  problem->clear();
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    *problem = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    *problem = std::string("not a regular file (") + fileKind(status.st_mode) + ")";
  } else if (status.st_size > static_cast<off_t>(kMaxFileBytes)) {
    *problem = "larger than 1 MiB";
  }
  char chunk[8192];
  while (problem->empty()) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *problem = std::strerror(errno);
    } else if (got == 0) {
      break;
    } else if (content->size() + static_cast<std::size_t>(got) > kMaxFileBytes) {
      *problem = "larger than 1 MiB";
    } else {
      content->append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (!problem->empty()) content->clear();
  return problem->empty();
}

WebConfig readWebConfig(const std::string& path) {
  // A volume mounted where the file should be is a directory: read as an
  // empty file, it would serve without TLS or authentication.
  std::string content;
  std::string problem;
  if (!readRegularFile(path, &content, &problem)) {
    throw WebConfigError("", "cannot read: " + problem);
  }
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  return parseWebConfig(content, directory);
}

bool parseGoDuration(const std::string& text, std::chrono::nanoseconds* value) {
  if (text == "0" || text == "+0" || text == "-0") {
    *value = std::chrono::nanoseconds(0);
    return true;
  }
  static const std::pair<const char*, double> units[] = {
      {"ns", 1.0},  {"us", 1e3},   {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3},
      {"ms", 1e6},  {"s", 1e9},    {"m", 60e9},          {"h", 3600e9}};
  std::size_t at = text.empty() || text[0] != '+' ? 0 : 1;
  if (at == text.size()) return false;
  long double total = 0;
  while (at < text.size()) {
    const std::size_t digits = at;
    long double number = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      number = number * 10 + (text[at++] - '0');
    }
    bool any = at > digits;
    if (at < text.size() && text[at] == '.') {
      long double scale = 0.1L;
      for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        number += (text[at] - '0') * scale;
        scale /= 10;
        any = true;
      }
    }
    if (!any) return false;
    double factor = 0;
    std::size_t length = 0;
    for (const auto& unit : units) {
      const std::size_t n = std::strlen(unit.first);
      // "ms" before "m", "ns" and "us" before "s": the longest match.
      if (n > length && text.compare(at, n, unit.first) == 0) {
        factor = unit.second;
        length = n;
      }
    }
    if (length == 0) return false;  // a number needs its unit
    at += length;
    total += number * factor;
    if (total > 9.2e18L) return false;  // past Go's 290 years
  }
  *value = std::chrono::nanoseconds(static_cast<long long>(total));
  return true;
}

}  // namespace utilmon
