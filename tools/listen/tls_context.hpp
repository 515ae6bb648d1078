// The TLS side of the web configuration: OpenSSL server contexts through
// Boost.Asio's ssl, rebuilt when the certificate, key or client CA files
// change on disk.

#ifndef UTILMON_TLS_CONTEXT_HPP_
#define UTILMON_TLS_CONTEXT_HPP_

#include <sys/types.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "web_config.hpp"

namespace utilmon {

class TlsContextSource {
 public:
  // Loads the files (or inline PEM) once. Throws WebConfigError naming the
  // key that does not load (or of the setting OpenSSL refuses). Says on
  // stderr when client certificates are verified against the system's
  // trusted roots, and when the certificate has no subjectAltName (which
  // clients refuse; also at each reload).
  explicit TlsContextSource(const TlsSettings& settings);

  // The context for a new connection: rebuilt first when a file's identity,
  // size or times changed since the last load. A rebuild that fails keeps
  // the previous context and is reported on stderr once per change. One
  // thread at a time; connections keep the context they were given.
  std::shared_ptr<boost::asio::ssl::context> current();

 private:
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    long long modified = 0;  // ns
    long long changed = 0;   // ns
    bool operator==(const FileStamp& other) const;
  };
  std::vector<FileStamp> stamps() const;

  TlsSettings settings_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::vector<FileStamp> loaded_;  // stamps of the files behind context_
  std::vector<FileStamp> failed_;  // stamps of the last rebuild that failed
};

// A context from these settings, without a server-side session cache
// (resumption by tickets only): throws WebConfigError as above.
std::shared_ptr<boost::asio::ssl::context> makeTlsContext(const TlsSettings& settings);

}  // namespace utilmon

#endif  // UTILMON_TLS_CONTEXT_HPP_
