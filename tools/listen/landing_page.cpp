#include "landing_page.hpp"

namespace utilmon {

std::string htmlEscaped(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': result += "&amp;"; break;
      case '<': result += "&lt;"; break;
      case '>': result += "&gt;"; break;
      case '"': result += "&quot;"; break;
      case '\'': result += "&#39;"; break;
      default: result += c;
    }
  }
  return result;
}

std::string landingPage(const LandingInfo& info) {
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<title>utilmon</title>\n"
         "</head>\n"
         "<body>\n"
         "<h1>utilmon</h1>\n"
         "<p>CPU utilization of this machine for Prometheus: the average "
         "busy share, its cause, and the blend with its EWMA.</p>\n"
         "<dl>\n"
         "<dt>Version</dt><dd>" +
         htmlEscaped(info.version) +
         "</dd>\n"
         "<dt>Scope</dt><dd>" +
         htmlEscaped(info.scope) +
         "</dd>\n"
         "</dl>\n"
         "<ul>\n"
         "<li><a href=\"metrics\">Metrics</a></li>\n"
         "</ul>\n"
         "</body>\n"
         "</html>\n";
}

}  // namespace utilmon
