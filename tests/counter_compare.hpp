// counter_compare.hpp: what unsigned 64-bit extraction does to a stream, in
// a form two streams can be compared by. Shared by the number facet's unit
// test and its fuzzer, which hold the reader's facet to the standard one.

#ifndef UTILIZATION_MONITOR_TESTS_COUNTER_COMPARE_HPP_
#define UTILIZATION_MONITOR_TESTS_COUNTER_COMPARE_HPP_

#include <ios>
#include <istream>
#include <iterator>
#include <locale>
#include <vector>

namespace counter_compare {

// Stored by no extraction, to tell "left alone" from any value.
const unsigned long long kUntouched = 0x5eed5eed5eed5eedULL;
// More than the ten a row needs, to see what extraction does past the end.
const int kExtractions = 12;

// What one extraction did: the value it left, the stream state, and how
// many characters it left unread.
struct Step {
  unsigned long long value;
  std::ios_base::iostate state;
  std::streamsize left;
  bool operator==(const Step& o) const {
    return value == o.value && state == o.state && left == o.left;
  }
  bool operator!=(const Step& o) const { return !(*this == o); }
};

inline std::streamsize unread(std::istream& in) {
  const std::streamsize n = in.rdbuf()->in_avail();
  return n < 0 ? 0 : n;
}

// kExtractions of `>>` in a row, on after a failure, as a row's loop goes.
inline std::vector<Step> extractions(std::istream& in) {
  std::vector<Step> steps;
  for (int i = 0; i < kExtractions; ++i) {
    unsigned long long v = kUntouched;
    in >> v;
    steps.push_back(Step{v, in.rdstate(), unread(in)});
  }
  return steps;
}

// One call of a facet's get() straight on the stream's buffer: no sentry,
// so no blank is skipped first.
inline Step facetGet(const std::num_get<char>& facet, std::istream& in) {
  std::ios_base::iostate err = std::ios_base::goodbit;
  unsigned long long v = kUntouched;
  facet.get(std::istreambuf_iterator<char>(in),
            std::istreambuf_iterator<char>(), in, err, v);
  return Step{v, err, unread(in)};
}

// The same with the stream's own facet.
inline Step facetGet(std::istream& in) {
  return facetGet(std::use_facet<std::num_get<char> >(in.getloc()), in);
}

}  // namespace counter_compare

#endif  // UTILIZATION_MONITOR_TESTS_COUNTER_COMPARE_HPP_
