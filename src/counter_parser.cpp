// counter_parser.cpp: the counter facet and the stream that uses it.

#include "counter_parser.hpp"

#include <typeinfo>

namespace utilization_monitor_detail {

namespace {

// Built when the library is loaded, so that no read allocates it or races
// to: the C locale with the counter facet, which the locale never deletes.
CounterNumGet counterFacet(1);
const std::locale counterLocale(std::locale::classic(), &counterFacet);

}  // namespace

CounterNumGet::iter_type CounterNumGet::do_get(
    iter_type in, iter_type end, std::ios_base& io, std::ios_base::iostate& err,
    unsigned long long& value) const {
  // A num_get<char> is only ever called with a basic_ios<char>.
  std::streambuf* buffer = static_cast<std::basic_ios<char>&>(io).rdbuf();
  if (buffer != NULL && typeid(*buffer) == typeid(LineBuffer)) {
    LineBuffer* line = static_cast<LineBuffer*>(buffer);
    const char* at = line->next();
    err = scanCounterInPlace(at, line->last(), value);
    line->skipTo(at);
    return iter_type(buffer);
  }
  err = scanCounter(in, end, value);
  return in;
}

CounterStream::CounterStream() : std::istream(NULL) {
  rdbuf(&buffer_);
  imbue(counterLocale);
  exceptions(std::ios_base::badbit);
}

}  // namespace utilization_monitor_detail
