// counter_parser.hpp: formatted extraction of /proc/stat counters from a line
// held in memory, without a copy per line and without the general-purpose
// number parser. Internal to the library: not installed.

#ifndef UTILIZATION_MONITOR_COUNTER_PARSER_HPP_
#define UTILIZATION_MONITOR_COUNTER_PARSER_HPP_

#include <cstdint>
#include <cstring>
#include <ios>
#include <istream>
#include <iterator>
#include <locale>
#include <streambuf>

namespace utilization_monitor_detail {

// A get area over characters someone else owns; reading past its end is end
// of file.
class LineBuffer : public std::streambuf {
 public:
  void reset(const char* begin, const char* end) {
    char* b = const_cast<char*>(begin);
    setg(b, b, const_cast<char*>(end));
  }
  const char* next() const { return gptr(); }
  const char* last() const { return egptr(); }
  void skipTo(const char* p) { setg(eback(), const_cast<char*>(p), egptr()); }
};

// Reads one unsigned decimal as std::num_get<char> does for unsigned long
// long in the C locale with default flags: an optional '+' or '-' (a minus
// negates modulo 2^64), then every digit that follows; at least one digit.
// On success stores the value; with no digit stores 0 and sets failbit; past
// 2^64 - 1 stores 2^64 - 1 and sets failbit. Reaching `end` sets eofbit.
// `result` and `anyDigit` carry digits already read, for the in-place scan
// below to hand its tail over.
template <typename Iterator>
std::ios_base::iostate scanCounterDigits(Iterator& at, Iterator end,
                                         bool negative, bool anyDigit,
                                         unsigned long long result,
                                         unsigned long long& value) {
  const unsigned long long kMax = ~0ULL;
  bool overflow = false;
  bool atEnd = at == end;
  while (!atEnd) {
    const unsigned digit = static_cast<unsigned char>(*at) - '0';
    if (digit > 9) break;
    anyDigit = true;
    // As libstdc++ does: once past the maximum, keep consuming digits but
    // stop accumulating.
    if (result > kMax / 10) {
      overflow = true;
    } else {
      result *= 10;
      overflow |= result > kMax - digit;
      result += digit;
    }
    ++at;
    atEnd = at == end;
  }
  std::ios_base::iostate state =
      atEnd ? std::ios_base::eofbit : std::ios_base::goodbit;
  if (!anyDigit) {
    value = 0;
    state |= std::ios_base::failbit;
  } else if (overflow) {
    value = kMax;
    state |= std::ios_base::failbit;
  } else {
    value = negative ? 0ULL - result : result;
  }
  return state;
}

template <typename Iterator>
std::ios_base::iostate scanCounter(Iterator& at, Iterator end,
                                   unsigned long long& value) {
  bool negative = false;
  if (!(at == end)) {
    const char c = *at;
    if (c == '-' || c == '+') {
      negative = c == '-';
      ++at;
    }
  }
  return scanCounterDigits(at, end, negative, false, 0, value);
}

// How many of the 8 characters in `chunk` (the first in its lowest byte)
// are decimal digits before the first one that is not. A byte is a digit
// when its high nibble is 3 and stays 3 with 6 added; a carry out of a byte
// of 0xfa or more only reaches bytes after it, past the first non-digit.
inline unsigned leadingDigits(std::uint64_t chunk) {
  const std::uint64_t kHigh = 0xf0f0f0f0f0f0f0f0ULL;
  const std::uint64_t kThrees = 0x3030303030303030ULL;
  const std::uint64_t notDigit =
      ((chunk & kHigh) ^ kThrees) |
      (((chunk + 0x0606060606060606ULL) & kHigh) ^ kThrees);
  return notDigit == 0 ? 8 : __builtin_ctzll(notDigit) / 8;
}

// The value of 8 digit bytes already less '0', the first the most
// significant: pairs, then fours, then the eight, in three multiplications.
inline std::uint64_t eightDigits(std::uint64_t v) {
  v = v * 10 + (v >> 8);
  const std::uint64_t kPairs = 0x000000ff000000ffULL;
  return ((v & kPairs) * (100 + (1000000ULL << 32)) +
          ((v >> 16) & kPairs) * (1 + (10000ULL << 32))) >>
         32;
}

// The same as scanCounter over characters in memory, the common case
// first: up to 8 digits at once where 8 characters remain, and no overflow
// check for up to 19 digits, which cannot pass 2^64 - 1.
inline std::ios_base::iostate scanCounterInPlace(const char*& at,
                                                 const char* end,
                                                 unsigned long long& value) {
  const char* p = at;
  bool negative = false;
  if (p != end && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    ++p;
  }
  const char* const digits = p;
  unsigned long long result = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (end - p >= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, sizeof chunk);
    const unsigned n = leadingDigits(chunk);
    // Digits less '0'; a borrow out of a byte below '0' only reaches bytes
    // after it, which the shift drops.
    const std::uint64_t less = chunk - 0x3030303030303030ULL;
    if (n > 0 && n < 8) {
      // Stopped at a non-digit inside the line: the digits moved to the
      // top, zeros in front of them.
      at = p + n;
      result = eightDigits(less << (8 * (8 - n)));
      value = negative ? 0ULL - result : result;
      return std::ios_base::goodbit;
    }
    if (n == 8) {
      result = eightDigits(less);
      p += 8;
    }
  }
#endif
  const char* const safeEnd = end - digits > 19 ? digits + 19 : end;
  while (p != safeEnd) {
    const unsigned digit = static_cast<unsigned char>(*p) - '0';
    if (digit > 9) break;
    result = result * 10 + digit;
    ++p;
  }
  if (p != digits && p != safeEnd) {
    // Stopped at a non-digit inside the line.
    at = p;
    value = negative ? 0ULL - result : result;
    return std::ios_base::goodbit;
  }
  at = p;
  return scanCounterDigits(at, end, negative, p != digits, result, value);
}

// The standard facet with unsigned long long extraction replaced by
// scanCounter; every other type goes to the standard code. On a stream whose
// buffer is a LineBuffer it scans the characters in place.
class CounterNumGet : public std::num_get<char> {
 public:
  explicit CounterNumGet(std::size_t refs = 0) : std::num_get<char>(refs) {}

 protected:
  iter_type do_get(iter_type in, iter_type end, std::ios_base& io,
                   std::ios_base::iostate& err,
                   unsigned long long& value) const override;
};

// An input stream over one LineBuffer, in the C locale with CounterNumGet.
// badbit throws, so that an exception inside an extraction is never taken
// for a short line. Building one allocates nothing.
class CounterStream : public std::istream {
 public:
  CounterStream();
  // Starts over on [begin, end), with the state cleared.
  void reset(const char* begin, const char* end) {
    buffer_.reset(begin, end);
    clear();
  }

 private:
  LineBuffer buffer_;
};

}  // namespace utilization_monitor_detail

#endif  // UTILIZATION_MONITOR_COUNTER_PARSER_HPP_
