// utilmon's command line: what it asks for, and how a bad one is refused.

#ifndef UTILMON_OPTIONS_HPP_
#define UTILMON_OPTIONS_HPP_

#include <string>

namespace utilmon {

enum Format { kText, kCsv, kJson };

struct Options {
  unsigned int interval;
  double maxMeanWeight;
  double historyWeight;
  unsigned long count;  // 0: until interrupted
  Format format;
  bool formatGiven;  // --format on the command line, which --listen respects
  bool perCpu;
  bool listen;             // serve /metrics
  std::string listenHost;  // address (IPv6 without brackets) or host name;
                           // empty: every address
  unsigned int listenPort;
  bool containerScope;    // --scope container
  std::string webConfig;  // --web-config FILE for --listen; empty: none
  int pid;  // --pid PID: container scope of that process; 0: this one
  bool wide;  // --wide: text lines with bars and every figure
};

// Until the command line is parsed. Every field is then set from it, with
// the defaults declared beside the options (and shown by --help).
extern const Options kDefaults;

// The synopsis printed after a usage error, the --help text and the
// --version line.
extern const char kUsage[];
extern const char kHelp[];
extern const char kVersionText[];

// What the command line asks for besides options.
enum Request { kRunMonitor, kPrintHelp, kPrintVersion };

// A bad command line: one line naming the option, then the usage.
struct UsageError {
  std::string message;
};

// Parses argv into options; *request says whether --help or --version was
// given instead, which the caller prints. Throws UsageError for anything it
// refuses; prints a warning on stderr for weights outside 0..1.
Options parseCommandLine(int argc, char** argv, Request* request);

// Splits "[HOST]:PORT" or "PORT" (HOST an IPv4 address, a bracketed IPv6
// one or a host name, which the server resolves when it starts; a bare
// PORT means 127.0.0.1, ":PORT" every address, HOST empty) into
// its parts; throws UsageError naming --listen for a malformed address or a
// port outside 1..65535.
void parseListenAddress(const std::string& text, std::string* host,
                        unsigned int* port);

}  // namespace utilmon

#endif  // UTILMON_OPTIONS_HPP_
