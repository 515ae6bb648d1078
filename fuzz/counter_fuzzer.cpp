// Fuzzes the reader's number facet against the standard one on the same
// bytes: `>>` on the reader's line stream and on a string stream in the C
// locale, and one get() of each facet with no blank skipped, must leave the
// same value, the same state and the same characters unread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <locale>
#include <sstream>
#include <string>

#include "counter_parser.hpp"

namespace {

using utilization_monitor_detail::CounterStream;

const unsigned long long kUntouched = 0x5eed5eed5eed5eedULL;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "counter_fuzzer: %s\n", what);
  std::abort();
}

std::streamsize unread(std::istream& in) {
  const std::streamsize n = in.rdbuf()->in_avail();
  return n < 0 ? 0 : n;
}

void compareOne(std::istream& ours, std::istream& theirs, const char* what) {
  check(ours.rdstate() == theirs.rdstate(), what);
  check(unread(ours) == unread(theirs), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  {
    CounterStream ours;
    ours.reset(text.data(), text.data() + text.size());
    std::istringstream theirs(text);
    theirs.imbue(std::locale::classic());
    // Past the ten a row needs, and on after a failure, as a row's loop goes.
    for (int i = 0; i < 12; ++i) {
      unsigned long long a = kUntouched;
      unsigned long long b = kUntouched;
      ours >> a;
      theirs >> b;
      check(a == b, ">> stored a different value");
      compareOne(ours, theirs, ">> left a different state or position");
    }
  }
  {
    CounterStream ours;
    ours.reset(text.data(), text.data() + text.size());
    std::istringstream theirs(text);
    theirs.imbue(std::locale::classic());
    std::ios_base::iostate ourErr = std::ios_base::goodbit;
    std::ios_base::iostate theirErr = std::ios_base::goodbit;
    unsigned long long a = kUntouched;
    unsigned long long b = kUntouched;
    std::use_facet<std::num_get<char> >(ours.getloc())
        .get(std::istreambuf_iterator<char>(ours),
             std::istreambuf_iterator<char>(), ours, ourErr, a);
    std::use_facet<std::num_get<char> >(theirs.getloc())
        .get(std::istreambuf_iterator<char>(theirs),
             std::istreambuf_iterator<char>(), theirs, theirErr, b);
    check(a == b, "get() stored a different value");
    check(ourErr == theirErr, "get() reported a different state");
    check(unread(ours) == unread(theirs), "get() consumed differently");
  }
  return 0;
}
