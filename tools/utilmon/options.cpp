// utilmon's command line, parsed with Boost.Program_options; values are
// checked here so that each refusal names its option.

#include "options.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/program_options.hpp>
#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>
#include <vector>

#ifndef UTILMON_VERSION
#define UTILMON_VERSION "unknown"
#endif

namespace po = boost::program_options;

namespace utilmon {

const char kVersionText[] = "utilmon " UTILMON_VERSION "\n";

const Options kDefaults = {1,     0.5, 0.8, 0,     kText, false, false,
                           false, "",  0,   false, "",    0,     false};

#ifdef UTILMON_HAVE_LISTEN
#define UTILMON_LISTEN_USAGE " [--listen [HOST:]PORT [--web-config FILE]]"
#else
#define UTILMON_LISTEN_USAGE ""
#endif

const char kUsage[] =
    "Usage: utilmon [--interval S] [--max-mean-weight W] [--history-weight H]\n"
    "               [--count N] [--format text|csv|json] [--per-cpu] [--wide]\n"
    "               [--scope host|container] [--pid PID]\n"
    "              " UTILMON_LISTEN_USAGE " [-h|--help] [--version]\n";

// Laid out for help2man, which makes the man page from it: a "Usage:" line,
// a description, one option per entry with its text two blanks away, and
// the exit status as a section of its own. No line ends in a blank.
const char kHelp[] =
    "Usage: utilmon [OPTION]...\n"
    "Print this machine's CPU utilization once per sample, as measured from\n"
    "/proc/stat by an embedded utilization monitor: the average busy share "
    "and its\ncause (idle, busy, throttled, contended or stolen), the CPU "
    "wait and steal\nshares, the blend of the least busy CPU with the highest "
    "per-CPU mean and its\nsmoothed value (EWMA), both of the blend's inputs "
    "and CPU pressure, optionally\neach CPU's shares, as text, csv or json.\n"
#ifdef UTILMON_HAVE_LISTEN
    "With --listen, serve the same figures to Prometheus over HTTP or HTTPS.\n"
#endif
    "\n"
    "Options:\n"
    "      --interval=S          seconds between samples, a whole number from "
    "1 to\n"
    "                            86400 (default 1)\n"
    "      --max-mean-weight=W   weight of the highest per-CPU mean in the "
    "blend, a\n"
    "                            number normally from 0 to 1 (default 0.5)\n"
    "      --history-weight=H    weight of the previous smoothed value in the "
    "EWMA, a\n"
    "                            number normally from 0 to 1 (default 0.8)\n"
    "      --count=N             stop after N samples, a whole number from 1 "
    "to\n"
    "                            1000000000 (default: run until interrupted)\n"
    "      --format=FORMAT       text, csv or json, one object per line "
    "(default\n"
    "                            text)\n"
    "      --per-cpu             also print each CPU's running, iowait, idle "
    "and busy\n"
    "                            shares, under the kernel's CPU number\n"
    "      --wide                text: also a bar for each figure, the "
    "blend's inputs\n"
    "                            and pressure and, in container scope, the "
    "smoothed\n"
    "                            and raw figures and the allowed CPUs (a line "
    "of\n"
    "                            about 180 columns, 260 in container scope)\n"
    "      --scope=SCOPE         host: the whole machine (default); container: "
    "what\n"
    "                            this process may use, its affinity mask's "
    "CPUs and\n"
    "                            its cgroup's CPU limit, CPU time and "
    "throttling\n"
    "      --pid=PID             container scope for process PID instead: its "
    "cgroups\n"
    "                            and affinity mask; implies --scope container, "
    "and\n"
    "                            utilmon stops when PID exits\n"
#ifdef UTILMON_HAVE_LISTEN
    "      --listen=[HOST:]PORT  serve Prometheus metrics at "
    "http://HOST:PORT/metrics\n"
    "                            (and a page at /); a bare PORT binds "
    "127.0.0.1 only,\n"
    "                            :PORT every address (IPv6 and IPv4), "
    "0.0.0.0:PORT\n"
    "                            every IPv4 address, [::1]:PORT IPv6 "
    "loopback, a\n"
    "                            host name its first IPv4 address, else its "
    "first\n"
    "                            (this project's port is 10190); prints "
    "samples\n"
    "                            only if --format is given\n"
    "      --web-config=FILE     with --listen: TLS, basic-auth users and "
    "headers from\n"
    "                            FILE, in the web configuration format of "
    "Prometheus\n"
    "                            and its exporters\n"
#endif
    "  -h, --help                print this help and exit\n"
    "      --version             print the version and exit\n"
    "\n"
    "Weights outside 0 to 1 are applied as given, with a warning; the figures "
    "may\nthen leave 0 to 100, and a figure that is not a finite number is "
    "printed as\nnan or inf in text, null in json and an empty field in csv.\n"
    "\n"
    "Exit status:\n"
    "  0   after --count samples, or on SIGINT or SIGTERM\n"
    "  1   /proc/stat cannot be read, standard output cannot be written"
#ifdef UTILMON_HAVE_LISTEN
    ", the\n      --listen address cannot be resolved or bound,"
#endif
    " or the --pid process exited\n"
    "  2   a bad option"
#ifdef UTILMON_HAVE_LISTEN
    ", a --web-config file that does not hold,"
#endif
    " or a --pid\n      process that does not exist at the start\n";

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

// A decimal number as written by hand: an optional sign, digits with an
// optional fraction, an optional exponent. No blanks, hexadecimal, "inf" or
// "nan": the same strictness as the whole numbers.
bool isDecimal(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == n;
}

double parseWeight(const std::string& option, const std::string& text) {
  double value = 0.0;
  if (isDecimal(text)) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> value;
    if (in.fail()) value = HUGE_VAL;  // out of double's range
  }
  if (!isDecimal(text) || !std::isfinite(value)) {
    throw UsageError{"--" + option +
                     ": expected a finite decimal number, got '" + text + "'"};
  }
  if (value < 0.0 || value > 1.0) {
    std::fprintf(stderr,
                 "utilmon: warning: --%s %s is outside 0..1; it is applied as "
                 "given, so figures may leave 0..100\n",
                 option.c_str(), text.c_str());
  }
  return value;
}

// Addresses are checked here so that a typo ("10.0.0.256", a leading zero)
// is a usage error rather than an address that fails to bind; anything of
// digits and dots is taken for an address, never for a name.
bool isIpv4(const std::string& text) {
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIpv6(const std::string& text) {
  in6_addr address;
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// A host name as RFC 1123 writes one: dot-separated labels of letters,
// digits and inner hyphens, up to 63 characters each and 253 in all. It is
// resolved when the server starts (listener.hpp).
bool isHostName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  bool onlyDigitsAndDots = true;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string label = text.substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label[0] == '-' ||
        label[label.size() - 1] == '-') {
      return false;
    }
    for (size_t i = 0; i < label.size(); ++i) {
      const char c = label[i];
      const bool digit = c >= '0' && c <= '9';
      if (!digit) onlyDigitsAndDots = false;
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') &&
          c != '-') {
        return false;
      }
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return !onlyDigitsAndDots;
}

}  // namespace

void parseListenAddress(const std::string& text, std::string* host,
                        unsigned int* port) {
  const UsageError malformed{
      "--listen: expected [HOST:]PORT with HOST an address (such as "
      "127.0.0.1, 0.0.0.0 or [::1]) or a host name (such as localhost) and "
      "a PORT from 1 to 65535, got '" +
      text + "'"};
  std::string hostPart = "127.0.0.1";
  std::string portPart = text;
  if (!text.empty() && text[0] == ':') {
    // ":PORT": every address, as Prometheus' exporters take it.
    hostPart = "";
    portPart = text.substr(1);
  } else if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) throw malformed;
    hostPart = text.substr(1, close - 1);
    portPart = text.substr(close + 2);
    if (!isIpv6(hostPart)) throw malformed;
  } else if (text.find(':') != std::string::npos) {
    const size_t colon = text.rfind(':');
    hostPart = text.substr(0, colon);
    portPart = text.substr(colon + 1);
    if (!isIpv4(hostPart) && !isHostName(hostPart)) throw malformed;
  }
  if (!allDigits(portPart) || portPart.size() > 5) throw malformed;
  const unsigned long value = std::stoul(portPart);
  if (value < 1 || value > 65535) throw malformed;
  *host = hostPart;
  *port = static_cast<unsigned int>(value);
}

Options parseCommandLine(int argc, char** argv, Request* request) {
  // The names and value forms only: the help text is kHelp, and every value
  // is checked below, where its refusal can name it.
  po::options_description known;
  known.add_options()("interval", po::value<std::string>()->default_value("1"))(
      "max-mean-weight", po::value<std::string>()->default_value("0.5"))(
      "history-weight", po::value<std::string>()->default_value("0.8"))(
      "count", po::value<std::string>())(
      "format", po::value<std::string>()->default_value("text"))("per-cpu", "")("wide", "")(
      "scope", po::value<std::string>()->default_value("host"))(
      // Known in every build, so that a build without the server can say
      // what it lacks rather than call the option unknown.
      "listen", po::value<std::string>())("web-config", po::value<std::string>())(
      "pid", po::value<std::string>())(
      "help,h", "")("version", "");

  po::variables_map vm;
  try {
    // utilmon takes no arguments besides options: collect stray words to
    // name them in the error rather than ignore them.
    po::options_description all;
    all.add(known).add_options()("stray",
                                 po::value<std::vector<std::string> >());
    po::positional_options_description stray;
    stray.add("stray", -1);
    // Whole option names only: "--int 1" guessing --interval would turn a
    // typo today into a different option once another one shares the
    // prefix.
    const int style = po::command_line_style::default_style &
                      ~po::command_line_style::allow_guessing;
    po::store(po::command_line_parser(argc, argv)
                  .options(all)
                  .positional(stray)
                  .style(style)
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
  *request = kRunMonitor;
  if (vm.count("help")) {
    *request = kPrintHelp;
    return options;
  }
  if (vm.count("version")) {
    *request = kPrintVersion;
    return options;
  }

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
  options.wide = vm.count("wide") != 0;
  if (options.wide && options.format != kText) {
    throw UsageError{"--wide: only with --format text"};
  }
  const std::string scope = vm["scope"].as<std::string>();
  if (scope == "container") {
    options.containerScope = true;
  } else if (scope != "host") {
    throw UsageError{"--scope: expected host or container, got '" + scope +
                     "'"};
  }
  if (vm.count("pid")) {
    // PID_MAX_LIMIT, the largest pid the kernel hands out.
    options.pid = static_cast<int>(
        parseWhole("pid", vm["pid"].as<std::string>(), 1, 4194304));
    if (!vm["scope"].defaulted() && !options.containerScope) {
      throw UsageError{"--pid: measures a process's container; not with --scope host"};
    }
    options.containerScope = true;
  }
  if (vm.count("listen")) {
    options.listen = true;
    parseListenAddress(vm["listen"].as<std::string>(), &options.listenHost,
                       &options.listenPort);
  }
  if (vm.count("web-config")) {
    options.webConfig = vm["web-config"].as<std::string>();
    if (!options.listen) throw UsageError{"--web-config: only with --listen"};
    if (options.webConfig.empty()) throw UsageError{"--web-config: expected a file name"};
  }
  return options;
}

}  // namespace utilmon
