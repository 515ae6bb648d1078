// utilmon's sample lines. Each one is formatted with printf and flushed
// whole, so an interrupted run leaves whole lines only.

#include "output.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace utilmon {

PerCpu::PerCpu(UtilizationMonitor* lib) : lib_(lib), table_(NULL), count_(0) {}

PerCpu::~PerCpu() { lib_->freeMatrix(table_, count_); }

void PerCpu::sample() {
  unsigned long long** fresh = NULL;
  int freshCount = 0;
  usage_.clear();
  if (!lib_->readPerCpuStats(fresh, freshCount)) return;
  const int n = table_ == NULL ? 0 : std::min(count_, freshCount);
  for (int i = 0; i < n; ++i) {
    usage_.push_back(lib_->calculateUsage(table_[i], fresh[i], i));
  }
  lib_->freeMatrix(table_, count_);
  table_ = fresh;
  count_ = freshCount;
}

namespace {

std::string bar(double percent) {
  const int width = 20;
  // Weights outside 0..1 can drive a figure past either end.
  double clamped = percent > 0.0 ? std::min(percent, 100.0) : 0.0;
  int filled = static_cast<int>(std::lround(clamped / 100.0 * width));
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') +
         "]";
}

}  // namespace

void printHeader(const Options& options) {
  if (options.format != kCsv) return;
  std::printf(options.perCpu
                  ? "time,smoothed,raw,cpu,running,iowait,idle,busy\n"
                  : "time,smoothed,raw\n");
}

bool printSample(const Options& options, double smoothed, double raw,
                 const PerCpu& cpus) {
  const std::vector<UtilizationMonitor::CpuUsageResult>& usage = cpus.usage();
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
      for (size_t i = 0; options.perCpu && i < usage.size(); ++i) {
        const UtilizationMonitor::CpuUsageResult& u = usage[i];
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
      for (size_t i = 0; i < usage.size(); ++i) {
        const UtilizationMonitor::CpuUsageResult& u = usage[i];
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
        for (size_t i = 0; i < usage.size(); ++i) {
          const UtilizationMonitor::CpuUsageResult& u = usage[i];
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
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace utilmon
