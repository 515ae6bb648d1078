#include "gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace utilmon {

namespace {

// A scrape is compressed on the I/O thread, between other connections'
// reads: the fastest level keeps it to a fraction of a millisecond, and
// exposition text shrinks almost as well with it as with the default.
const int kLevel = Z_BEST_SPEED;
// 15 bits of window, +16: a gzip header and trailer instead of zlib's.
const int kGzipWindow = 15 + 16;

std::string lowered(const std::string& text, std::size_t begin, std::size_t end) {
  std::string result;
  for (std::size_t i = begin; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != ' ' && c != '\t') result += static_cast<char>(std::tolower(c));
  }
  return result;
}

// RFC 9110's qvalue: "0" or "1" with up to three decimals. Anything else
// is malformed, and so is the element it belongs to.
bool parseQuality(const std::string& text, double* quality) {
  if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1')) return false;
  if (text.size() > 1 && text[1] != '.') return false;
  for (std::size_t i = 2; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  *quality = std::strtod(text.c_str(), nullptr);
  return *quality <= 1.0;
}

}  // namespace

bool acceptsGzip(const std::string& acceptEncoding) {
  double gzip = -1;  // not named
  double any = -1;   // no "*"
  std::size_t start = 0;
  while (start <= acceptEncoding.size()) {
    std::size_t end = acceptEncoding.find(',', start);
    if (end == std::string::npos) end = acceptEncoding.size();
    // coding *( ";" parameter ), of which q is the one that counts.
    const std::string element = lowered(acceptEncoding, start, end);
    start = end + 1;
    const std::size_t semicolon = element.find(';');
    const std::string coding = element.substr(0, semicolon);
    double quality = 1.0;
    bool wellFormed = !coding.empty();
    for (std::size_t at = semicolon; wellFormed && at != std::string::npos;) {
      const std::size_t next = element.find(';', at + 1);
      const std::string parameter =
          element.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      at = next;
      if (parameter.compare(0, 2, "q=") == 0) wellFormed = parseQuality(parameter.substr(2), &quality);
    }
    if (!wellFormed) continue;
    if (coding == "gzip" || coding == "x-gzip") {
      gzip = std::max(gzip, quality);
    } else if (coding == "*") {
      any = std::max(any, quality);
    }
  }
  return gzip >= 0 ? gzip > 0 : any > 0;
}

std::string gzipCompress(const std::string& body) {
  z_stream stream{};
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: cannot start zlib");
  }
  // One call takes all of it: zlib counts in 32 bits.
  const uLong bound = deflateBound(&stream, static_cast<uLong>(body.size()));
  if (body.size() > std::numeric_limits<uInt>::max() / 2 || bound > std::numeric_limits<uInt>::max()) {
    deflateEnd(&stream);
    throw std::runtime_error("gzip: body too large");
  }
  std::string result(bound, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(&result[0]);
  stream.avail_out = static_cast<uInt>(result.size());
  // deflateBound() leaves room for all of it: one call finishes.
  const int status = deflate(&stream, Z_FINISH);
  const std::size_t written = result.size() - stream.avail_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("gzip: zlib did not finish");
  result.resize(written);
  return result;
}

}  // namespace utilmon
