// Content coding of the server's answers: whether a request's
// Accept-Encoding takes gzip, and the gzip of a body, through zlib.

#ifndef UTILMON_GZIP_HPP_
#define UTILMON_GZIP_HPP_

#include <string>

namespace utilmon {

// True when gzip is acceptable by these Accept-Encoding field values (all
// of the request's, joined by ", "): "gzip" or "x-gzip" with a q-value
// above 0, or "*" above 0 when gzip is not named. Absent or empty: false.
// Malformed elements are skipped. Never throws but std::bad_alloc.
bool acceptsGzip(const std::string& acceptEncoding);

// The gzip member (RFC 1952) of `body`. Throws std::runtime_error when zlib
// fails (out of memory); any thread.
std::string gzipCompress(const std::string& body);

}  // namespace utilmon

#endif  // UTILMON_GZIP_HPP_
