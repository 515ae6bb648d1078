// utilmon: prints this machine's CPU utilization, one line per sample, as
// measured by an embedded UtilizationMonitor.

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <boost/program_options.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utilization_monitor.hpp"

#ifndef UTILMON_VERSION
#define UTILMON_VERSION "unknown"
#endif

namespace po = boost::program_options;

namespace {

volatile sig_atomic_t stopSignal = 0;

void onSignal(int) { stopSignal = 1; }

enum Format { kText, kCsv, kJson };

struct Options {
  unsigned int interval;
  double maxMeanWeight;
  double historyWeight;
  unsigned long count;  // 0: until interrupted
  Format format;
  bool perCpu;
};

// Until the command line is parsed. Every field is then set from it, with
// the defaults declared beside the options (and shown by --help).
const Options kDefaults = {1, 0.5, 0.8, 0, kText, false};

// A bad command line: one line naming the option, then the usage.
struct UsageError {
  std::string message;
};

// Whole, non-negative decimal numbers only: "1.5", "-1", "+2" and "1e3"
// are refused rather than rounded or wrapped.
unsigned long parseWhole(const std::string& option, const std::string& text,
                         unsigned long minimum, unsigned long maximum) {
  bool digits = !text.empty() && text.size() <= 19;
  for (size_t i = 0; digits && i < text.size(); ++i) {
    digits = text[i] >= '0' && text[i] <= '9';
  }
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
    std::cerr << "utilmon: warning: --" << option << " " << text
              << " is outside 0..1; it is applied as given, so figures may "
                 "leave 0..100\n";
  }
  return value;
}

// Percent of one CPU's ticks over the interval, as the library computes
// them, from two readings of /proc/stat taken by the tool itself.
struct PerCpu {
  UtilizationMonitor* lib;
  unsigned long long** table;
  int count;
  std::vector<UtilizationMonitor::CpuUsageResult> usage;

  // A failed reading leaves no shares for this line and keeps the last
  // good one as the base of the next.
  void sample() {
    unsigned long long** fresh = NULL;
    int freshCount = 0;
    usage.clear();
    if (!lib->readPerCpuStats(fresh, freshCount)) return;
    const int n = table == NULL ? 0 : std::min(count, freshCount);
    for (int i = 0; i < n; ++i) {
      usage.push_back(lib->calculateUsage(table[i], fresh[i], i));
    }
    lib->freeMatrix(table, count);
    table = fresh;
    count = freshCount;
  }
};

std::string bar(double percent) {
  const int width = 20;
  // Weights outside 0..1 can drive a figure past either end.
  double clamped = percent > 0.0 ? std::min(percent, 100.0) : 0.0;
  int filled = static_cast<int>(std::lround(clamped / 100.0 * width));
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') +
         "]";
}

void printHeader(const Options& options) {
  if (options.format != kCsv) return;
  std::printf(options.perCpu
                  ? "time,smoothed,raw,cpu,running,iowait,idle,busy\n"
                  : "time,smoothed,raw\n");
}

void printSample(const Options& options, double smoothed, double raw,
                 const PerCpu& cpus) {
  const std::chrono::system_clock::time_point now =
      std::chrono::system_clock::now();
  const double epoch =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              now.time_since_epoch())
                              .count()) /
      1000.0;
  switch (options.format) {
    case kText: {
      time_t seconds = std::chrono::system_clock::to_time_t(now);
      struct tm local;
      localtime_r(&seconds, &local);
      char clock[16];
      strftime(clock, sizeof clock, "%H:%M:%S", &local);
      std::printf("%s  smoothed %6.2f%% %s  raw %6.2f%% %s\n", clock, smoothed,
                  bar(smoothed).c_str(), raw, bar(raw).c_str());
      for (size_t i = 0; options.perCpu && i < cpus.usage.size(); ++i) {
        const UtilizationMonitor::CpuUsageResult& u = cpus.usage[i];
        std::printf(
            "  cpu%-4d running %6.2f%%  iowait %6.2f%%  idle %6.2f%%  busy "
            "%6.2f%%\n",
            u.cpuIndex, u.runningPercent, u.ioWaitPercent, u.idlePercent,
            u.busyPercent);
      }
      break;
    }
    case kCsv:
      if (!options.perCpu) {
        std::printf("%.3f,%.3f,%.3f\n", epoch, smoothed, raw);
        break;
      }
      for (size_t i = 0; i < cpus.usage.size(); ++i) {
        const UtilizationMonitor::CpuUsageResult& u = cpus.usage[i];
        std::printf("%.3f,%.3f,%.3f,%d,%.3f,%.3f,%.3f,%.3f\n", epoch, smoothed,
                    raw, u.cpuIndex, u.runningPercent, u.ioWaitPercent,
                    u.idlePercent, u.busyPercent);
      }
      break;
    case kJson:
      std::printf("{\"time\":%.3f,\"smoothed\":%.3f,\"raw\":%.3f", epoch,
                  smoothed, raw);
      if (options.perCpu) {
        std::printf(",\"cpus\":[");
        for (size_t i = 0; i < cpus.usage.size(); ++i) {
          const UtilizationMonitor::CpuUsageResult& u = cpus.usage[i];
          std::printf(
              "%s{\"cpu\":%d,\"running\":%.3f,\"iowait\":%.3f,\"idle\":%.3f,"
              "\"busy\":%.3f}",
              i == 0 ? "" : ",", u.cpuIndex, u.runningPercent, u.ioWaitPercent,
              u.idlePercent, u.busyPercent);
        }
        std::printf("]");
      }
      std::printf("}\n");
      break;
  }
  std::fflush(stdout);
}

Options parseCommandLine(int argc, char** argv, bool* exitNow) {
  po::options_description visible("Options");
  visible.add_options()("interval",
                        po::value<std::string>()->default_value("1"),
                        "seconds between samples, a whole number >= 1")(
      "max-mean-weight", po::value<std::string>()->default_value("0.5"),
      "weight of the highest per-CPU mean in the blend, 0..1")(
      "history-weight", po::value<std::string>()->default_value("0.8"),
      "weight of the previous smoothed value in the EWMA, 0..1")(
      "count", po::value<std::string>(),
      "stop after N samples (default: run until interrupted)")(
      "format", po::value<std::string>()->default_value("text"),
      "text, csv or json (one object per line)")(
      "per-cpu", "also print each CPU's running, iowait, idle and busy shares")(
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
    std::cout << "usage: utilmon [options]\n\n"
                 "Prints this machine's CPU utilization once per sample: the "
                 "smoothed figure\nand the raw blend of the least busy CPU "
                 "with the highest per-CPU mean.\n\n"
              << visible;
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
  options.perCpu = vm.count("per-cpu") != 0;
  return options;
}

const char kUsage[] =
    "usage: utilmon [--interval S] [--max-mean-weight W] [--history-weight H]\n"
    "               [--count N] [--format text|csv|json] [--per-cpu]\n"
    "               [--help] [--version]\n";

}  // namespace

int main(int argc, char** argv) {
  Options options = kDefaults;
  try {
    bool exitNow = false;
    options = parseCommandLine(argc, argv, &exitNow);
    if (exitNow) return 0;
  } catch (const UsageError& e) {
    std::cerr << "utilmon: " << e.message << "\n" << kUsage;
    return 2;
  }

  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  UtilizationMonitor monitor(options.interval, options.maxMeanWeight,
                             options.historyWeight);
  PerCpu cpus = {&monitor, NULL, 0, {}};
  if (options.perCpu) cpus.sample();
  try {
    monitor.start();
  } catch (const std::exception& e) {
    std::cerr << "utilmon: cannot start the monitor: " << e.what() << "\n";
    monitor.freeMatrix(cpus.table, cpus.count);
    return 1;
  }

  // Each published blended value bumps the sample count: print once per
  // change, which skips nothing and repeats nothing.
  const std::chrono::milliseconds poll(10);
  unsigned long long lastSample = 0;
  unsigned long printed = 0;
  int status = 0;
  while (!stopSignal && (options.count == 0 || printed < options.count)) {
    if (!monitor.isRunning()) {
      std::cerr << "utilmon: cannot read /proc/stat; stopping\n";
      status = 1;
      break;
    }
    std::this_thread::sleep_for(poll);
    unsigned long long sample = monitor.getEwmaSampleCount();
    if (sample == lastSample) continue;
    double smoothed = 0.0, raw = 0.0;
    // Figures and count from the same cycle: read again if one came between.
    for (;;) {
      monitor.getEwmaFigures(smoothed, raw);
      const unsigned long long again = monitor.getEwmaSampleCount();
      if (again == sample) break;
      sample = again;
    }
    if (options.perCpu) cpus.sample();
    if (printed == 0) printHeader(options);
    printSample(options, smoothed, raw, cpus);
    lastSample = sample;
    ++printed;
  }
  monitor.stop();
  monitor.freeMatrix(cpus.table, cpus.count);
  return status;
}
