// utilmon's sample lines, each formatted whole so that it can be written in
// one piece.

#include "output.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "cgroup_files.hpp"

namespace utilmon {

// Turns one sample of the monitor's figures into text, csv or json, and keeps the last good
// /proc/stat table so that per-CPU shares can be formed against the next one. sample() replaces
// the shares and that base table; formatSample() only reads the shares, so sample() has to run
// first, and its first good reading yields none because there is nothing to compare with. The
// append helpers add to a string passed in, and the format decides how a missing or non-finite
// figure looks. The csv columns are named in formatHeader() but written elsewhere, so both orders
// have to change together.
PerCpu::PerCpu(UtilizationMonitor* lib, bool allowedOnly)
    : lib_(lib), allowedOnly_(allowedOnly), table_(NULL), count_(0) {}

// The table was filled in by the library and is handed back to it, so the monitor must outlive
// this object.
PerCpu::~PerCpu() { lib_->freeMatrix(table_, count_); }

void PerCpu::sample() {
  unsigned long long** fresh = NULL;
  int freshCount = 0;
  std::vector<int> freshNumbers;
  // Both vectors are cleared and then filled in step, which keeps shownNumbers_[i] the CPU of
  // usage_[i].
  usage_.clear();
  shownNumbers_.clear();
  // Returning here leaves table_, count_ and rowOf_ as they were. They belong together, since
  // rowOf_ holds row indexes into table_, and the next good reading then covers the longer span.
  if (!lib_->readNumberedPerCpuStats(fresh, freshCount, freshNumbers)) return;
  if (!allowedOnly_) {
    // Only rows that exist in both readings can be paired: 8 rows before and 6 now give 6 shares,
    // and no earlier table gives 0.
    const int n = table_ == NULL ? 0 : std::min(count_, freshCount);
    for (int i = 0; i < n; ++i) {
      usage_.push_back(lib_->calculateUsage(table_[i], fresh[i], i));
      shownNumbers_.push_back(freshNumbers[static_cast<size_t>(i)]);
    }
  } else {
    // The mask as the monitor reads it; unreadable, every CPU counts.
    if (!utilization_monitor_detail::readProcessAffinity(allowed_, lib_->getTargetPid())) {
      allowed_.clear();
    }
    // Throughout this loop rowOf_ still describes the old table, while i walks the rows of the new
    // one.
    for (int i = 0; table_ != NULL && i < freshCount; ++i) {
      const int cpu = freshNumbers[static_cast<size_t>(i)];
      // Skips a label without a number, and a CPU numbered beyond any row recorded so far, which
      // has no earlier counters to subtract.
      if (cpu < 0 || static_cast<size_t>(cpu) >= rowOf_.size()) continue;
      // An empty mask admits every CPU, but a CPU past the end of a non-empty mask counts as not
      // allowed.
      const bool allowed =
          allowed_.empty() || (static_cast<size_t>(cpu) < allowed_.size() &&
                               allowed_[static_cast<size_t>(cpu)] != 0);
      // Pairing by number survives a shift of rows: if CPU 5 was in row 3 and is now in row 2,
      // table_[3] is compared with fresh[2].
      const int before = rowOf_[static_cast<size_t>(cpu)];
      if (!allowed || before < 0) continue;
      usage_.push_back(lib_->calculateUsage(table_[before], fresh[i], cpu));
      shownNumbers_.push_back(cpu);
    }
    // Rebuilt only after the pairing above is done. Resetting to -1 first matters because a CPU
    // absent from this reading would otherwise keep an index that refers to the old table.
    rowOf_.assign(rowOf_.size(), -1);
    for (int i = 0; i < freshCount; ++i) {
      const int cpu = freshNumbers[static_cast<size_t>(i)];
      if (cpu < 0) continue;
      // Grows to fit the number, with -1 in the gaps: from size 4, CPU 6 makes it 7 and leaves
      // entries 4 and 5 at -1.
      if (static_cast<size_t>(cpu) >= rowOf_.size()) {
        rowOf_.resize(static_cast<size_t>(cpu) + 1, -1);
      }
      rowOf_[static_cast<size_t>(cpu)] = i;
    }
  }
  // The old table can go only now, as the shares were computed from it. table_ then takes over
  // ownership of the fresh one.
  lib_->freeMatrix(table_, count_);
  table_ = fresh;
  count_ = freshCount;
}

namespace {

std::string bar(double percent) {
  const int width = 20;
  // Weights outside 0..1 can drive a figure past either end; NaN fills none.
  double clamped = percent > 0.0 ? std::min(percent, 100.0) : 0.0;
  // Each cell stands for 5 percent, rounded to the nearest: 47 gives 9.4, so 9 '#' and 11 dots.
  // The clamp keeps filled within 0..20; a negative width - filled would turn into a huge string
  // length.
  int filled = static_cast<int>(std::lround(clamped / 100.0 * width));
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') +
         "]";
}

// Lets the compiler check the arguments, from the third on, against the format string in the
// second.
void appendf(std::string& out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void appendf(std::string& out, const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would need, not what it stored, so the count is
  // capped at the 255 characters the buffer can hold. Longer text is cut, and an error appends
  // nothing.
  if (n > 0) out.append(buffer, std::min<size_t>(n, sizeof buffer - 1));
}

// A figure as the format writes it: "%.3f" in csv and json, where a value
// that is not finite becomes an empty field or null; "%6.2f" in text, where
// it reads nan, inf or -inf.
void appendFigure(std::string& out, Format format, double value) {
  if (std::isfinite(value)) {
    appendf(out, format == kText ? "%6.2f" : "%.3f", value);
  } else if (format == kJson) {
    out += "null";
  } else if (format == kText) {
    appendf(out, "%6s", std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf");
  }
}

// A negative number means a CPU label without one: nothing in csv, null in json, and in text a "?"
// padded to the four columns of "%-4d".
void appendCpuNumber(std::string& out, Format format, int number) {
  if (number >= 0) {
    appendf(out, format == kText ? "%-4d" : "%d", number);
  } else if (format == kJson) {
    out += "null";
  } else if (format == kText) {
    out += "?   ";
  }
}

// A container figure that may have no value: null in json, an empty field
// in csv, "-" in text (padded like a figure).
void appendOptional(std::string& out, Format format, bool has, double value) {
  if (has) {
    appendFigure(out, format, value);
  } else if (format == kJson) {
    out += "null";
  } else if (format == kText) {
    out += "     -";
  }
}

// Container scope's four figures after the two of every sample; in text,
// the allowed CPUs only in the wide line.
void appendContainer(std::string& out, Format format, bool wide,
                     const UtilizationMonitor::ContainerFigures& f) {
  const bool hasAllowed = f.hasSample;
  switch (format) {
    case kText:
      // Readable at a glance: a missing figure is a bare "-", no unit.
      out += "  limit ";
      if (f.hasLimit) {
        appendf(out, "%.2f CPUs", f.limitCpus);
      } else {
        out += "-";
      }
      if (wide) {
        out += "  allowed ";
        if (hasAllowed) {
          appendf(out, "%d", f.allowedCpus);
        } else {
          out += "-";
        }
      }
      out += "  cgroup ";
      appendOptional(out, format, f.hasCgroupUsage, f.cgroupUsagePercent);
      if (f.hasCgroupUsage) out += "%";
      out += "  throttled ";
      appendOptional(out, format, f.hasThrottled, f.throttledPercent);
      if (f.hasThrottled) out += "%";
      break;
    case kCsv:
      out += ",";
      appendOptional(out, format, f.hasLimit, f.limitCpus);
      out += ",";
      if (hasAllowed) appendf(out, "%d", f.allowedCpus);
      out += ",";
      appendOptional(out, format, f.hasCgroupUsage, f.cgroupUsagePercent);
      out += ",";
      appendOptional(out, format, f.hasThrottled, f.throttledPercent);
      break;
    case kJson:
      out += ",\"limit_cpus\":";
      appendOptional(out, format, f.hasLimit, f.limitCpus);
      out += ",\"allowed_cpus\":";
      if (hasAllowed) {
        appendf(out, "%d", f.allowedCpus);
      } else {
        out += "null";
      }
      out += ",\"cgroup_usage\":";
      appendOptional(out, format, f.hasCgroupUsage, f.cgroupUsagePercent);
      out += ",\"throttled\":";
      appendOptional(out, format, f.hasThrottled, f.throttledPercent);
      break;
  }
}

// A share of the load tail in text: one decimal, padded to one width so
// that lines stay aligned; "-" in the same width when it has no value.
void appendShare(std::string& out, bool has, double value) {
  if (!has) {
    out += "    -";
  } else if (std::isfinite(value)) {
    appendf(out, "%5.1f%%", value);
  } else {
    appendf(out, "%5s", std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf");
  }
}

// The average, the blend's inputs and CPU pressure, after everything else
// on the line: json keys and csv columns that came before them stay where
// their readers expect them. The text line leads with the average (see
// appendLead) and shows the others only when wide: the wait share says
// what pressure "some" does, in 100 and 120 columns.
void appendLoad(std::string& out, Format format, bool container, bool wide,
                const UtilizationMonitor::LoadFigures& f) {
  struct Field {
    const char* key;    // json and csv
    const char* label;  // text, short: the line is long already
    bool has;
    double value;
  };
  const Field fields[] = {
      {"average_busy", "avg", f.hasSample, f.averageBusyPercent},
      {"least_busy", "least", f.hasSample, f.leastBusyPercent},
      {"highest_mean", "mean", f.hasSample, f.highestMeanPercent},
      {"pressure_some", "psi", f.hasPressureSome, f.pressureSomePercent},
      {"pressure_full", "full", f.hasPressureFull, f.pressureFullPercent},
  };
  // The kernel's system-wide "full" carries no meaning for CPUs.
  const size_t n = container ? 5 : 4;
  if (format == kText && !wide) return;
  const size_t first = format == kText ? 1 : 0;
  for (size_t i = first; i < n; ++i) {
    const Field& field = fields[i];
    switch (format) {
      case kText:
        out += "  ";
        out += field.label;
        out += " ";
        appendShare(out, field.has, field.value);
        break;
      case kCsv:
        out += ",";
        appendOptional(out, format, field.has, field.value);
        break;
      case kJson:
        out += ",\"";
        out += field.key;
        out += "\":";
        appendOptional(out, format, field.has, field.value);
        break;
    }
  }
}

// A string figure: quoted in json, bare in csv (the names hold no comma or
// quote); null or an empty field when it has none.
void appendName(std::string& out, Format format, const char* name) {
  if (name != NULL && *name != '\0') {
    if (format == kJson) out += "\"";
    out += name;
    if (format == kJson) out += "\"";
  } else if (format == kJson) {
    out += "null";
  }
}

// The cause and its two inputs of the cycle, after everything else: the
// cause's name ("unknown" when a rule's inputs are missing, none before a
// sample), the wait share with its source, the steal share.
void appendCause(std::string& out, Format format,
                 const UtilizationMonitor::CauseFigures& f) {
  const char* cause =
      f.hasSample ? UtilizationMonitor::causeName(f.cause) : NULL;
  const char* source =
      f.hasWaitShare ? UtilizationMonitor::waitSourceName(f.waitSource) : NULL;
  if (format == kCsv) {
    out += ",";
    appendName(out, format, cause);
    out += ",";
    appendOptional(out, format, f.hasWaitShare, f.waitPercent);
    out += ",";
    appendName(out, format, source);
    out += ",";
    appendOptional(out, format, f.hasStealShare, f.stealPercent);
  } else if (format == kJson) {
    out += ",\"cause\":";
    appendName(out, format, cause);
    out += ",\"wait\":";
    appendOptional(out, format, f.hasWaitShare, f.waitPercent);
    out += ",\"wait_source\":";
    appendName(out, format, source);
    out += ",\"steal\":";
    appendOptional(out, format, f.hasStealShare, f.stealPercent);
  }
}

// What the text line leads with: how busy the CPUs in scope were (the
// average busy share, what psutil and mpstat call utilization) and why,
// then the two inputs of the cause that no other figure shows, the wait
// share with its source and the steal share. Widths are fixed, so that
// lines stay aligned.
void appendLead(std::string& out, const UtilizationMonitor::LoadFigures& load,
                const UtilizationMonitor::CauseFigures& f) {
  out += "  avg ";
  appendShare(out, load.hasSample, load.averageBusyPercent);
  appendf(out, "  %-9s",
          f.hasSample ? UtilizationMonitor::causeName(f.cause) : "-");
  out += "  wait ";
  appendShare(out, f.hasWaitShare, f.waitPercent);
  // "psi" for pressure, "delay" for the threads' run delay.
  const char* source = !f.hasWaitShare ? ""
                       : f.waitSource == UtilizationMonitor::WaitSourceRunDelay
                           ? "delay"
                           : "psi";
  appendf(out, " %-5s", source);
  out += "  steal ";
  appendShare(out, f.hasStealShare, f.stealPercent);
}

}  // namespace

std::string formatHeader(const Options& options) {
  if (options.format != kCsv) return std::string();
  std::string header = "time,smoothed,raw";
  if (options.containerScope) {
    header += ",limit_cpus,allowed_cpus,cgroup_usage,throttled";
  }
  if (options.perCpu) header += ",cpu,running,iowait,idle,busy";
  header += ",average_busy,least_busy,highest_mean,pressure_some";
  if (options.containerScope) header += ",pressure_full";
  header += ",cause,wait,wait_source,steal";
  return header + "\n";
}

std::string formatSample(const Options& options, double smoothed, double raw,
                         const PerCpu& cpus,
                         const UtilizationMonitor::ContainerFigures* container,
                         const UtilizationMonitor::LoadFigures& load,
                         const UtilizationMonitor::CauseFigures& cause) {
  // Appended last, on every line or row that carries the sample's figures.
  std::string tail;
  appendLoad(tail, options.format, options.containerScope, options.wide, load);
  appendCause(tail, options.format, cause);
  const std::vector<UtilizationMonitor::CpuUsageResult>& usage = cpus.usage();
  const Format format = options.format;
  const std::chrono::system_clock::time_point now =
      std::chrono::system_clock::now();
  const double epoch =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              now.time_since_epoch())
                              .count()) /
      1000.0;
  std::string out;
  switch (format) {
    case kText: {
      time_t seconds = std::chrono::system_clock::to_time_t(now);
      struct tm local;
      localtime_r(&seconds, &local);
      char clock[16];
      strftime(clock, sizeof clock, "%H:%M:%S", &local);
      out += clock;
      // Within 100 columns in host scope, 120 in container scope, for
      // figures within 0..100; the bars only in the wide line.
      appendLead(out, load, cause);
      if (container == NULL) {
        // Named for what they are: in host scope raw is the blend.
        out += "  blend ";
        appendFigure(out, format, raw);
        out += "%";
        if (options.wide) out += " " + bar(raw);
        out += "  ewma ";
        appendFigure(out, format, smoothed);
        out += "%";
        if (options.wide) out += " " + bar(smoothed);
      } else if (options.wide) {
        // In container scope raw is the larger of the blend and the
        // cgroup's usage, which the default line shows on its own.
        out += "  smoothed ";
        appendFigure(out, format, smoothed);
        out += "% " + bar(smoothed) + "  raw ";
        appendFigure(out, format, raw);
        out += "% " + bar(raw);
      }
      if (container != NULL) {
        appendContainer(out, format, options.wide, *container);
      }
      out += tail + "\n";
      for (size_t i = 0; options.perCpu && i < usage.size(); ++i) {
        const UtilizationMonitor::CpuUsageResult& u = usage[i];
        out += "  cpu";
        appendCpuNumber(out, format, cpus.cpuNumber(i));
        out += " running ";
        appendFigure(out, format, u.runningPercent);
        out += "%  iowait ";
        appendFigure(out, format, u.ioWaitPercent);
        out += "%  idle ";
        appendFigure(out, format, u.idlePercent);
        out += "%  busy ";
        appendFigure(out, format, u.busyPercent);
        out += "%\n";
      }
      break;
    }
    case kCsv: {
      std::string lead;
      appendf(lead, "%.3f,", epoch);
      appendFigure(lead, format, smoothed);
      lead += ",";
      appendFigure(lead, format, raw);
      if (container != NULL) appendContainer(lead, format, false, *container);
      if (!options.perCpu) {
        out = lead + tail + "\n";
        break;
      }
      for (size_t i = 0; i < usage.size(); ++i) {
        const UtilizationMonitor::CpuUsageResult& u = usage[i];
        out += lead + ",";
        appendCpuNumber(out, format, cpus.cpuNumber(i));
        const double shares[] = {u.runningPercent, u.ioWaitPercent,
                                 u.idlePercent, u.busyPercent};
        for (double share : shares) {
          out += ",";
          appendFigure(out, format, share);
        }
        out += tail + "\n";
      }
      break;
    }
    case kJson:
      appendf(out, "{\"time\":%.3f,\"smoothed\":", epoch);
      appendFigure(out, format, smoothed);
      out += ",\"raw\":";
      appendFigure(out, format, raw);
      if (container != NULL) appendContainer(out, format, false, *container);
      if (options.perCpu) {
        out += ",\"cpus\":[";
        for (size_t i = 0; i < usage.size(); ++i) {
          const UtilizationMonitor::CpuUsageResult& u = usage[i];
          out += i == 0 ? "{\"cpu\":" : ",{\"cpu\":";
          appendCpuNumber(out, format, cpus.cpuNumber(i));
          const char* const names[] = {"running", "iowait", "idle", "busy"};
          const double shares[] = {u.runningPercent, u.ioWaitPercent,
                                   u.idlePercent, u.busyPercent};
          for (int k = 0; k < 4; ++k) {
            out += ",\"";
            out += names[k];
            out += "\":";
            appendFigure(out, format, shares[k]);
          }
          out += "}";
        }
        out += "]";
      }
      out += tail + "}\n";
      break;
  }
  return out;
}

}  // namespace utilmon
