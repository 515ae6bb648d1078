// The page served at / , as Prometheus' exporters serve one: what answers
// on this port, and a link to its metrics.

#ifndef UTILMON_LANDING_PAGE_HPP_
#define UTILMON_LANDING_PAGE_HPP_

#include <string>

namespace utilmon {

struct LandingInfo {
  std::string version;  // utilmon's
  std::string scope;    // "host", "container", "container of process 42"
};

// `text` with &, <, >, " and ' as HTML character references, so that it
// reads as text in an element or a quoted attribute. Never throws but
// std::bad_alloc.
std::string htmlEscaped(const std::string& text);

// The whole HTML document, every figure of `info` escaped; its link to the
// metrics is relative, so that it also holds behind a proxy's path prefix.
std::string landingPage(const LandingInfo& info);

}  // namespace utilmon

#endif  // UTILMON_LANDING_PAGE_HPP_
