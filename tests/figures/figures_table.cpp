// figures_table: what the smoothed figure reads when a host that was calm
// for a while saturates, per weight setting, computed by the monitor's own
// building blocks (calculateUsage, updatePerCpuMeans,
// computeTotalUtilizationEwma) on made-up counters, one sample a second as
// the worker takes them. Prints the Markdown table of docs/figures.md;
// with --check FILE, fails unless FILE holds that table verbatim, so the
// page cannot drift from the arithmetic.
//
//   figures_table              prints the table
//   figures_table --check F    exit 0 when F holds it, 1 when not, 2 on
//                              bad use

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "utilization_monitor.hpp"

namespace {

const int kCpus = 4;
const int kTicksPerSecond = 100;  // USER_HZ
const int kColumns = 10;
const double kCalmPercent = 10.0;
const double kThresholdPercent = 90.0;

// The smoothed figure, sample by sample, of a host whose every CPU ran at
// kCalmPercent for `calmSeconds`, then at 100 % until `totalSeconds`.
class Host {
 public:
  Host(double maxMeanWeight, double historyWeight)
      : monitor_(1, maxMeanWeight, historyWeight),
        prev_(kCpus, std::vector<unsigned long long>(kColumns, 0)),
        curr_(prev_) {
    monitor_.ensureMeanStorage(kCpus);
  }

  // One second at `busyPercent` on every CPU; returns the smoothed figure.
  double step(double busyPercent) {
    const unsigned long long busy = static_cast<unsigned long long>(
        busyPercent * kTicksPerSecond / 100.0 + 0.5);
    UtilizationMonitor::CpuUsageResult records[kCpus];
    for (int i = 0; i < kCpus; ++i) {
      curr_[i] = prev_[i];
      curr_[i][0] += busy;                    // user
      curr_[i][3] += kTicksPerSecond - busy;  // idle
      records[i] = monitor_.calculateUsage(prev_[i].data(), curr_[i].data(), i);
    }
    monitor_.updatePerCpuMeans(records, kCpus, ++samples_);
    prev_.swap(curr_);
    return monitor_.computeTotalUtilizationEwma(records, kCpus, false);
  }

 private:
  UtilizationMonitor monitor_;
  std::vector<std::vector<unsigned long long>> prev_;
  std::vector<std::vector<unsigned long long>> curr_;
  unsigned long long samples_ = 0;
};

struct Run {
  std::vector<double> smoothedAt;  // at each of the marks below
  long secondsTo90;                // -1 when not within the horizon
};

// The marks, seconds after saturation began.
const long kMarks[] = {60, 300, 600, 3600};
const size_t kMarkCount = sizeof kMarks / sizeof kMarks[0];
const long kHorizon = 30L * 24 * 3600;

Run simulate(double maxMeanWeight, double historyWeight, long calmSeconds) {
  Host host(maxMeanWeight, historyWeight);
  for (long s = 0; s < calmSeconds; ++s) host.step(kCalmPercent);
  Run run;
  run.secondsTo90 = -1;
  size_t mark = 0;
  for (long s = 1; s <= kHorizon; ++s) {
    const double smoothed = host.step(100.0);
    if (mark < kMarkCount && s == kMarks[mark]) {
      run.smoothedAt.push_back(smoothed);
      ++mark;
    }
    if (run.secondsTo90 < 0 && smoothed >= kThresholdPercent) {
      run.secondsTo90 = s;
    }
    if (run.secondsTo90 >= 0 && mark == kMarkCount) break;
  }
  return run;
}

// "42 s", "7 min", "3.5 h", "4.2 days"; "over 30 days" when never.
std::string duration(long seconds) {
  char text[32];
  if (seconds < 0) return "over 30 days";
  if (seconds < 120) {
    std::snprintf(text, sizeof text, "%ld s", seconds);
  } else if (seconds < 2 * 3600) {
    std::snprintf(text, sizeof text, "%.0f min", seconds / 60.0);
  } else if (seconds < 48 * 3600) {
    std::snprintf(text, sizeof text, "%.1f h", seconds / 3600.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f days", seconds / 86400.0);
  }
  return text;
}

std::string table() {
  struct Setting {
    double maxMeanWeight;
    double historyWeight;
    const char* note;
  };
  const Setting settings[] = {
      {0.0, 0.8, ""},  {0.25, 0.8, ""}, {0.5, 0.8, " (utilmon)"},
      {0.75, 0.8, ""}, {1.0, 0.8, ""},  {0.5, 0.95, ""},
  };
  std::ostringstream out;
  out << "| max-mean weight | history weight | after 1 min | 5 min | 10 min "
         "| 1 h | reaches 90% | after a day at 10%, reaches 90% |\n"
      << "|---|---|---|---|---|---|---|---|\n";
  for (const Setting& s : settings) {
    const Run hour = simulate(s.maxMeanWeight, s.historyWeight, 3600);
    const Run day = simulate(s.maxMeanWeight, s.historyWeight, 86400);
    char weights[64];
    std::snprintf(weights, sizeof weights, "| %g%s | %g |", s.maxMeanWeight,
                  s.note, s.historyWeight);
    out << weights;
    for (double v : hour.smoothedAt) {
      char cell[16];
      std::snprintf(cell, sizeof cell, " %.0f%% |", v);
      out << cell;
    }
    out << " " << duration(hour.secondsTo90) << " | "
        << duration(day.secondsTo90) << " |\n";
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string text = table();
  if (argc == 1) {
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  if (argc != 3 || std::string(argv[1]) != "--check") {
    std::fputs("usage: figures_table [--check FILE]\n", stderr);
    return 2;
  }
  std::ifstream in(argv[2]);
  if (!in) {
    std::fprintf(stderr, "figures_table: cannot read %s\n", argv[2]);
    return 2;
  }
  const std::string page((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  if (page.find(text) == std::string::npos) {
    std::fprintf(stderr,
                 "figures_table: %s does not hold the table the building "
                 "blocks give now:\n%s",
                 argv[2], text.c_str());
    return 1;
  }
  return 0;
}
