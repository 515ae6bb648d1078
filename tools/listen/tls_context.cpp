// OpenSSL contexts for the server side of TLS. Everything is set through
// the native handle, so that a failure names OpenSSL's reason and the key of
// the web configuration it came from.

#include "tls_context.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace utilmon {

namespace {

const char kSection[] = "tls_server_config.";

// The first error queued is the cause ("no start line"); later ones are
// the calls it went up through ("PEM lib").
std::string opensslReason(const std::string& fallback) {
  const unsigned long error = ERR_peek_error();
  ERR_clear_error();
  if (error == 0) return fallback;
  const char* reason = ERR_reason_error_string(error);
  return reason != nullptr ? reason : fallback;
}

// The PEM text of a file or of the inline key: files are read whole here,
// so that a FIFO or a directory is refused instead of hanging or failing
// inside OpenSSL.
std::string pemOf(const std::string& fileKey, const std::string& file, const std::string& pem) {
  if (file.empty()) return pem;
  std::string content;
  std::string problem;
  if (!readRegularFile(file, &content, &problem)) {
    throw WebConfigError(kSection + fileKey, "cannot read " + file + ": " + problem);
  }
  return content;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
Bio memoryBio(const std::string& pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

// Where a certificate or key came from, for messages.
std::string source(const std::string& file, const char* inlineKey) {
  return file.empty() ? std::string("the inline ") + inlineKey : file;
}

// An encrypted key must fail here instead of asking a terminal for a
// passphrase.
int noPassphrase(char*, int, int, void*) { return 0; }

int exDataIndex() {
  // The allowed names live as long as the context they belong to.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* names, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::vector<std::string>*>(names);
      });
  return index;
}

// The subject alternative names of `cert` as Go writes them: DNS names,
// email addresses, IP addresses and URIs.
std::vector<std::string> alternativeNames(X509* cert) {
  std::vector<std::string> names;
  auto* general = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (general == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type == GEN_DNS || name->type == GEN_EMAIL || name->type == GEN_URI) {
      const ASN1_IA5STRING* text = name->d.ia5;
      names.emplace_back(reinterpret_cast<const char*>(text->data), text->length);
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      char buffer[INET6_ADDRSTRLEN] = "";
      const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (ip->length == 4) {
        inet_ntop(AF_INET, ip->data, buffer, sizeof buffer);
      } else if (ip->length == 16 && std::memcmp(ip->data, mapped, 12) == 0) {
        inet_ntop(AF_INET, ip->data + 12, buffer, sizeof buffer);  // as Go prints it
      } else if (ip->length == 16) {
        inet_ntop(AF_INET6, ip->data, buffer, sizeof buffer);
      }
      if (*buffer != '\0') names.emplace_back(buffer);
    }
  }
  GENERAL_NAMES_free(general);
  return names;
}

// What a client may send is parsed and kept as long as its connection
// lasts, in RequestClientCert and RequireAnyClientCert without any
// authentication, and parsed it costs some 20 times its size (thousands
// of tiny names or certificates). An ordinary client chain is a leaf and
// an intermediate or two of 1-2 kB each: 16 kB is more than twice three
// RSA-4096 certificates. OpenSSL's default (100 kB) let 341 tiny certificates cost
// 1.4 MB per connection; what these limits let through is measured by the
// server.tls-memory test.
constexpr long kMaxClientChainBytes = 16 * 1024;
constexpr int kMaxClientChain = 8;

// Counted on what the client sent, not on the chain built from it: the
// accepting policies build none, and in the verifying ones certificates
// that are not part of the chain would be kept all the same.
bool shortChain(X509_STORE_CTX* store) {
  const STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  if (sent == nullptr || sk_X509_num(sent) <= kMaxClientChain) return true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_CHAIN_TOO_LONG);
  return false;
}

// The client's own certificate must carry an allowed name; refused with
// a bad_certificate alert otherwise.
bool allowedName(X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* allowed = ssl == nullptr ? nullptr
                                       : static_cast<const std::vector<std::string>*>(
                                             SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exDataIndex()));
  if (allowed == nullptr) return true;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert != nullptr) {
    for (const std::string& name : alternativeNames(cert)) {
      if (std::find(allowed->begin(), allowed->end(), name) != allowed->end()) return true;
    }
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return false;
}

// RequestClientCert and RequireAnyClientCert take any certificate (that
// carries an allowed name, when names are given).
int acceptAny(int, X509_STORE_CTX* store) {
  return shortChain(store) && allowedName(store) ? 1 : 0;
}

// The verifying policies: OpenSSL's verdict, then the length and the names.
int verifyNames(int passed, X509_STORE_CTX* store) {
  return passed != 0 && shortChain(store) && allowedName(store) ? 1 : 0;
}

// Go's x509 (so Prometheus) and every current browser match a name only
// against subjectAltName: a certificate without one loads and shakes
// hands, and then no client accepts it. Said at the start and at each
// reload, on one line; the server goes on.
void warnWithoutSubjectAltName(boost::asio::ssl::context& context, const TlsSettings& settings) {
  X509* certificate = SSL_CTX_get0_certificate(context.native_handle());
  if (certificate == nullptr || X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1) >= 0) {
    return;
  }
  const std::string which = settings.certFile.empty() ? std::string(kSection) + "cert"
                                                     : std::string(kSection) + "cert_file " +
                                                           settings.certFile;
  std::fprintf(stderr,
               "utilmon: warning: %s: the certificate has no subjectAltName; Prometheus and "
               "other current clients refuse it (\"certificate relies on legacy Common Name "
               "field\")\n",
               which.c_str());
}

long long nanoseconds(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> makeTlsContext(const TlsSettings& settings) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  ERR_clear_error();
  SSL_CTX_set_default_passwd_cb(native, noPassphrase);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (settings.preferServerCipherSuites) {
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  // Versions below 1.2 need OpenSSL's lowest security level; asking for
  // them is the operator's choice.
  if (settings.minVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(native, 0);
  if (SSL_CTX_set_min_proto_version(native, settings.minVersion) != 1) {
    throw WebConfigError(std::string(kSection) + "min_version", opensslReason("refused by OpenSSL"));
  }
  if (SSL_CTX_set_max_proto_version(native, settings.maxVersion) != 1) {
    throw WebConfigError(std::string(kSection) + "max_version", opensslReason("refused by OpenSSL"));
  }
  if (!settings.cipherSuites.empty()) {
    std::string list;
    for (const auto& suite : settings.cipherSuites) list += (list.empty() ? "" : ":") + suite;
    if (SSL_CTX_set_cipher_list(native, list.c_str()) != 1) {
      throw WebConfigError(std::string(kSection) + "cipher_suites",
                           opensslReason("none of them is available"));
    }
  }

  if (!settings.curves.empty()) {
    std::string list;
    for (const auto& curve : settings.curves) list += (list.empty() ? "" : ":") + curve;
    if (SSL_CTX_set1_groups_list(native, list.c_str()) != 1) {
      throw WebConfigError(std::string(kSection) + "curve_preferences",
                           opensslReason("not available in this OpenSSL"));
    }
  }

  const std::string certFrom = source(settings.certFile, "cert");
  const std::string certKey = settings.certFile.empty() ? "cert" : "cert_file";
  {
    // The leaf first, then the chain, as a certificate file holds them.
    const std::string pem = pemOf("cert_file", settings.certFile, settings.certPem);
    Bio bio = memoryBio(pem);
    X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr);
    if (leaf == nullptr || SSL_CTX_use_certificate(native, leaf) != 1) {
      X509_free(leaf);
      throw WebConfigError(kSection + certKey,
                           "cannot load " + certFrom + ": " + opensslReason("not a certificate"));
    }
    X509_free(leaf);
    SSL_CTX_clear_chain_certs(native);
    while (X509* link = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
      if (SSL_CTX_add0_chain_cert(native, link) != 1) {
        X509_free(link);
        throw WebConfigError(kSection + certKey,
                             "cannot load " + certFrom + ": " + opensslReason("bad chain"));
      }
    }
    ERR_clear_error();  // the end of the text reads as "no start line"
  }
  const std::string keyFrom = source(settings.keyFile, "key");
  const std::string keyKey = settings.keyFile.empty() ? "key" : "key_file";
  {
    const std::string pem = pemOf("key_file", settings.keyFile, settings.keyPem);
    Bio bio = memoryBio(pem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
    if (key == nullptr) {
      throw WebConfigError(kSection + keyKey,
                           "cannot load " + keyFrom + ": " + opensslReason("not a private key"));
    }
    const int used = SSL_CTX_use_PrivateKey(native, key);
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(native) != 1) {
      ERR_clear_error();
      throw WebConfigError(kSection + keyKey, keyFrom + " does not belong to " + certFrom);
    }
  }

  int mode = SSL_VERIFY_NONE;
  SSL_verify_cb callback = verifyNames;
  switch (settings.clientAuth) {
    case ClientAuth::kNoClientCert:
      callback = nullptr;
      break;
    case ClientAuth::kRequestClientCert:
      mode = SSL_VERIFY_PEER;
      callback = acceptAny;
      break;
    case ClientAuth::kRequireAnyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      callback = acceptAny;
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  if (!settings.clientCaFile.empty() || !settings.clientCaPem.empty()) {
    const std::string caKey = settings.clientCaFile.empty() ? "client_ca" : "client_ca_file";
    const std::string caFrom = source(settings.clientCaFile, "client_ca");
    const std::string pem = pemOf("client_ca_file", settings.clientCaFile, settings.clientCaPem);
    Bio bio = memoryBio(pem);
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    int loaded = 0;
    while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
      const bool added = X509_STORE_add_cert(store, ca) == 1 && SSL_CTX_add_client_CA(native, ca) == 1;
      X509_free(ca);
      if (!added) {
        throw WebConfigError(kSection + caKey,
                             "cannot load " + caFrom + ": " + opensslReason("refused by OpenSSL"));
      }
      ++loaded;
    }
    if (loaded == 0) {
      throw WebConfigError(kSection + caKey,
                           "cannot load " + caFrom + ": " + opensslReason("no certificate in it"));
    }
    ERR_clear_error();
  } else if (settings.systemRoots() && SSL_CTX_set_default_verify_paths(native) != 1) {
    throw WebConfigError(std::string(kSection) + "client_auth_type",
                         "cannot load the system's trusted roots: " + opensslReason("refused by OpenSSL"));
  }
  if (!settings.clientAllowedSans.empty()) {
    SSL_CTX_set_ex_data(native, exDataIndex(), new std::vector<std::string>(settings.clientAllowedSans));
  }
  SSL_CTX_set_verify(native, mode, callback);
  SSL_CTX_set_verify_depth(native, kMaxClientChain);
  // A longer Certificate message is refused before it is parsed.
  SSL_CTX_set_max_cert_list(native, kMaxClientChainBytes);
  // No server-side session cache: each entry keeps the client's chain,
  // whatever RequestClientCert and RequireAnyClientCert take, and OpenSSL's
  // default holds 20,480 of them (gigabytes of 95 kB chains). Resumption
  // goes on with tickets, which the client keeps.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // Sessions resumed with client certificates need an id context.
  static const unsigned char kSessionContext[] = "utilmon";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  return context;
}

bool TlsContextSource::FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified == other.modified && changed == other.changed;
}

TlsContextSource::TlsContextSource(const TlsSettings& settings) : settings_(settings) {
  loaded_ = stamps();
  context_ = makeTlsContext(settings_);
  warnWithoutSubjectAltName(*context_, settings_);
  // Any certificate from a public CA passes then: said once, at the start.
  if (settings_.systemRoots()) {
    std::fprintf(stderr,
                 "utilmon: tls_server_config: no client_ca_file; client certificates are "
                 "verified against the system's trusted roots\n");
  }
}

std::vector<TlsContextSource::FileStamp> TlsContextSource::stamps() const {
  std::vector<FileStamp> result;
  for (const std::string* path : {&settings_.certFile, &settings_.keyFile, &settings_.clientCaFile}) {
    FileStamp stamp;
    struct stat status;
    if (!path->empty() && stat(path->c_str(), &status) == 0) {
      stamp.device = status.st_dev;
      stamp.inode = status.st_ino;
      stamp.size = status.st_size;
      stamp.modified = nanoseconds(status.st_mtim);
      stamp.changed = nanoseconds(status.st_ctim);
    }
    result.push_back(stamp);
  }
  return result;
}

std::shared_ptr<boost::asio::ssl::context> TlsContextSource::current() {
  // Stamped before reading: a file that changes while it is read shows as
  // changed again at the next connection.
  const std::vector<FileStamp> now = stamps();
  if (now == loaded_ || now == failed_) return context_;
  try {
    context_ = makeTlsContext(settings_);
    loaded_ = now;
    failed_.clear();
    warnWithoutSubjectAltName(*context_, settings_);
  } catch (const WebConfigError& e) {
    failed_ = now;
    std::fprintf(stderr, "utilmon: keeping the previous certificate: %s\n", e.what());
  }
  return context_;
}

}  // namespace utilmon
