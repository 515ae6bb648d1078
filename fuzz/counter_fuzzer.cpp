// Fuzzes the reader's number facet against the standard one on the same
// bytes: `>>` on the reader's line stream and on a string stream in the C
// locale, and one get() of each facet with no blank skipped, must leave the
// same value, the same state and the same characters unread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>

#include "counter_compare.hpp"
#include "counter_parser.hpp"

namespace {

using utilization_monitor_detail::CounterStream;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "counter_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    CounterStream ours;
    ours.reset(text.data(), text.data() + text.size());
    std::istringstream theirs(text);
    theirs.imbue(std::locale::classic());
    check(counter_compare::extractions(ours) ==
              counter_compare::extractions(theirs),
          ">> stored a different value, state or position");
  }
  {
    CounterStream ours;
    ours.reset(text.data(), text.data() + text.size());
    std::istringstream theirs(text);
    theirs.imbue(std::locale::classic());
    check(counter_compare::facetGet(ours) == counter_compare::facetGet(theirs),
          "get() stored a different value, state or position");
  }
  return 0;
}
