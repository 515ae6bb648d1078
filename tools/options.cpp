// utilmon's command line, parsed with Boost.Program_options; values are
// checked here so that each refusal names its option.

#include "options.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/program_options.hpp>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

#ifndef UTILMON_VERSION
#define UTILMON_VERSION "unknown"
#endif

namespace po = boost::program_options;

namespace utilmon {

const Options kDefaults = {1, 0.5, 0.8, 0, kText, false, false, false, "", 0};

const char kUsage[] =
    "usage: utilmon [--interval S] [--max-mean-weight W] [--history-weight H]\n"
    "               [--count N] [--format text|csv|json] [--per-cpu]\n"
    "               [--listen [HOST:]PORT] [--help] [--version]\n";

namespace {

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Whole, non-negative decimal numbers only: "1.5", "-1", "+2" and "1e3"
// are refused rather than rounded or wrapped.
unsigned long parseWhole(const std::string& option, const std::string& text,
                         unsigned long minimum, unsigned long maximum) {
  const bool digits = allDigits(text) && text.size() <= 19;
  unsigned long value = digits ? std::stoul(text) : 0;
  if (!digits || value < minimum || value > maximum) {
    std::ostringstream message;
    message << "--" << option << ": expected a whole number from " << minimum
            << " to " << maximum << ", got '" << text << "'";
    throw UsageError{message.str()};
  }
  return value;
}

double parseWeight(const std::string& option, const std::string& text) {
  std::istringstream in(text);
  double value = 0.0;
  char rest = 0;
  if (!(in >> value) || in >> rest || !std::isfinite(value)) {
    throw UsageError{"--" + option + ": expected a number, got '" + text + "'"};
  }
  if (value < 0.0 || value > 1.0) {
    std::fprintf(stderr,
                 "utilmon: warning: --%s %s is outside 0..1; it is applied as "
                 "given, so figures may leave 0..100\n",
                 option.c_str(), text.c_str());
  }
  return value;
}

// Numeric addresses only, checked here so that a typo ("10.0.0.256", a
// leading zero) is a usage error rather than an address that fails to bind.
bool isIpv4(const std::string& text) {
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIpv6(const std::string& text) {
  in6_addr address;
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

void parseListenAddress(const std::string& text, std::string* host,
                        unsigned int* port) {
  const UsageError malformed{
      "--listen: expected [HOST:]PORT with a numeric HOST (such as "
      "127.0.0.1, 0.0.0.0 or [::1]) and a PORT from 1 to 65535, got '" +
      text + "'"};
  std::string hostPart = "127.0.0.1";
  std::string portPart = text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) throw malformed;
    hostPart = text.substr(1, close - 1);
    portPart = text.substr(close + 2);
    if (!isIpv6(hostPart)) throw malformed;
  } else if (text.find(':') != std::string::npos) {
    const size_t colon = text.rfind(':');
    hostPart = text.substr(0, colon);
    portPart = text.substr(colon + 1);
    if (!isIpv4(hostPart)) throw malformed;
  }
  if (!allDigits(portPart) || portPart.size() > 5) throw malformed;
  const unsigned long value = std::stoul(portPart);
  if (value < 1 || value > 65535) throw malformed;
  *host = hostPart;
  *port = static_cast<unsigned int>(value);
}

Options parseCommandLine(int argc, char** argv, bool* exitNow) {
  po::options_description visible("Options");
  visible.add_options()(
      "interval", po::value<std::string>()->default_value("1")->value_name("S"),
      "seconds between samples, a whole number >= 1")(
      "max-mean-weight",
      po::value<std::string>()->default_value("0.5")->value_name("W"),
      "weight of the highest per-CPU mean in the blend, 0..1")(
      "history-weight",
      po::value<std::string>()->default_value("0.8")->value_name("H"),
      "weight of the previous smoothed value in the EWMA, 0..1")(
      "count", po::value<std::string>()->value_name("N"),
      "stop after N samples (default: run until interrupted)")(
      "format",
      po::value<std::string>()->default_value("text")->value_name("FORMAT"),
      "text, csv or json (one object per line)")(
      "per-cpu", "also print each CPU's running, iowait, idle and busy shares")(
      "listen", po::value<std::string>()->value_name("[HOST:]PORT"),
      "serve Prometheus metrics at http://HOST:PORT/metrics; a bare PORT "
      "binds 127.0.0.1 only, 0.0.0.0:PORT every IPv4 address (this project's "
      "port is 10190); prints samples only if --format is given")(
      "help", "print this help and exit")("version",
                                          "print the version and exit");

  po::variables_map vm;
  try {
    // utilmon takes no arguments besides options: collect stray words to
    // name them in the error rather than ignore them.
    po::options_description all;
    all.add(visible).add_options()("stray",
                                   po::value<std::vector<std::string> >());
    po::positional_options_description stray;
    stray.add("stray", -1);
    po::store(po::command_line_parser(argc, argv)
                  .options(all)
                  .positional(stray)
                  .run(),
              vm);
    po::notify(vm);
  } catch (const po::error& e) {
    throw UsageError{e.what()};
  }

  if (vm.count("stray")) {
    throw UsageError{"unexpected argument '" +
                     vm["stray"].as<std::vector<std::string> >().front() + "'"};
  }

  Options options = kDefaults;
  *exitNow = false;
  if (vm.count("help")) {
    std::cout
        << "usage: utilmon [options]\n\n"
           "Prints this machine's CPU utilization once per sample, as "
           "measured from\n/proc/stat by an embedded utilization monitor: "
           "the smoothed figure and the\nraw blend of the least busy CPU "
           "with the highest per-CPU mean, optionally\neach CPU's shares, as "
           "text, csv or json; or serves the same figures to\nPrometheus "
           "over HTTP.\n\n"
        << visible
        << "\nExit status: 0 after --count samples or on SIGINT or SIGTERM; "
           "1 if /proc/stat\ncannot be read or the --listen address cannot "
           "be bound; 2 for a bad option.\n";
    *exitNow = true;
  }
  if (vm.count("version")) {
    std::cout << "utilmon " UTILMON_VERSION "\n";
    *exitNow = true;
  }
  if (*exitNow) return options;

  options.interval = static_cast<unsigned int>(
      parseWhole("interval", vm["interval"].as<std::string>(), 1, 86400));
  options.maxMeanWeight =
      parseWeight("max-mean-weight", vm["max-mean-weight"].as<std::string>());
  options.historyWeight =
      parseWeight("history-weight", vm["history-weight"].as<std::string>());
  options.count =
      vm.count("count")
          ? parseWhole("count", vm["count"].as<std::string>(), 1, 1000000000UL)
          : 0;
  const std::string format = vm["format"].as<std::string>();
  if (format == "text") {
    options.format = kText;
  } else if (format == "csv") {
    options.format = kCsv;
  } else if (format == "json") {
    options.format = kJson;
  } else {
    throw UsageError{"--format: expected text, csv or json, got '" + format +
                     "'"};
  }
  options.formatGiven = !vm["format"].defaulted();
  options.perCpu = vm.count("per-cpu") != 0;
  if (vm.count("listen")) {
    options.listen = true;
    parseListenAddress(vm["listen"].as<std::string>(), &options.listenHost,
                       &options.listenPort);
  }
  return options;
}

}  // namespace utilmon
