// OpenSSL contexts for the server side of TLS. Everything is set through
// the native handle, so that a failure names OpenSSL's reason and the key of
// the web configuration it came from.

#include "tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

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

// A file OpenSSL could not open reads better with the system's reason.
void requireReadable(const std::string& key, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    throw WebConfigError(kSection + key, "cannot read " + path + ": " + std::strerror(errno));
  }
  std::fclose(file);
}

// An encrypted key must fail here instead of asking a terminal for a
// passphrase.
int noPassphrase(char*, int, int, void*) { return 0; }

// RequestClientCert and RequireAnyClientCert take any certificate.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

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

  requireReadable("cert_file", settings.certFile);
  if (SSL_CTX_use_certificate_chain_file(native, settings.certFile.c_str()) != 1) {
    throw WebConfigError(std::string(kSection) + "cert_file",
                         "cannot load " + settings.certFile + ": " + opensslReason("not a certificate"));
  }
  requireReadable("key_file", settings.keyFile);
  if (SSL_CTX_use_PrivateKey_file(native, settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      throw WebConfigError(std::string(kSection) + "key_file",
                           settings.keyFile + " does not belong to " + settings.certFile);
    }
    throw WebConfigError(std::string(kSection) + "key_file",
                         "cannot load " + settings.keyFile + ": " + opensslReason("not a private key"));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    throw WebConfigError(std::string(kSection) + "key_file",
                         settings.keyFile + " does not belong to " + settings.certFile);
  }

  int mode = SSL_VERIFY_NONE;
  SSL_verify_cb callback = nullptr;
  switch (settings.clientAuth) {
    case ClientAuth::kNoClientCert:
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
  if (!settings.clientCaFile.empty()) {
    requireReadable("client_ca_file", settings.clientCaFile);
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.clientCaFile.c_str());
    if (names == nullptr ||
        SSL_CTX_load_verify_locations(native, settings.clientCaFile.c_str(), nullptr) != 1) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      throw WebConfigError(std::string(kSection) + "client_ca_file",
                           "cannot load " + settings.clientCaFile + ": " +
                               opensslReason("no certificate in it"));
    }
    SSL_CTX_set_client_CA_list(native, names);
  }
  SSL_CTX_set_verify(native, mode, callback);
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
  } catch (const WebConfigError& e) {
    failed_ = now;
    std::fprintf(stderr, "utilmon: keeping the previous certificate: %s\n", e.what());
  }
  return context_;
}

}  // namespace utilmon
