// counter_parser.cpp: the counter facet and the stream that uses it.

#include "counter_parser.hpp"

#include <typeinfo>

namespace utilization_monitor_detail {

namespace {

// Built when the library is loaded, so that no read allocates it or races
// to, and never destroyed: a worker still running while the host exits
// goes on reading through it after static destructors have run. The C
// locale with the counter facet (refs 1: the locale never deletes it).
const std::locale& counterLocale =
    *new std::locale(std::locale::classic(), new CounterNumGet(1));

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
